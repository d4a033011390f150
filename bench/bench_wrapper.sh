#!/usr/bin/env bash
# The wrapper's own cost while its task sleeps: one task of 60 seconds under
# the client emulator, and beside it a plain `sleep 60` as the peer. A
# second before the task ends, both processes' CPU time and peak resident
# memory (VmHWM) are read from /proc; the CPU time is scaled to a minute of
# the process's age. The tasks' time is not counted: it is the wrapper
# process itself that is read.
#   bench/bench_wrapper.sh [BUILD_DIR [WRAPPER]]   (default: the wrapper of BUILD_DIR)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
emulator=$build/tools/client-emulator/client-emulator
testapp=$build/tests/apps/testapp
wrapper_path=$(realpath "${2:-$build/wrapper/wrapper}")
for p in "$emulator" "$testapp" "$wrapper_path"; do
  [ -x "$p" ] || { echo "no $p: run ./run build first" >&2; exit 1; }
done

work=$(mktemp -d)
emu_pid='' peer_pid=''
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/job"
cat > "$work/job/job.xml" <<EOF
<job_desc>
<task>
<application>testapp</application>
<command_line>--sleep 60</command_line>
</task>
</job_desc>
EOF
echo "<soft_link>$testapp</soft_link>" > "$work/job/testapp"

hz=$(getconf CLK_TCK)
# The one child of a process (the wrapper of the emulator, the task of the
# wrapper), waited for up to ten seconds.
child_of() {
  local i kid
  for i in $(seq 1000); do
    kid=$(pgrep -P "$1" | head -1 || true)
    [ -n "$kid" ] && { echo "$kid"; return 0; }
    sleep 0.01
  done
  return 1
}
# pid -> "cpu_ms age_s threads_ms hwm_kib": utime+stime of the stat line
# (fields after the command's closing parenthesis), the age from its start
# time, the threads' run time in nanoseconds from schedstat (finer than the
# stat line's clock ticks), the peak resident set.
measure() {
  local pid=$1 stat rest uptime threads_ns hwm
  stat=$(cat "/proc/$pid/stat")
  rest=${stat##*) }
  uptime=$(cut -d' ' -f1 /proc/uptime)
  threads_ns=$(cat /proc/"$pid"/task/*/schedstat | awk '{ s += $1 } END { print s }')
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  echo "$rest" | awk -v hz="$hz" -v up="$uptime" -v ns="$threads_ns" -v hwm="$hwm" \
    '{ printf "%.1f %.3f %.3f %d\n", ($12 + $13) * 1000 / hz, up - $20 / hz, ns / 1e6, hwm }'
}

"$emulator" --wrapper "$wrapper_path" --slot "$work/slot" --json "$work/run.json" --timeout 180 "$work/job" \
  > "$work/emulator.out" 2>&1 &
emu_pid=$!
sleep 60 &
peer_pid=$!
wrapper=$(child_of "$emu_pid") || { echo "the emulator started no wrapper" >&2; exit 1; }
task=$(child_of "$wrapper") || { echo "the wrapper started no task" >&2; exit 1; }
started=$(date +%s%N)
processes=$(ls /proc | grep -c '^[0-9]')
until_task_age() { while [ $(( $(date +%s%N) - started )) -lt "$1" ]; do sleep 0.2; done; }
# past start-up, then just before the task ends
until_task_age 5000000000
read -r _ s_age s_threads _ < <(measure "$wrapper")
until_task_age 59000000000
read -r w_ms w_age w_threads w_hwm < <(measure "$wrapper")
processes_end=$(ls /proc | grep -c '^[0-9]')
# what the resident set is made of: its own heap and stacks, mapped files
rss_parts=$(awk '/^(VmRSS|RssAnon|RssFile|RssShmem):/ { printf "%s%s %d KiB", sep, $1, $2; sep = ", " }' \
  "/proc/$wrapper/status")
# where it goes: each thread's run time and wake-ups (voluntary switches)
per_thread=$(for t in /proc/"$wrapper"/task/*; do
  awk -v tid="${t##*/}" '{ printf "thread %s: %.3f ms, ", tid, $1 / 1e6 }' "$t/schedstat"
  awk '/^voluntary_ctxt_switches/ { printf "%d wake-ups\n", $2 }' "$t/status"
done)
read -r p_ms p_age p_threads p_hwm < <(measure "$peer_pid")
kill -0 "$task" 2>/dev/null || { echo "the task ended before the measurement" >&2; exit 1; }

status=0
wait "$emu_pid" || status=$?
emu_pid=''
[ "$status" -eq 0 ] || { echo "the job failed with status $status:" >&2; cat "$work/emulator.out" >&2; exit 1; }

# The figure: the finer of the two clocks, but never below what the stat
# line shows (a thread that has ended is in the stat line only).
awk -v wms="$w_ms" -v wage="$w_age" -v wth="$w_threads" -v whwm="$w_hwm" \
    -v pms="$p_ms" -v page="$p_age" -v pth="$p_threads" -v phwm="$p_hwm" -v procs="$processes" -v procs_end="$processes_end" \
    -v sage="$s_age" -v sth="$s_threads" -v threads="$per_thread" -v rss="$rss_parts" '
  function per_minute(ms, age) { return ms * 60 / age }
  BEGIN {
    w = wth > wms ? wth : wms; p = pth > pms ? pth : pms
    printf "wrapper: %s\n", path
    printf "processes on the machine: %d at the start, %d at the end\n", procs, procs_end
    printf "wrapper:  age %.1f s, stat utime+stime %.0f ms, threads run %.3f ms, VmHWM %d KiB\n", wage, wms, wth, whwm
    printf "sleep 60: age %.1f s, stat utime+stime %.0f ms, threads run %.3f ms, VmHWM %d KiB\n", page, pms, pth, phwm
    printf "wrapper after start-up (%.1f s to %.1f s): %.2f ms per minute; start-up until then %.3f ms\n",
           sage, wage, per_minute(wth - sth, wage - sage), sth
    printf "%s\n", threads
    printf "wrapper resident set at the end: %s\n", rss

    printf "cpu:  wrapper %.2f ms per minute, sleep 60 %.2f ms per minute (goal <= 20)\n",
           per_minute(w, wage), per_minute(p, page)
    printf "peak: wrapper %.2f MiB, sleep 60 %.2f MiB (goal <= 4)\n", whwm / 1024, phwm / 1024
  }'
