#!/usr/bin/env bash
# bench/grade_class.sh [COUNT] [CPUS]: grades a class of COUNT copies of the reference client
# (default 80) with grade pinned to CPUS (default 0-3, --jobs one per CPU), and prints the wall
# time. Fails unless every submission scored 100. Target: 80 submissions in under 10 s on 4 CPUs.
# Run it in a network namespace of its own on a shared machine:
#   unshare -n sh -c 'ip link set lo up && bash bench/grade_class.sh'
# GRADE_OPTIONS, split on spaces, goes to grade after the script's own options, e.g.
# GRADE_OPTIONS=--no-sandbox for the same class without the sandbox.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
count=${1:-80}
cpus=${2:-0-3}
jobs=$(taskset -c "$cpus" nproc)
class=$(mktemp -d)
trap 'rm -rf "$class"' EXIT
for i in $(seq -w 1 "$count"); do mkdir "$class/student$i"; done
client=$root/build/release/client
start=$(date +%s.%N)
# The sandbox shows a client only the system folders: the reference client's own folder is added.
# shellcheck disable=SC2086 # GRADE_OPTIONS is split into words on purpose
taskset -c "$cpus" "$root/build/release/grade/grade" --jobs "$jobs" --command "$client/client" --bind-ro "$client" \
  ${GRADE_OPTIONS:-} --out "$class/grades" -- "$class"/student* >/dev/null
end=$(date +%s.%N)
full=$(grep -c ',100,20,20,20,20,20,' "$class/grades/grades.csv" || true)
awk -v n="$count" -v c="$cpus" -v j="$jobs" -v s="$start" -v e="$end" -v f="$full" \
  'BEGIN { printf "%d submissions on CPUs %s (--jobs %d): %.2f s, %d scored 100\n", n, c, j, e - s, f }'
[ "$full" -eq "$count" ]
