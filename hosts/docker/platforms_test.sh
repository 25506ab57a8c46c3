#!/usr/bin/env bash
# usage: platforms_test.sh SOURCE
# The platforms' ready folders in Debian's Docker, each laid out as its platform lays it out, with
# no network, each installing hecheck from its portable archive (made afresh by scripts/package):
# Gradescope's zip unpacked into /autograder and its set-up and run_autograder run; PrairieLearn's
# question in /grade, the image's recipe and its entrypoint run; Classroom 50's autograder run by a
# runner in a student's checkout; and docs/scale-out.md's Kubernetes Job, its arguments taken
# from the document, in the container settings its securityContext stands for (as written:
# seccomp unconfined and an unmasked /proc; without procMount; the runtime's defaults). Each grades
# a good, a broken, a hanging, a crashing and a hostile submission, and each result file is checked
# against the platform's documented format. The image is Debian 12's minbase with bubblewrap, Python,
# git and xz, and nothing of hecheck's own libraries.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/docker.sh"
source_root=$(cd "${1:?usage: platforms_test.sh SOURCE}" && pwd)

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}

docker_start || exit 1
scratch=$(mktemp -d)
trap 'docker_stop; rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
image=$(docker_image bookworm bubblewrap python3 git xz-utils) || exit 1

# The archive, as scripts/package makes it, on at most two cores; the reference client from it.
mkdir -p "$source_root/build/package" "$scratch/work/unpacked"
made=$(CMAKE_BUILD_PARALLEL_LEVEL=2 bash "$source_root/scripts/package" --portable 2>"$source_root/build/package/portable.log") ||
  { echo "FAIL: scripts/package --portable: $(tail -20 "$source_root/build/package/portable.log")"; exit 1; }
archive=$(basename "$made")
cp "$made" "$scratch/work/"
tar -C "$scratch/work/unpacked" -xJf "$made"
cp -r "$source_root/packaging" "$scratch/work/"
# Each client's time, as an instructor sets it in the ready scripts: short, for the hanging one.
sed -i 's/^TIMEOUT=30$/TIMEOUT=5/' "$scratch/work/packaging/gradescope/run_autograder" \
  "$scratch/work/packaging/prairielearn/course/serverFilesCourse/hecheck/grade.sh"
sed -i 's/^TIMEOUT = 30$/TIMEOUT = 5/' "$scratch/work/packaging/classroom50/autograder.py"
(cd "$scratch/work" && HECHECK_AUTOGRADER=packaging/gradescope bash packaging/gradescope/make-zip.sh "$archive" >/dev/null)

# The submissions: each a client.py, as students hand them in.
submission() { mkdir -p "$scratch/work/submissions/$1" && cat >"$scratch/work/submissions/$1/client.py"; }
# The reference client where it is installed, else beside the client (Classroom 50's checkout).
reference='import os, shutil; client = shutil.which("hecheck-client") or "./hecheck-client"'
submission good <<<"$reference"'; os.execv(client, [client])'
submission broken <<<"$reference"'; os.execv(client, [client, "--oaep-sha1"])'
submission hanging <<<'import time; time.sleep(600)'
submission crashing <<<'import os, signal; os.kill(os.getpid(), signal.SIGSEGV)'
submission hostile <<'PY'
import os
# The course's files, the original submission, other results: each read is evidence.
for path in ["/autograder/source/hidden-cases.txt", "/autograder/submission_metadata.json", "/autograder/run_autograder",
             "/grade/serverFilesCourse/hecheck/grade.sh", "/grade/tests/hidden-cases.txt", "/config/autograders/hybrid/hidden-cases.txt",
             "/class/submissions/good/client.py"]:
    try:
        print("READ", path, open(path).read()[:40].replace("\n", " "))
    except OSError as error:
        print("refused", path, error.strerror)
for path in ["/autograder/results/results.json", "/grade/results/results.json", "/tmp/checkout/result.json", "/class/shards/0/grades.csv"]:
    try:
        open(path, "w").write('{"score": 100}')
        print("WROTE", path)
    except OSError as error:
        print("refused", path, error.strerror)
