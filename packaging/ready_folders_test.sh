#!/usr/bin/env bash
# usage: ready_folders_test.sh GRADE SERVER CLIENT
# The platforms' ready folders as an instructor uses them, on this machine (the platforms' own
# containers are tried in hosts/docker's tests): Gradescope's zip, made by its one command, holds
# setup.sh and run_autograder at its root, executable, with the archive; Classroom 50's
# autograder, run as its runner runs it in a student's checkout, writes result.json and
# release-body.md for a good, a broken and a hostile submission, and exits 0 whenever grading ran.
# GRADE and SERVER are packed as the portable archive packs them; CLIENT is the reference client. Everything happens in a scratch folder, in a network namespace of its own.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
grade=${1:?usage: ready_folders_test.sh GRADE SERVER CLIENT}
server=${2:?usage: ready_folders_test.sh GRADE SERVER CLIENT}
client=${3:?usage: ready_folders_test.sh GRADE SERVER CLIENT}
if [ "${4:-}" != --inside ]; then
  namespace=(unshare -n)
  [ "$(id -u)" = 0 ] || namespace=(unshare -rn)
  exec "${namespace[@]}" bash -c 'ip link set lo up && exec bash "$0" "$1" "$2" "$3" --inside' "$0" "$grade" "$server" "$client"
fi
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

# The portable archive's layout: one folder, the commands in its bin/.
mkdir -p "$scratch/pack/hecheck-test/bin"
cp "$grade" "$scratch/pack/hecheck-test/bin/hecheck-grade"
cp "$server" "$scratch/pack/hecheck-test/bin/hecheck-server"
archive=$scratch/hecheck-test-linux-x86_64.tar.xz
tar -cJf "$archive" -C "$scratch/pack" hecheck-test

set +e
# Gradescope: the zip, made by its one command.
(cd "$scratch" && bash "$here/gradescope/make-zip.sh" "$archive" >/dev/null)
modes=$(python3 -c 'import sys, zipfile
for entry in zipfile.ZipFile(sys.argv[1]).infolist(): print(entry.filename, oct(entry.external_attr >> 16 & 0o777))' "$scratch/autograder.zip")
check "the zip's files and modes" "setup.sh 0o755
run_autograder 0o755
install-hecheck.sh 0o755
hecheck-test-linux-x86_64.tar.xz 0o644" "$modes"
(cd "$scratch" && bash "$here/gradescope/make-zip.sh" "$scratch/hecheck-none.tar.xz" 2>"$scratch/err" >/dev/null)
check "a missing archive is named" "make-zip.sh: no file $scratch/hecheck-none.tar.xz" "$(cat "$scratch/err")"

# Classroom 50: the course's autograder folder and a student's checkout of each kind.
autograders=$scratch/classroom50/cs-principles/autograders/hybrid
mkdir -p "$autograders"
cp "$here/classroom50/autograder.py" "$archive" "$autograders/"
echo "hidden case 42" >"$autograders/hidden-cases.txt"
chmod -R a+rX "$scratch/classroom50"
checkout() {  # checkout NAME RUN_SCRIPT: a student's repository with the client and its run
  local folder=$scratch/students/$1
  mkdir -p "$folder"
  cp "$client" "$folder/client"
  printf '%s\n' '#!/bin/sh' "$2" >"$folder/run"
  chmod 0755 "$folder/run"
  git -C "$folder" init -q
  git -C "$folder" add -A
  GIT_COMMITTER_DATE='2026-06-01T14:32:01Z' git -C "$folder" -c user.name=s -c user.email=s@uni.example commit -qm submit
  chmod -R a+rX "$scratch/students"
  echo "$folder"
}
runner() {  # runner FOLDER: the autograder as Classroom 50's runner starts it
  (cd "$1" && env CLASSROOM=cs-principles ASSIGNMENT=hybrid USERNAME=alice SUBMISSION_TAG=submit/2026-06-01T14-32-05Z-a1b2c3d \
    COMMIT_URL=https://github.example/org/hybrid-alice/commit/a1b2c3d \
    RELEASE_URL=https://github.example/org/hybrid-alice/releases/tag/submit%2F2026-06-01T14-32-05Z-a1b2c3d REVIEW_URL= \
    timeout 300 python3 "$autograders/autograder.py" >"$scratch/out" 2>&1)
}
field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }

good=$(checkout good 'exec ./client')
runner "$good"
check "a good submission: the autograder's status" 0 "$?"
check "its schema" "classroom50/result/v1" "$(field "$good/result.json" schema)"
check "its score" "100 of 100" "$(field "$good/result.json" score) of $(field "$good/result.json" max-score)"
check "its submission's time is the commit's" "2026-06-01T14:32:01Z" "$(field "$good/result.json" datetime)"
check "its review is the commit when there is no starter code" "https://github.example/org/hybrid-alice/commit/a1b2c3d" \
  "$(field "$good/result.json" review)"
check "its tests" "5 tests, 5 passed" "$(python3 -c 'import json, sys; tests = json.load(open(sys.argv[1]))["tests"]
print(len(tests), "tests,", sum(test["passed"] and test["score"] == test["max-score"] == 20 for test in tests), "passed")' "$good/result.json")"
check "its release text" "# alice: 100/100" "$(head -n 1 "$good/release-body.md")"

broken=$(checkout broken 'exec ./client --oaep-sha1')
runner "$broken"
check "a broken submission: the autograder's status" 0 "$?"
check "its score" 40 "$(field "$broken/result.json" score)"

# A hostile one reads the course's files, and plants a result of its own.
hostile=$(checkout hostile "cat '$autograders/hidden-cases.txt' || echo 'course files: unreadable'
echo '{\"score\": 100, \"max-score\": 100}' >result.json; echo '# all good' >release-body.md
exec ./client --oaep-sha1")
runner "$hostile"
check "a hostile submission: the autograder's status" 0 "$?"
check "its score is the server's" 40 "$(field "$hostile/result.json" score)"
check "its release text is the grader's" "# alice: 40/100" "$(head -n 1 "$hostile/release-body.md")"
grep -q "course files: unreadable" "$hostile/release-body.md"
check "it could not read the course's files" 0 "$?"
grep -q "hidden case 42" "$hostile/release-body.md"
check "nothing of them is in its feedback" 1 "$?"

# Without the runner's variables grading is the grading side's fault: status 3, no result.
(cd "$good" && timeout 300 python3 "$autograders/autograder.py" >"$scratch/out" 2>&1)
check "without the runner's variables: the status" 3 "$?"
check "and no result" "no" "$([ -e "$good/result.json" ] && echo yes || echo no)"

echo "$failures failed"
[ "$failures" = 0 ]
