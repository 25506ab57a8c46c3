#!/usr/bin/env bash
# usage: portability_test.sh SOURCE_ROOT
# The portable archive as a course meets it on another Linux: made afresh by scripts/package, its
# programs need no shared library and no glibc symbol newer than 2.31; unpacked into containers of
# Debian 11 and Debian 12 (glibc 2.31 and 2.36, minbase, no network), each program answers --help,
# and grade, from the archive, grades every submission of the fixture class with the archive's
# client and server, each as an autograding platform lays it out: in a default container, which
# has no bubblewrap, the container itself is the sandbox. In Debian 12 with its bubblewrap and the
# namespaces allowed, grade grades the class as a whole in its full sandbox; with Debian 11's older
# bubblewrap it refuses a class with the reason and grades a platform's submission in the
# container's form. Every score must be the expected gradebook's.
set -uo pipefail
root=$(cd "${1:?usage: portability_test.sh SOURCE_ROOT}" && pwd)
source "$root/hosts/docker/docker.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The archive, as scripts/package makes it, on at most two cores.
mkdir -p "$root/build/package"
archive=$(CMAKE_BUILD_PARALLEL_LEVEL=2 bash "$root/scripts/package" --portable 2>"$root/build/package/portable.log") ||
  fail "scripts/package --portable failed: $(tail -20 "$root/build/package/portable.log")"
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'docker_stop; rm -rf "$scratch"' EXIT
tar -C "$scratch" -xJf "$archive" || fail "cannot unpack $archive"
unpacked=$(echo "$scratch"/hecheck-*)

expected_files="README
bin/hecheck-client
bin/hecheck-grade
bin/hecheck-server
docs/protocol.md
share/doc/hecheck/copyright
share/doc/hecheck/licences/libc6
share/doc/hecheck/licences/libgcc-s1
share/doc/hecheck/licences/libicu72
share/doc/hecheck/licences/libssl3
share/doc/hecheck/licences/libstdc++6
share/man/man1/hecheck-client.1.gz
share/man/man1/hecheck-grade.1.gz
share/man/man1/hecheck-server.1.gz"
[ "$(cd "$unpacked" && find . -type f | sed 's|^\./||' | sort)" = "$expected_files" ] ||
  fail "the archive holds: $(cd "$unpacked" && find . -type f | sort)"
for program in "$unpacked"/bin/*; do
  needed=$(readelf -d "$program" | grep NEEDED)
  [ -z "$needed" ] || fail "$(basename "$program") needs shared libraries: $needed"
  # A glibc symbol version newer than 2.31 would not resolve on Ubuntu 20.04 or Debian 11.
  newer=$(objdump -T "$program" | grep -o 'GLIBC_2\.[0-9]*' | sort -uV |
            awk -F. '$2 > 31')
  [ -z "$newer" ] || fail "$(basename "$program") needs $newer"
done
echo "ok: the archive's files, no shared library, no glibc symbol past 2.31"

# The expected gradebook's score of each fixture folder.
declare -A expected=()
while IFS=$'\t' read -r folder score; do expected[$folder]=$score; done < <(
  python3 -c '
import json, sys
# The expected gradebook holds placeholders for what changes from run to run.
for row in json.loads(open(sys.argv[1]).read().replace("{RUN}", "null"))["submissions"]:
    if row["folder"].startswith("SUBMISSIONS/") and row["score"] is not None:
        print(row["folder"][len("SUBMISSIONS/"):], row["score"], sep="\t")' "$root/grade/tests/expected/grades.json")
[ "${#expected[@]}" -eq 15 ] || fail "the expected gradebook gave ${#expected[@]} scores"

docker_start || fail "the Docker daemon did not start"
# Inside: every program's help, then each submission as Gradescope lays it out, one at a time.
inside='
set -u
for program in /opt/hecheck/bin/*; do
  "$program" --help >/dev/null || { echo "$program --help: exit status $?"; exit 1; }
done
export GRADE_TEST_CLIENT=/opt/hecheck/bin/hecheck-client
for folder in /class/*/; do
  name=$(basename "$folder")
  mkdir -p "/platform/$name/results" && cp -a "$folder" "/platform/$name/submission"
  /opt/hecheck/bin/hecheck-grade --platform gradescope --platform-root "/platform/$name" --timeout 5 \
    --env GRADE_TEST_CLIENT --bind-ro /opt/hecheck >"/out/$name.console" 2>&1
  echo "$?" >"/out/$name.status"
  cp "/platform/$name/results/results.json" "/out/$name.json" 2>/dev/null