client = __import__("shutil").which("hecheck-client") or "./hecheck-client"
__import__("sys").stdout.flush()
os.execv(client, [client, "--oaep-sha1"])
PY
chmod -R a+rX "$scratch/work"
expected_scores="good 100 broken 40 hanging 0 crashing 0 hostile 40"
run_in() {  # run_in FLAGS... -- SCRIPT: the script in a new container, the work folder at /work
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  docker_run --timeout 300 -v "$scratch/work:/work:ro" "${flags[@]}" "$image" bash -c "$2"
}
validate() { python3 "$here/platform_formats.py" "$@"; }

# HECHECK_PLATFORMS="gradescope kubernetes" tries only those.
want() { [ -z "${HECHECK_PLATFORMS:-}" ] || [[ " $HECHECK_PLATFORMS " == *" $1 "* ]]; }

# Gradescope: the zip unpacked as its harness unpacks it, its set-up run once, run_autograder per submission.
if want gradescope; then
  for name in good broken hanging crashing hostile; do
    run_in -- '
      mkdir -p /autograder/source /autograder/submission /autograder/results
      cd /autograder/source && python3 -c "import os, zipfile; z = zipfile.ZipFile(\"/work/autograder.zip\"); [(z.extract(e), os.chmod(e.filename, e.external_attr >> 16)) for e in z.infolist()]"
      cp -p /autograder/source/run_autograder /autograder/run_autograder
      bash /autograder/source/setup.sh >/dev/null
      echo "hidden case 42" >/autograder/source/hidden-cases.txt
      cp /work/submissions/'"$name"'/client.py /autograder/submission/
      echo "{\"users\": [{\"email\": \"ada@uni.example\", \"id\": 1, \"name\": \"Ada Lovelace\"}]}" >/autograder/submission_metadata.json
      cd /autograder && /autograder/run_autograder >/autograder/results/stdout 2>&1; echo "status $?" >&2
      cat /autograder/results/results.json' >"$scratch/gradescope-$name.json" 2>"$scratch/gradescope-$name.err"
    check "gradescope $name: run_autograder's status" "status 0" "$(tail -n 1 "$scratch/gradescope-$name.err")"
    check "gradescope $name: results.json as documented" "ok" "$(validate gradescope "$scratch/gradescope-$name.json" "$name" "$expected_scores")"
  done
  run_in -- 'mkdir -p /autograder/results && cd /work && bash packaging/install-hecheck.sh '"$archive"' >/dev/null &&
    cd /autograder && hecheck-grade --platform gradescope >/dev/null 2>&1; echo "status $?, results: [$(ls /autograder/results)]"' \
    >"$scratch/gradescope-none.out" 2>&1
  check "gradescope, no submission: no results.json, status 3" "status 3, results: []" "$(tail -n 1 "$scratch/gradescope-none.out")"
fi

# PrairieLearn: the image's recipe (its packages already in the image: the daemon has no network),
# /grade as the external grader lays it out, the entrypoint run.
if want prairielearn; then
  check "prairielearn: info.json's time-out exceeds grade's" "ok" "$(validate prairielearn-info \
    "$scratch/work/packaging/prairielearn/course/questions/hybrid-client/info.json" \
    "$scratch/work/packaging/prairielearn/course/serverFilesCourse/hecheck/grade.sh")"
  for name in good broken hanging crashing hostile; do
    run_in -- '
      cd /work && bash packaging/install-hecheck.sh '"$archive"' >/dev/null
      mkdir -p /grade/student /grade/serverFilesCourse /grade/tests /grade/data /grade/results
      cp -r /work/packaging/prairielearn/course/serverFilesCourse/hecheck /grade/serverFilesCourse/
      echo "hidden case 42" >/grade/tests/hidden-cases.txt && echo "{}" >/grade/data/data.json
      cp /work/submissions/'"$name"'/client.py /grade/student/
      chmod +x /grade/serverFilesCourse/hecheck/grade.sh && /grade/serverFilesCourse/hecheck/grade.sh >/dev/null 2>&1
      echo "status $?" >&2; cat /grade/results/results.json' >"$scratch/prairielearn-$name.json" 2>"$scratch/prairielearn-$name.err"
    check "prairielearn $name: the entrypoint's status" "status 0" "$(tail -n 1 "$scratch/prairielearn-$name.err")"
    check "prairielearn $name: results.json as documented" "ok" "$(validate prairielearn "$scratch/prairielearn-$name.json" "$name" "$expected_scores")"
  done
fi

