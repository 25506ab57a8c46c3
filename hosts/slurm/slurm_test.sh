#!/usr/bin/env bash
# usage: slurm_test.sh GRADE CLIENT SCALE_OUT_MD SUBMISSIONS
# docs/scale-out.md's Slurm scripts, taken from the Markdown, run on a real Slurm (Debian's
# slurm-wlm with munge): one slurmctld and three slurmd's, each node in a network namespace of its
# own on a bridge, every state, spool, log and pid file in a scratch folder. The class is the
# fixture submissions, each started by the document's `python3 client.py`.
#
# The drill, as an instructor meets it:
#   1. the document's submission, with one task of the array made to fail: its log's path is a
#      folder, so Slurm cannot open the task's standard output (the fault the document once had
#      for every task); the merge must still run, grade nothing and name what is missing;
#   2. the document's retry of that task alone, and the merge once more, which must write the
#      gradebook that one run of grade over the whole class writes (but for the times).
#
# Bounds: the whole test runs in new PID, mount, UTS and network namespaces, the daemons inside,
# so that when it ends, however it ends, the kernel ends every daemon and job it started; it
# touches nothing outside its scratch folder, and no network but its own bridge. Every wait polls
# with a deadline. Needs root (namespaces, and daemons that run jobs as root): exits 77 (skipped)
# otherwise.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { printf '[%5.1fs] %s\n' "$(awk "BEGIN { print $EPOCHREALTIME - ${started:-$EPOCHREALTIME} }")" "$*"; }

if [ "${1:-}" != --inside ]; then
  (($# == 4)) || fail "usage: slurm_test.sh GRADE CLIENT SCALE_OUT_MD SUBMISSIONS"
  [ "$(id -u)" = 0 ] || { echo "skipped: the Slurm drill needs root (namespaces, daemons that run jobs)"; exit 77; }
  for program in slurmctld slurmd slurmstepd sbatch munged mungekey nsenter unshare ip; do
    command -v "$program" >/dev/null || fail "$program is missing: bash scripts/setup installs it (debian-packages.txt)"
  done
  arguments=()
  for path in "$@"; do arguments+=("$(realpath "$path")"); done
  scratch=$(mktemp -d /tmp/hecheck-slurm.XXXXXX)
  chmod 755 "$scratch"
  # Control groups of this test's own, for grade's memory and process groups: grade removes a
  # group of another grade whose process is gone, and a grade in this test's PID namespace and one
  # outside it (another test, a user's) would each take the other's for gone.
  groups=()
  mapfile -t memberships </proc/self/cgroup
  for membership in "${memberships[@]}"; do
    IFS=: read -r _ controllers path <<<"$membership"
    case $controllers in
      memory | pids) below=/sys/fs/cgroup/$controllers$path ;;
      "") below=/sys/fs/cgroup/unified$path && [ -d /sys/fs/cgroup/unified ] || below=/sys/fs/cgroup$path ;;
      *) continue ;;
    esac
    [ -w "$below/cgroup.procs" ] || continue
    # Those of an earlier run that was killed, empty by now.
    for stale in "$below"/hecheck-slurm.*; do
      [ -d "$stale" ] && ! kill -0 "${stale##*.}" 2>/dev/null && find "$stale" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    mkdir "$below/hecheck-slurm.$$" && echo $$ >"$below/hecheck-slurm.$$/cgroup.procs" && groups+=("$below")
  done
  status=0
  # --kill-child: once unshare ends (its time limit, or a kill of the test), its namespaces' first
  # process is killed too, and with it every process in them.
  timeout 540 unshare --pid --fork --kill-child --mount-proc --uts --net -- bash "$0" --inside "$scratch" "${arguments[@]}" || status=$?
  for below in "${groups[@]}"; do
    echo $$ >"$below/cgroup.procs"
    find "$below/hecheck-slurm.$$" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  if ((status != 0 && status != 77)); then
    echo "== what the daemons logged (kept in $scratch)" >&2
    for log in "$scratch"/log/*.log; do
      [ -f "$log" ] || continue
      echo "-- $log" >&2
      tail -n 25 "$log" >&2
    done
  else
    rm -rf "$scratch"
  fi
  exit "$status"
fi

shift
scratch=$1 grade=$2 client=$3 document=$4 submissions=$5
started=$EPOCHREALTIME
daemons=()
# PID 1 of this namespace: when it exits, the kernel kills the rest; the daemons are still ended
# one by one first, so that each can leave its log whole.
trap 'for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done; wait "${daemons[@]}" 2>/dev/null' EXIT

# poll DESCRIPTION SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds, or fails the test.
poll() {
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what: not within the deadline"
    sleep 0.2
  done
}

mkdir -p "$scratch"/{bin,log,run,state,spool,munge} "$scratch/shared/week3"
chmod 700 "$scratch/munge"
class=$scratch/shared/week3

step "the class: $(ls "$submissions" | wc -l) fixture submissions, each started by python3 client.py"
# Each submission's folder as a student of the document's class hands it in: client.py starts the
# fixture's own start script (renamed, since grade would run a file named run first) with the
# reference client beside it, in the submission's folder, which the sandbox copies.
mkdir "$class/submissions"
roster="name,id,login,email"
id=100
for folder in "$submissions"/*/; do
  name=$(basename "$folder")
  copy=$class/submissions/$name
  cp -a "$folder" "$copy"
  mv "$copy/run" "$copy/start"
  cp "$client" "$copy/client"
  cat >"$copy/client.py" <<'EOF'