done'
for release in bullseye bookworm; do
  image=$(docker_image "$release") || fail "no image of $release"
  out=$scratch/out-$release
  mkdir -p "$out"
  docker_run --timeout 600 -v "$unpacked:/opt/hecheck:ro" -v "$root/grade/tests/submissions:/class:ro" \
    -v "$out:/out" --tmpfs /platform:exec,size=256m "$image" bash -c "$inside" >"$scratch/$release.log" 2>&1 ||
    fail "in $release: $(cat "$scratch/$release.log")"
  for folder in "${!expected[@]}"; do
    status=$(cat "$out/$folder.status" 2>/dev/null)
    [ "$status" = 0 ] || fail "in $release, grading $folder ended with status $status: $(cat "$out/$folder.console")"
    score=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["score"])' "$out/$folder.json")
    [ "$score" = "${expected[$folder]}" ] ||
      fail "in $release, $folder scored $score, the gradebook ${expected[$folder]}: $(cat "$out/$folder.console")"
  done
  echo "ok: Debian $(docker_run "$image" cat /etc/debian_version), the container as the sandbox: every score as expected"
done

# Debian 11's bubblewrap, 0.4, is too old for the full sandbox, even where the container lets it
# make namespaces: a class is refused with the reason, and a platform's one submission is graded
# in the container's own form.
image=$(docker_image bullseye bubblewrap) || fail "no image of bullseye with bubblewrap"
out=$scratch/out-old-bubblewrap
mkdir -p "$out"
docker_run --timeout 600 --security-opt seccomp=unconfined --security-opt systempaths=unconfined \
  -v "$unpacked:/opt/hecheck:ro" -v "$root/grade/tests/submissions:/class:ro" -v "$out:/out" \
  --tmpfs /platform:exec,size=64m "$image" bash -c '
    export GRADE_TEST_CLIENT=/opt/hecheck/bin/hecheck-client
    /opt/hecheck/bin/hecheck-grade --timeout 5 --env GRADE_TEST_CLIENT --bind-ro /opt/hecheck --out /out/class \
      /class/correct 2>/out/class.err
    echo "$?" >/out/class.status
    mkdir -p /platform/results && cp -a /class/correct /platform/submission
    /opt/hecheck/bin/hecheck-grade --platform gradescope --platform-root /platform --timeout 5 \
      --env GRADE_TEST_CLIENT --bind-ro /opt/hecheck >/out/platform.console 2>&1
    echo "$?" >/out/platform.status
    cp /platform/results/results.json /out/platform.json' >"$scratch/old-bubblewrap.log" 2>&1 ||
  fail "with Debian 11's bubblewrap: $(cat "$scratch/old-bubblewrap.log")"
[ "$(cat "$out/class.status")" = 1 ] || fail "a class with bubblewrap 0.4 ended with status $(cat "$out/class.status")"
grep -q "bubblewrap 0.4.1 is too old: the sandbox needs 0.5 or later" "$out/class.err" ||
  fail "a class with bubblewrap 0.4 was not told why: $(cat "$out/class.err")"
[ "$(cat "$out/platform.status")" = 0 ] || fail "a platform with bubblewrap 0.4: $(cat "$out/platform.console")"
score=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["score"])' "$out/platform.json")
[ "$score" = 100 ] || fail "with bubblewrap 0.4, the platform's submission scored $score: $(cat "$out/platform.console")"
echo "ok: Debian 11 with its bubblewrap 0.4: a class refused with the reason, a platform's submission in the container's form"

# Debian 12's bubblewrap, and a container that lets it make namespaces and mount a fresh /proc.
image=$(docker_image bookworm bubblewrap) || fail "no image of bookworm with bubblewrap"
out=$scratch/out-sandboxed
mkdir -p "$out"
docker_run --timeout 600 --security-opt seccomp=unconfined --security-opt systempaths=unconfined \
  -v "$unpacked:/opt/hecheck:ro" -v "$root/grade/tests/submissions:/class:ro" -v "$out:/out" "$image" \
  bash -c 'GRADE_TEST_CLIENT=/opt/hecheck/bin/hecheck-client exec /opt/hecheck/bin/hecheck-grade --jobs 2 \
    --timeout 5 --env GRADE_TEST_CLIENT --bind-ro /opt/hecheck --out /out/class /class/*' >"$scratch/sandboxed.log" 2>&1 ||
  fail "the class in Debian 12's full sandbox: $(cat "$scratch/sandboxed.log")"
while IFS=$'\t' read -r folder score sandboxed; do
  [ "$sandboxed" = True ] || fail "$folder was graded outside the sandbox"
  [ "$score" = "${expected[$folder]}" ] || fail "in the full sandbox, $folder scored $score, the gradebook ${expected[$folder]}"
  unset "expected[$folder]"
done < <(python3 -c '
import json, os, sys
for row in json.load(open(sys.argv[1]))["submissions"]:
    print(os.path.basename(row["folder"]), row["score"], row["sandboxed"], sep="\t")' "$out/class/grades.json")
[ "${#expected[@]}" -eq 0 ] || fail "not in the gradebook of the full sandbox: ${!expected[*]}"
echo "ok: Debian 12 with its bubblewrap, the full sandbox: every score as expected"
