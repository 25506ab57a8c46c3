#!/usr/bin/env bash
# The harness itself: its daemon starts once and answers on its own socket only, its images are
# Debian's releases, its containers have no network but loopback, run as the user and with the
# mounts given, give back the command's status and output, are killed at their time-out, and
# nothing of the daemon is left after docker_stop.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/docker.sh"

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

docker_start || exit 1
trap docker_stop EXIT
folder=$HECHECK_DOCKER_STATE
first_pid=$(cat "$folder/dockerd.pid")
docker_start || exit 1
check "a second start reuses the daemon" "$first_pid" "$(cat "$folder/dockerd.pid")"
check "the daemon answers on its own socket" "$folder/docker.sock" "$(find "$folder" -maxdepth 1 -name docker.sock -type s)"

scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'docker_stop; rm -rf "$scratch"' EXIT
echo "from the host" >"$scratch/given"
for release in bookworm:12 bullseye:11; do
  image=$(docker_image "${release%%:*}") || exit 1
  version=$(docker_run "$image" cat /etc/debian_version)
  check "$image is Debian ${release#*:}" "${release#*:}" "${version%%.*}"
done

output=$(docker_run -v "$scratch:/given:ro" --user 65534:65534 hecheck/bookworm sh -c '
  id -u; cat /given/given; touch /given/written 2>/dev/null || echo "read-only"
  grep -c ":" /proc/net/dev; echo "to standard error" >&2; exit 7' 2>"$scratch/err")
check "the container's status" 7 "$?"
check "the container's output (user, mount, read-only, only lo)" "$(printf '65534\nfrom the host\nread-only\n1')" "$output"
check "the container's standard error" "to standard error" "$(cat "$scratch/err")"

SECONDS=0
docker_run --timeout 2 hecheck/bookworm sleep 300 2>"$scratch/err"
check "a container past its time-out" 124 "$?"
check "what the time-out says" "docker.sh: the container was still running after 2 s, and was killed" "$(cat "$scratch/err")"
check "no container left" "" "$(docker_cli ps -aq)"

docker_stop
check "the daemon ended" gone "$(kill -0 "$first_pid" 2>/dev/null && echo running || echo gone)"
check "its folder removed" gone "$([ -e "$folder" ] && echo left || echo gone)"
check "nothing of it mounted" "" "$(findmnt -rn -o TARGET | grep -F "$folder/")"

((failures == 0)) || { echo "$failures failed"; exit 1; }
echo "all passed"
