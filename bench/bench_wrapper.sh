#!/usr/bin/env bash
# The wrapper's own cost while its task sleeps, beside the protocol's floor
# (protocol_floor: what the protocol demands of any process, and nothing
# else), in two phases of a minute each, one after the other:
#   host:  at the host's own process count, the wrapper with a sleeping task
#          and the floor, and beside them a second wrapper whose task
#          checkpoints every second;
#   crowd: with 2,000 more sleeping processes, started and ended here, the
#          wrapper with a sleeping task and the floor.
# A wrapper given as the second argument (the static one that is shipped)
# runs in both phases too. Each figure is the process's CPU time, its
# threads' run time from schedstat, between 5 s and 59 s after the start,
# scaled to a minute; and its peak resident memory (VmHWM). The tasks' time
# is not counted. A checkpoint's cost is what the checkpointing wrapper
# spends beyond the sleeping one, divided by its checkpoints (one write
# each, counted in /proc/PID/io).
#   bench/bench_wrapper.sh [BUILD_DIR [WRAPPER]]
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
emulator=$build/tools/client-emulator/client-emulator
testapp=$build/tests/apps/testapp
floor=$build/bench/protocol_floor
wrapper=$build/wrapper/wrapper
shipped=${2:+$(realpath "$2")}
for p in "$emulator" "$testapp" "$floor" "$wrapper" $shipped; do
  [ -x "$p" ] || { echo "no $p: run ./run build first" >&2; exit 1; }
done
crowd_size=2000
life=66  # seconds each task and the floor run

work=$(mktemp -d)
started_pids=()  # the emulators and floors of the phase under way
cleanup() {
  local pid
  [ -f "$work/crowd" ] && kill $(cat "$work/crowd") 2>/dev/null
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# make_job NAME ELEMENTS: a job of one testapp task with those elements
make_job() {
  mkdir "$work/$1"
  printf '<job_desc>\n<task>\n<application>testapp</application>\n%s\n</task>\n</job_desc>\n' "$2" \
    > "$work/$1/job.xml"
  echo "<soft_link>$testapp</soft_link>" > "$work/$1/testapp"
}
make_job sleeping "<command_line>--sleep $life</command_line>"
make_job checkpointing "<command_line>--checkpoint ckpt 1 --sleep $life</command_line>
<checkpoint_filename>ckpt</checkpoint_filename>"

processes() { ls /proc | grep -c '^[0-9]'; }
# The one child of a process (the wrapper of the emulator), waited for up
# to ten seconds.
child_of() {
  local i kid
  for i in $(seq 1000); do
    kid=$(pgrep -P "$1" | head -1 || true)
    [ -n "$kid" ] && { echo "$kid"; return 0; }
    sleep 0.01
  done
  return 1
}
# pid -> "run_ns writes": its threads' run time, its write calls
sample() {
  local ns writes
  ns=$(cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }')
  writes=$(awk '/^syscw:/ { print $2 }' "/proc/$1/io")
  echo "$ns $writes"
}
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# 2,000 sleeping processes; each ends by itself should this script be killed.
start_crowd() {
  local i
  for i in $(seq "$crowd_size"); do
    sleep $((life + 60)) < /dev/null > /dev/null 2>&1 &
    echo $! >> "$work/crowd"
  done
}
crowd_alive() {
  local pid alive=0
  for pid in $(cat "$work/crowd"); do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
  echo "$alive"
}
stop_crowd() {
  kill $(cat "$work/crowd") 2>/dev/null || true
  wait $(cat "$work/crowd") 2>/dev/null || true
  rm -f "$work/crowd"
}

# run_phase PHASE NAME:JOB:WRAPPER...: the floor and each wrapper on its
# job, measured in the same window; one line per process.
run_phase() {
  local phase=$1 spec name job path i t0 t1
  shift
  local -a names=() pids=() emus=() first=() last=()
  "$floor" "$life" &
  started_pids=($!)
  names=(floor) pids=($!)
  for spec in "$@"; do
    IFS=: read -r name job path <<< "$spec"
    "$emulator" --wrapper "$path" --slot "$work/$phase-$name" --timeout 180 "$work/$job" \
      > "$work/$phase-$name.out" 2>&1 &
    started_pids+=($!)
    emus+=($!)
    names+=("$name")
    pids+=("$(child_of $!)") || { echo "the emulator started no wrapper" >&2; exit 1; }
  done
  t0=$(date +%s%N)
  until_age() { while [ $(( $(date +%s%N) - t0 )) -lt "$1" ]; do sleep 0.2; done; }
  until_age 5000000000
  t0_window=$(date +%s%N)
  for i in "${!pids[@]}"; do first[i]=$(sample "${pids[i]}"); done
  until_age 59000000000
  for i in "${!pids[@]}"; do last[i]=$(sample "${pids[i]}"); done
  t1=$(date +%s%N)
  local count hwm
  count=$(processes)
  for i in "${!pids[@]}"; do
    hwm=$(hwm_kib "${pids[i]}")
    echo "${first[i]} ${last[i]}" | awk -v phase="$phase" -v name="${names[i]}" -v hwm="$hwm" \
      -v secs="$(( (t1 - t0_window) / 1000000 ))" -v procs="$count" '
      { printf "%s %s: %.2f ms per minute, %d writes, peak %.2f MiB, %d processes, %.1f s\n",
               phase, name, ($3 - $1) / 1e6 * 60000 / secs, $4 - $2, hwm / 1024, procs, secs / 1000 }'
  done
  for i in "${!emus[@]}"; do
    wait "${emus[i]}" || { echo "the job of ${names[i+1]} failed:" >&2; cat "$work/$phase-${names[i+1]}.out" >&2; exit 1; }
  done
  wait "${pids[0]}" 2>/dev/null || true
  started_pids=()
}

echo "wrapper: $wrapper"
[ -n "$shipped" ] && echo "shipped: $shipped"
run_phase host "wrapper:sleeping:$wrapper" "checkpointing:checkpointing:$wrapper" \
  ${shipped:+"shipped:sleeping:$shipped"} > "$work/host.txt"
cat "$work/host.txt"
start_crowd
run_phase crowd "wrapper:sleeping:$wrapper" ${shipped:+"shipped:sleeping:$shipped"} > "$work/crowd.txt"
echo "crowd: $(crowd_alive) of $crowd_size still asleep at the end" >> "$work/crowd.txt"
stop_crowd
cat "$work/crowd.txt"

# Derived figures: a checkpoint's cost, the growth per thousand processes.
cat "$work/host.txt" "$work/crowd.txt" | awk '
  { name = $1 " " $2; ms[name] = $3; writes[name] = $7; procs[$1] = $12; minutes[name] = $14 / 60 }
  END {
    n = writes["host checkpointing:"] - writes["host wrapper:"]
    if (n > 0) printf "checkpoint: %.3f ms per checkpoint, %d checkpoints\n",
                      (ms["host checkpointing:"] - ms["host wrapper:"]) * minutes["host checkpointing:"] / n, n
    d = procs["crowd"] - procs["host"]
    if (d > 0) printf "growth: wrapper %.2f, floor %.2f ms per minute per thousand processes (%d to %d processes)\n",
                      (ms["crowd wrapper:"] - ms["host wrapper:"]) * 1000 / d,
                      (ms["crowd floor:"] - ms["host floor:"]) * 1000 / d, procs["host"], procs["crowd"]
  }'