import os
os.environ["GRADE_TEST_CLIENT"] = os.path.abspath("client")
os.execv("./start", ["./start"])
EOF
  roster+=$'\n'"$name,$((++id)),$name,$name@uni.example"
done
printf '%s\nabsent,199,absent,absent@uni.example\n' "$roster" >"$class/roster.csv"
# The package's command name, as the document uses it.
ln -s "$grade" "$scratch/bin/hecheck-grade"
export PATH=$scratch/bin:$PATH

# One run of grade over the whole class, beside the cluster: what the shards merged must equal.
(hecheck-grade --jobs 2 --command 'python3 client.py' --roster "$class/roster.csv" --export moodle \
   --assignment 'Week 3' --out "$scratch/reference" "$class"/submissions/* >"$scratch/log/reference.out" 2>&1
 echo $? >"$scratch/reference.status") &

step "the network: a bridge and three nodes in network namespaces of their own"
hostname ctl
ip link set lo up
ip link add lab type bridge
ip addr add 10.99.0.1/24 dev lab
ip link set lab up
nodes=(node1 node2 node3)
# network_of_its_own PID: the process has left this network namespace (once unshare has run).
network_of_its_own() { [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ] && [ "$(readlink "/proc/$1/exe")" != "$(readlink "$(command -v unshare)")" ]; }
holders=()
for i in 1 2 3; do
  unshare --net -- sleep infinity &
  holder=$!
  holders+=("$holder")
  daemons+=("$holder")
  poll "node$i's network namespace" 10 network_of_its_own "$holder"
  ip link add "veth$i" type veth peer name eth0 netns "$holder"
  ip link set "veth$i" master lab up
  # nsenter rather than `ip netns exec`, which mounts a /sys of its own, after which slurmd
  # refuses to start.
  nsenter --net="/proc/$holder/ns/net" sh -c "ip link set lo up && ip addr add 10.99.0.1$i/24 dev eth0 && ip link set eth0 up"
done

step "munge and Slurm: one controller, three slurmd's"
mungekey --create --keyfile="$scratch/munge/munge.key"
munged --force --key-file="$scratch/munge/munge.key" --socket="$scratch/munge/munge.socket" \
  --pid-file="$scratch/run/munged.pid" --log-file="$scratch/log/munged.log" --seed-file="$scratch/munge/seed" --foreground \
  >"$scratch/log/munged.out" 2>&1 &
daemons+=($!)
poll "munged's socket" 20 test -S "$scratch/munge/munge.socket"

export SLURM_CONF=$scratch/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=hecheck
SlurmctldHost=ctl(10.99.0.1)
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool/%n
SlurmctldPidFile=$scratch/run/slurmctld.pid
SlurmdPidFile=$scratch/run/slurmd.%n.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$scratch/log/jobcomp.txt
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=sched_interval=1
# Each node claims the processors and memory the array asks for (32 tasks of 2 CPUs and 4G), on a
# machine that has fewer: the drill tests the scripts, not the speed.
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=5
NodeName=node[1-3] NodeAddr=10.99.0.[11-13] CPUs=22 RealMemory=8192 State=UNKNOWN
PartitionName=class Nodes=node[1-3] Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i >"$scratch/log/slurmctld.out" 2>&1 &
daemons+=($!)
for i in 0 1 2; do
  nsenter --net="/proc/${holders[i]}/ns/net" slurmd -D -N "${nodes[i]}" >"$scratch/log/slurmd.${nodes[i]}.out" 2>&1 &
  daemons+=($!)
done
all_idle() { [ "$(sinfo -h -N -o '%T' 2>/dev/null | sort -u)" = idle ]; }
poll "three idle nodes" 60 all_idle
step "$(sinfo -h -N -o '%N %T %c' | paste -sd ' ')"

# The document's Slurm section: its bash blocks in order, the scripts and the commands.
slurm_blocks() {
  awk -v want="$1" '
    /^## / { in_slurm = ($0 ~ /^## Slurm/) }
    in_slurm && /^```bash$/ { block++; inside = 1; next }
    inside && /^```$/ { inside = 0; next }
    inside && block == want { print }' "$document"
}
for n in 1 2 3 4; do slurm_blocks "$n" | sed "s|/shared/week3|$class|g" >"$scratch/block$n"; done
grep -q '^#SBATCH --array=0-31$' "$scratch/block1" || fail "the first block is no job array of 32: $(cat "$scratch/block1")"
grep -q '^#SBATCH --job-name=merge-week3$' "$scratch/block2" || fail "the second block is no merge script: $(cat "$scratch/block2")"
cp "$scratch/block1" "$class/grade-week3.sh"
cp "$scratch/block2" "$class/merge-week3.sh"
failed=17
# The retry names a task of the document's; this drill's failed task is another.
sed -E "s/--array=[0-9]+ /--array=$failed /" "$scratch/block4" >"$scratch/retry.sh"
grep -q -- "--array=$failed " "$scratch/retry.sh" || fail "the retry names no task with --array=N: $(cat "$scratch/block4")"

# state_of JOB: the job's state in its completion log line, once it has ended.
state_of() { awk -v id="$1" '$1 == "JobId=" id { for (i = 1; i <= NF; i++) if ($i ~ /^JobState=/) state = substr($i, 10) } END { print state }' "$scratch/log/jobcomp.txt" 2>/dev/null; }
# ended JOB: every job has left the queue and JOB has ended; a JOB whose dependency can never be
# met fails the test at once, as it would wait for ever.
ended() {
  [ "$(squeue -h -j "$1" -o %r 2>/dev/null)" != DependencyNeverSatisfied ] || fail "job $1 waits for ever: DependencyNeverSatisfied"
  [ -z "$(squeue -h -o %i 2>/dev/null)" ] && [ -n "$(state_of "$1")" ]
}

step "the document's submission, task $failed made to fail"
# The partition is held down while the array is submitted, so that the failed task's log can be
# made a folder before any task starts.
scontrol update PartitionName=class State=DOWN
(cd "$class" && bash -euo pipefail "$scratch/block3") >"$scratch/log/submit.out" 2>&1 || fail "the submission: $(cat "$scratch/log/submit.out")"
array=$(squeue -h --name=grade-week3 -o %F | sort -u)
merge=$(squeue -h --name=merge-week3 -o %i)
[[ $array =~ ^[0-9]+$ && $merge =~ ^[0-9]+$ ]] || fail "the submission queued: $(squeue)"
mkdir "$class/grade-week3-${array}_$failed.out"
scontrol update PartitionName=class State=UP
poll "the array and the merge to end" 240 ended "$merge"

# Each task of the array as "TASK STATE", in the order of the tasks.
tasks=$(awk -v array="$array" 'index($0, " ArrayJobId=" array " ") {
    for (i = 1; i <= NF; i++) { split($i, field, "="); value[field[1]] = field[2] }
    print value["ArrayTaskId"], value["JobState"] }' "$scratch/log/jobcomp.txt" | sort -n)
want_tasks=$(for task in $(seq 0 31); do echo "$task $( ((task == failed)) && echo FAILED || echo COMPLETED)"; done)
[ "$tasks" = "$want_tasks" ] || fail "the array's tasks ended as: $(paste -sd ' ' <<<"$tasks")"
[ "$(state_of "$merge")" = FAILED ] || fail "the merge after a failed task: $(state_of "$merge"), not FAILED"
merge_log=$class/merge-week3-$merge.out
[ -f "$merge_log" ] || fail "no merge log $merge_log: $(ls "$class")"
want="hecheck-grade: no folder of shard $failed of 32
hecheck-grade: missing from shard $failed of 32 (graded by no shard given): correct, reuse-key
hecheck-grade: no gradebook written: grade what is missing, or leave out what was graded twice, and merge again"
[ "$(cat "$merge_log")" = "$want" ] || fail "the merge's log:
$(cat "$merge_log")
expected:
$want"
[ ! -e "$class/grades" ] || fail "the merge wrote $class/grades with a shard missing"
for task in $(seq 0 31); do
  ((task == failed)) && continue
  log=$class/grade-week3-${array}_$task.out
  grep -q "(shard $task of 32)" "$log" || fail "task $task's log $log: $(cat "$log" 2>&1)"
done
step "31 tasks completed, task $failed failed, the merge ran and named the missing shard"

step "the document's retry of task $failed, and the merge once more"
rmdir "$class/grade-week3-${array}_$failed.out"
(cd "$class" && bash -euo pipefail "$scratch/retry.sh") >"$scratch/log/retry.out" 2>&1 || fail "the retry: $(cat "$scratch/log/retry.out")"
remerge=$(squeue -h --name=merge-week3 -o %i)
[[ $remerge =~ ^[0-9]+$ ]] || fail "the retry queued no merge: $(squeue)"
poll "the retry and the merge to end" 120 ended "$remerge"
# The first try of the task failed: a completed one is the retry.
retry_task=$(awk '/ Name=grade-week3 / && /ArrayTaskId='"$failed"' / && /JobState=COMPLETED/' "$scratch/log/jobcomp.txt")
[ -n "$retry_task" ] || fail "the retried task did not complete: $(cat "$scratch/log/jobcomp.txt")"
retry_log=$(ls "$class"/grade-week3-*_$failed.out | grep -v "^$class/grade-week3-${array}_")
grep -q "^Graded 2 of 2 submissions (shard $failed of 32);" "$retry_log" || fail "the retry's log: $(cat "$retry_log")"
[ "$(state_of "$remerge")" = COMPLETED ] || fail "the merge once more: $(state_of "$remerge"): $(cat "$class/merge-week3-$remerge.out")"
grep -q "^Merged 16 rows from 32 shards; gradebook in $class/grades/$" "$class/merge-week3-$remerge.out" ||
  fail "the merge's log: $(cat "$class/merge-week3-$remerge.out")"

step "the merged gradebook against one run over the class"
poll "the run over the whole class" 120 test -s "$scratch/reference.status"
[ "$(cat "$scratch/reference.status")" = 0 ] || fail "the run over the whole class: $(cat "$scratch/log/reference.out")"
# What differs from run to run: the run's own record, each row's time and client's wall time, and
# the client's port in the server's lines.
/usr/bin/python3 - "$scratch/reference" "$class/grades" <<'EOF'
import json, pathlib, re, sys

def comparable(text):
    return re.sub(r"127\.0\.0\.1:[0-9]+", "127.0.0.1:PORT", text)

def gradebook(folder):
    book = json.loads((folder / "grades.json").read_text())
    del book["run"]
    for row in book["submissions"]:
        row["graded_at"] = None
        if row.get("client"):
            row["client"]["wall_seconds"] = None
    return json.loads(comparable(json.dumps(book)))

def csv_rows(folder):
    return [line.rsplit(",", 1)[0] for line in comparable((folder / "grades.csv").read_text()).splitlines()]

reference, merged = (pathlib.Path(folder) for folder in sys.argv[1:])
problems = []
if gradebook(reference) != gradebook(merged):
    problems.append("grades.json differs")
if csv_rows(reference) != csv_rows(merged):
    problems.append("grades.csv differs")
if (reference / "moodle.csv").read_bytes() != (merged / "moodle.csv").read_bytes():
    problems.append("moodle.csv differs")
names = sorted(path.name for path in (reference / "feedback").iterdir())
if names != sorted(path.name for path in (merged / "feedback").iterdir()):
    problems.append("feedback/ holds other files")
for name in names:
    if comparable((reference / "feedback" / name).read_text()) != comparable((merged / "feedback" / name).read_text()):
        problems.append("feedback/" + name + " differs")
rows = len(json.loads((merged / "grades.json").read_text())["submissions"])
if rows != 16:
    problems.append(f"{rows} rows, not 15 submissions and the absent student")
print("\n".join(problems) if problems else f"the same gradebook: {rows} rows, grades.csv, moodle.csv, feedback/")
sys.exit(1 if problems else 0)
EOF
step "passed"
