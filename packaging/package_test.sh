#!/usr/bin/env bash
# usage: package_test.sh CPACK CPACK_CONFIG DEB_NAME GUIDE COMMAND...
# Makes the Debian package afresh from this build, unpacks it with dpkg-deb into a scratch root
# under a temporary folder (nothing outside that folder is touched) and checks what a user of the
# installed package meets: lintian finds no error; the package holds exactly the COMMANDs, stripped,
# with every shared library resolved; each answers --help; each has a manual page that man renders
# without a warning, with the usual sections and every option of its --help; the guide is installed,
# naming the installed commands; the installed server in
# grading mode and the installed client hold a whole conversation, scored 100; and the installed
# grade, with the installed client, finds the installed server and scores 100 too; and the
# installed loadgen finds its installed helper. All in a network namespace of this test's own.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The conversation, inside the network namespace: SERVER CLIENT SCRATCH.
converse() {
  local server=$1 client=$2 scratch=$3
  coproc SERVER { exec "$server" --grade 2>"$scratch/server.err"; }
  server_pid=$SERVER_PID
  local server_out
  exec {server_out}<&"${SERVER[0]}"
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
  local deadline=$((SECONDS + 120)) printed=()
  # Reads the server's console until it has printed COUNT more lines, within the deadline.
  read_lines() {
    local line
    for ((n = 0; n < $1; ++n)); do
      IFS= read -r -t $((deadline > SECONDS ? deadline - SECONDS : 1)) line <&"$server_out" ||
        fail "the server printed only: $(printf '\n  %s' "${printed[@]}")"
      printed+=("$line")
    done
  }
  read_lines 2
  [ "${printed[0]}" = "Server listening on 127.0.0.1:2222" ] || fail "first line: ${printed[0]}"
  [ "${printed[1]}" = "Grading mode: printing each client's progress against the rubric" ] ||
    fail "second line: ${printed[1]}"

  timeout 120 "$client" first second >"$scratch/client.out" 2>&1 ||
    fail "the installed client failed: $(cat "$scratch/client.out")"
  local address
  address=$(sed -n 's/^Connected to 127\.0\.0\.1:2222 from \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$scratch/client.out")
  [ -n "$address" ] || fail "the client did not say where it connected from: $(cat "$scratch/client.out")"

  local expected=(
    "[$address] connected"
    "[$address] valid Hello Message"
    "[$address] message 1: valid Encrypted Message"
    "[$address] message 1: symmetric key decrypted with the server's private key"
    "[$address] message 1: decrypted to \"first\""
    "[$address] message 2: valid Encrypted Message"
    "[$address] message 2: symmetric key decrypted with the server's private key"
    "[$address] message 2: decrypted to \"second\""
    "[$address] disconnected. Score: 100/100"
    "  20/20  Valid Hello Message"
    "  20/20  Valid Encrypted Message"
    "  20/20  Symmetric key encrypted with the server's public key"
    "  20/20  Message correctly encrypted with the symmetric key and nonce"
    "  20/20  New key and nonce for every message (2 messages)"
  )
  read_lines ${#expected[@]}
  local got
  got=$(printf '%s\n' "${printed[@]:2}")
  [ "$got" = "$(printf '%s\n' "${expected[@]}")" ] || fail "the server's console was:
$got"
  [ ! -s "$scratch/server.err" ] || fail "the server wrote to standard error: $(cat "$scratch/server.err")"
  kill "$server_pid"
  wait "$server_pid" || true
}

# The installed grader, on one submission whose client is the installed client, finds the
# installed server beside itself, and its hints name the installed guide: GRADE CLIENT SCRATCH.
grade_class() {
  local grade=$1 client=$2 scratch=$3
  mkdir -p "$scratch/class/example" "$scratch/class/sha1"
  printf '#!/bin/sh\nexec %s --oaep-sha1\n' "$client" >"$scratch/class/sha1/run"
  chmod +x "$scratch/class/sha1/run"
  # Unpacked outside /usr, the client is shown to the sandbox as one more read-only folder, which
  # its unprivileged user must be able to reach.
  chmod go+rx "$scratch"
  timeout 300 "$grade" --jobs 1 --command "$client" --bind-ro "$(dirname "$client")" --out "$scratch/grades" \
    --guide https://example.edu/hecheck/protocol.html \
    "$scratch/class/example" "$scratch/class/sha1" \
    >"$scratch/grade.out" 2>&1 || fail "the installed grade failed: $(cat "$scratch/grade.out")"
  local row
  row=$(sed -n 2p "$scratch/grades/grades.csv")
  # The last field is when it was graded.
  [[ "$row" =~ ^example,100,20,20,20,20,20,1,2,no,,,,,feedback/example\.md,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'\r'$ ]] ||
    fail "the gradebook says: $(cat "$scratch/grades/grades.csv")"
  # The student has the guide where the class reads it, not the grading machine's copy.
  grep -qF 'see section 4 (""The cryptography"") of the guide at https://example.edu/hecheck/protocol.html' \
    "$scratch/grades/grades.csv" || fail "the hint does not name the class's guide: $(cat "$scratch/grades/grades.csv")"
}

if [ "${1:-}" = --converse ]; then
  ip link set lo up
  bin=$2 scratch=$3
  converse "$bin/hecheck-server" "$bin/hecheck-client" "$scratch"
  grade_class "$bin/hecheck-grade" "$bin/hecheck-client" "$scratch"
  timeout 300 "$bin/hecheck-loadgen" --server "$bin/hecheck-server" --connections 2 --count 20 --warmup 0 \
    --calibration 0 --slices 1 >"$scratch/loadgen.out" 2>&1 ||
    fail "the installed loadgen failed: $(cat "$scratch/loadgen.out")"
  grep -q '^floor responder on the same CPUs' "$scratch/loadgen.out" ||
    fail "the installed loadgen measured no floor responder: $(cat "$scratch/loadgen.out")"
  exit 0
fi

cpack=$1 config=$2 deb_name=$3 guide=$4
commands=("${@:5}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export LC_ALL=C.UTF-8 MANPAGER=cat PAGER=cat

"$cpack" --config "$config" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
deb=$scratch/package/$deb_name
[ -f "$deb" ] || fail "no $deb_name; cpack made: $(ls "$scratch/package")"

lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian: $(cat "$scratch/lintian.log")"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libssl3 libstdc++6; do
  [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
[ "$(ls "$root/usr/bin")" = "$(printf '%s\n' "${commands[@]}" | sort)" ] ||
  fail "usr/bin holds: $(ls "$root/usr/bin" | tr "\n" " ")"

for binary in "$root"/usr/bin/* "$root"/usr/libexec/*/*; do
  ! readelf -S "$binary" | grep -q '\.symtab' || fail "${binary#"$root"} is not stripped"
  libraries=$(ldd "$binary") || fail "ldd ${binary#"$root"}: $libraries"
  ! grep 'not found' <<<"$libraries" || fail "${binary#"$root"} needs a library that is not found"
done

for command in "${commands[@]}"; do
  binary=$root/usr/bin/$command
  help=$("$binary" --help) || fail "$command --help failed"
  [[ $help == Usage:* ]] || fail "$command --help printed: $help"

  page=$root/usr/share/man/man1/$command.1.gz
  [ -f "$page" ] || fail "no manual page for $command"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "man warns about the page of $command: $warnings"
  rendered=$(MANWIDTH=80 man -l "$page")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
    grep -qx "$section" <<<"$rendered" || fail "the page of $command has no $section section"
  done
  source=$(zcat "$page" | sed 's/\\-/-/g')
  for option in $(grep -oE -- '(^|[[:space:],(])--?[a-zA-Z][a-zA-Z0-9-]*' <<<"$help" | grep -oE -- '-.*' | sort -u); do
    grep -qE -- "(^|[^a-zA-Z0-9-])$option([^a-zA-Z0-9-]|$)" <<<"$source" ||
      fail "the page of $command does not mention $option of its --help"
  done
  whatis=$(lexgrog "$page") || fail "lexgrog cannot read the NAME of $command's page: $whatis"
  [[ $whatis == *"\"$command - "* ]] || fail "the page of $command is about: $whatis"
done

docs=$root/usr/share/doc/${deb_name%%_*}
[ -f "$docs/copyright" ] || fail "no copyright file"
zcmp "$docs/protocol.md.gz" "$guide" || fail "the installed guide is not docs/protocol.md"
# The guide tells students how to start the installed server and grader: by commands this package has.
for line in 'hecheck-server --grade' "hecheck-grade --command '"; do
  zgrep -qF -- "$line" "$docs/protocol.md.gz" || fail "the installed guide does not say: $line"
done
for command in $(zgrep -oE 'hecheck-[a-z]+' "$docs/protocol.md.gz" | sort -u); do
  [ -x "$root/usr/bin/$command" ] || fail "the installed guide names $command, which the package does not hold"
done
for example in gradescope/README.md github-classroom/classroom.yml prairielearn/README.md prairielearn/Dockerfile \
               prairielearn/course/questions/hybrid-client/info.json classroom50/autograder.py classroom50/README.md; do
  [ -f "$docs/examples/$example" ] || fail "the package's documentation lacks examples/$example"
done
# Copied as they are, the scripts run: each keeps its execute bit.
for script in gradescope/setup.sh gradescope/run_autograder gradescope/make-zip.sh install-hecheck.sh build-package.sh \
              prairielearn/course/serverFilesCourse/hecheck/grade.sh; do
  [ -x "$docs/examples/$script" ] || fail "examples/$script is not executable"
  bash -n "$docs/examples/$script" || fail "examples/$script is not a shell script bash can read"
done
grep -q -- '--platform gradescope' "$docs/examples/gradescope/run_autograder" || fail "run_autograder does not grade for Gradescope"
MANWIDTH=200 man -l "$root/usr/share/man/man1/hecheck-server.1.gz" | grep -q "${docs#"$root"}/protocol.md.gz" ||
  fail "the server's page does not name the installed guide"

namespace=(unshare -n)
[ "$(id -u)" = 0 ] || namespace=(unshare -rn)
"${namespace[@]}" bash "$0" --converse "$root/usr/bin" "$scratch"
