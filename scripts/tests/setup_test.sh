#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, dpkg, apt-get, id and sudo: which packages it
# reads from which sections of its list, what it calls for each state a package can be found in,
# and that it never fetches the package lists when nothing is to be installed. Each case runs a
# copy of scripts/setup beside a list of its own, with the stand-ins first on PATH; every call
# they receive is written to a log, compared whole.
set -euo pipefail
setup=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/setup
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

mkdir -p "$scratch/bin"
# The packages' states, one "name status" line each, in $STATES; a name not there is unknown.
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
status=$(awk -v name="${*: -1}" '$1 == name { $1 = ""; print substr($0, 2) }' "$STATES")
[ -n "$status" ] || exit 1
printf '%s' "$status"
EOF
# dpkg --configure -a finishes every unpacked or half-configured package, except those named in
# $BROKEN, which stay as they are.
cat >"$scratch/bin/dpkg" <<'EOF'
#!/usr/bin/env bash
echo "dpkg $*" >>"$LOG"
awk -v broken=" $BROKEN " '!index(broken, " " $1 " ") { sub(/ ok (unpacked|half-configured)$/, " ok installed") } 1' \
  "$STATES" >"$STATES.new"
mv "$STATES.new" "$STATES"
EOF
# An install says whether the daemons' starts are forbidden while it runs (policy-rc.d's 101).
cat >"$scratch/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
forbidden=
[ "$1" != install ] || { [ -x "$SETUP_POLICY_RC_D" ] && "$SETUP_POLICY_RC_D"; [ $? != 101 ]; } || forbidden=" (no daemon starts)"
echo "apt-get $*$forbidden" >>"$LOG"
EOF
cat >"$scratch/bin/id" <<'EOF'
#!/usr/bin/env bash
echo "$USER_ID"
EOF
# A stand-in's call is logged by the stand-in itself, after "sudo "; any other is logged whole.
cat >"$scratch/bin/sudo" <<'EOF'
#!/usr/bin/env bash
case $1 in
  apt-get | dpkg) echo -n "sudo " >>"$LOG" ;;
  *) echo "sudo $*" >>"$LOG" ;;
esac
exec "$@"
EOF
chmod +x "$scratch/bin"/*

mkdir -p "$scratch/root/scripts"
cp "$setup" "$scratch/root/scripts/setup"
cat >"$scratch/root/debian-packages.txt" <<'EOF'
# a comment
[server]
g++
libssl-dev   # a comment after a name

[tests]
# bubblewrap is commented out
lintian
nodejs
EOF

install='apt-get install -y -qq --no-install-recommends'
policy=$scratch/policy-rc.d
# name | arguments | uid | states (name=status, comma-separated) | broken | the machine's own policy-rc.d's
# status, if it has one | status | log (lines joined by ;)
cases=(
  "everything installed|server tests|0|g++=install ok installed,libssl-dev=hold ok installed,lintian=install ok installed,nodejs=install ok installed|||0|"
  "the server's section alone, one of it missing|server|0|g++=install ok installed,lintian=unknown ok not-installed|||0|apt-get update -qq;$install libssl-dev (no daemon starts)"
  "every section without a name|-|0|g++=install ok installed,libssl-dev=install ok installed|||0|apt-get update -qq;$install lintian nodejs (no daemon starts)"
  "a package removed but for its configuration files counts as missing|tests|0|lintian=deinstall ok config-files,nodejs=install ok installed|||0|apt-get update -qq;$install lintian (no daemon starts)"
  "a half-configured package is configured, nothing fetched|server|0|g++=install ok half-configured,libssl-dev=install ok unpacked|||0|dpkg --configure -a"
  "one that configuring cannot finish is installed again|server|0|g++=install ok half-configured,libssl-dev=install ok installed|g++||0|dpkg --configure -a;apt-get update -qq;$install g++ (no daemon starts)"
  "not root: through sudo|server|1000|g++=install ok installed|||0|sudo apt-get update -qq;sudo tee $policy;sudo chmod 755 $policy;sudo $install libssl-dev (no daemon starts);sudo rm -f $policy"
  "the machine's own policy stays as it is|server|0|g++=install ok installed||0|0|apt-get update -qq;$install libssl-dev"
  "an unknown section|server test|0||||2|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name arguments uid states broken own_policy want_status want_log <<<"$row"
  : >"$scratch/log"
  rm -f "$policy"
  [ -z "$own_policy" ] || { printf '#!/bin/sh\nexit %s\n' "$own_policy" >"$policy" && chmod 755 "$policy"; }
  policy_before=$(cat "$policy" 2>/dev/null || true)
  tr ',' '\n' <<<"$states" | sed 's/=/ /' >"$scratch/states"
  [ "$arguments" != - ] || arguments=
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  env PATH="$scratch/bin:$PATH" STATES="$scratch/states" LOG="$scratch/log" BROKEN="$broken" USER_ID="$uid" \
    SETUP_POLICY_RC_D="$policy" bash "$scratch/root/scripts/setup" $arguments >"$scratch/out" 2>&1 || status=$?
  log=$(paste -sd ';' "$scratch/log")
  # The setup's own policy is gone once it ends; the machine's is as it was.
  policy_after=$(cat "$policy" 2>/dev/null || true)
  if [ "$policy_after" != "$policy_before" ]; then
    echo "FAILED: $name: policy-rc.d left as: ${policy_after:-nothing} (it was ${policy_before:-not there})"
    failures=$((failures + 1))
  elif [ "$status" != "$want_status" ] || [ "$log" != "$want_log" ]; then
    echo "FAILED: $name: status $status (expected $want_status), calls:"
    echo "  got      ${log:-nothing}"
    echo "  expected ${want_log:-nothing}"
    sed 's/^/  output: /' "$scratch/out"
    failures=$((failures + 1))
  fi
done
echo "$((${#cases[@]} - failures)) passed, $failures failed"
((failures == 0))