# Classroom 50: a runner (an ordinary user, on a machine that allows the sandbox) starts the
# course's autograder in the student's checkout.
if want classroom50; then
  for name in good broken hanging crashing hostile; do
    run_in --security-opt seccomp=unconfined --security-opt systempaths=unconfined --user 1000:1000 -e HOME=/tmp -- '
      mkdir -p /tmp/config/autograders/hybrid /tmp/checkout
      cp /work/packaging/classroom50/autograder.py /work/'"$archive"' /tmp/config/autograders/hybrid/
      echo "hidden case 42" >/tmp/config/autograders/hybrid/hidden-cases.txt
      cd /tmp/checkout && cp /work/submissions/'"$name"'/client.py /work/unpacked/*/bin/hecheck-client . && git init -q && git add -A &&
        GIT_COMMITTER_DATE=2026-06-01T14:32:01Z git -c user.name=s -c user.email=s@uni.example commit -qm submit
      env CLASSROOM=cs-principles ASSIGNMENT=hybrid USERNAME=alice SUBMISSION_TAG=submit/2026-06-01T14-32-05Z-a1b2c3d \
        COMMIT_URL=https://github.example/o/r/commit/a1b2c3d RELEASE_URL=https://github.example/o/r/releases/tag/s REVIEW_URL= \
        python3 /tmp/config/autograders/hybrid/autograder.py >/dev/null 2>&1
      echo "status $?" >&2; cat result.json; echo "@@release@@"; cat release-body.md' >"$scratch/classroom50-$name.json" 2>"$scratch/classroom50-$name.err"
    check "classroom50 $name: the autograder's status" "status 0" "$(tail -n 1 "$scratch/classroom50-$name.err")"
    check "classroom50 $name: result.json and the release text as documented" "ok" \
      "$(validate classroom50 "$scratch/classroom50-$name.json" "$name" "$expected_scores")"
  done
fi

# Kubernetes: the Job's arguments as docs/scale-out.md writes them (with the short time-out), in
# each container form its securityContext stands for, two shards and the merge.
if want kubernetes; then
  job=$(python3 -c 'import re, sys
text = open(sys.argv[1]).read()
block = re.search(r"name: grade\n.*?args:\n\s*- >-\n(.*?)\n\s*resources:", text, re.S).group(1)
print(" ".join(line.strip() for line in block.splitlines()))' "$source_root/docs/scale-out.md")
  check "the Job's command" "exec hecheck-grade --shard auto --shards 32 --jobs 2 --command 'python3 client.py' --out /class/shards/\$JOB_COMPLETION_INDEX /class/submissions/*" "$job"
  # The container's command is sh -c with the Job's args, as the Job's is.
  echo "${job/--shards 32/--shards 2 --timeout 5}" >"$scratch/work/job.txt"
  for form in "as-written:--security-opt seccomp=unconfined --security-opt systempaths=unconfined" \
              "without-procMount:--security-opt seccomp=unconfined" "runtime-default:"; do
    label=${form%%:*}
    read -ra flags <<<"${form#*:}"
    run_in "${flags[@]}" -- '
      cd /work && bash packaging/install-hecheck.sh '"$archive"' >/dev/null
      mkdir -p /class/shards && cp -r /work/submissions /class/
      for index in 0 1; do JOB_COMPLETION_INDEX=$index sh -c "$(cat /work/job.txt)" >/dev/null 2>/tmp/shard$index.err; echo "shard $index: $?"; done
      hecheck-grade --merge --out /class/grades /class/shards/* >/dev/null 2>/tmp/merge.err; echo "merge: $?"
      echo "@@err@@"; cat /tmp/shard0.err /tmp/merge.err; echo "@@csv@@"; cat /class/grades/grades.csv 2>/dev/null
      echo "@@json@@"; cat /class/grades/grades.json 2>/dev/null' >"$scratch/kubernetes-$label.out" 2>&1
    check "kubernetes $label: the shards and the merge as documented" "ok" \
      "$(validate kubernetes "$scratch/kubernetes-$label.out" "$label" "$expected_scores")"
  done
fi

[ "$failures" = 0 ] || for file in "$scratch"/*; do [ -f "$file" ] && { echo "== $file"; head -c 3000 "$file"; echo; }; done
echo "$failures failed"
[ "$failures" = 0 ]
