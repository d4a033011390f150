#!/usr/bin/env bash
# Runs every benchmark of this folder against a build tree and prints one
# table: each figure, its peer from the same run, the ratio, the goal and
# whether it is met. The whole-process runs of the wrapper (two minutes of
# sleeping and checkpointing tasks beside the protocol's floor, twenty
# suspend requests) spend their time asleep, so they run in the background
# while the micro-benchmarks and the archive runs take the foreground one
# after another.
# The wrapper's own cost is measured in the same runs for a second wrapper
# when one is given: the static one that is shipped, whose resident set
# holds no shared libraries.
#   bench/table.sh [BUILD_DIR [SHIPPED_WRAPPER]]
# Every program's output stays in BUILD_DIR/bench-results.
set -uo pipefail
export LC_ALL=C.UTF-8  # the widths of the table's cells in characters
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shipped=${2:-}
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"

# name -> its output file; the exit status goes beside it
run_bench() {
  local name=$1
  shift
  "$@" > "$out/$name.txt" 2>&1
  echo $? > "$out/$name.rc"
}

started=$(date +%s)
have_wrapper=0
[ -x "$build/wrapper/wrapper" ] && have_wrapper=1
pids=()
if [ "$have_wrapper" = 1 ]; then
  run_bench wrapper "$here/bench_wrapper.sh" "$build" $shipped &
  pids+=($!)
  run_bench suspend "$build/bench/bench_suspend" &
  pids+=($!)
fi
# Every program of this folder but the suspend one, which runs beside.
for src in "$here"/bench_*.cpp; do
  name=$(basename "$src" .cpp)
  name=${name#bench_}
  [ "$name" = suspend ] && continue
  echo "running bench_$name" >&2
  case $name in
    xml | shmem | jobcheck) run_bench "$name" "$build/bench/bench_$name" --benchmark_format=csv ;;
    *) run_bench "$name" "$build/bench/bench_$name" ;;
  esac
done
echo "running bench_zip.sh" >&2
run_bench zip "$here/bench_zip.sh" "$build"
if [ ${#pids[@]} -gt 0 ]; then
  echo "waiting for the wrapper runs" >&2
  wait "${pids[@]}"
fi

# The text of a bench's output when it ran and succeeded, else nothing.
output() { [ "$(cat "$out/$1.rc" 2>/dev/null)" = 0 ] && cat "$out/$1.txt"; }
# The first number after a pattern in a bench's output.
after() {
  output "$1" | awk -v re="$2" 'match($0, re) { s = substr($0, RSTART + RLENGTH);
    if (match(s, /-?[0-9]+(\.[0-9]+)?/)) { print substr(s, RSTART, RLENGTH); exit } }'
}

rows=()
# row FIGURE OURS PEER RATIO GOAL VERDICT; empty values print as "—"
sep=$'\x1f'
row() { rows+=("$(printf "%s$sep" "$@")"); }
# verdict TEST: "ok" when awk finds it true; "MISSED" also when a value is missing
verdict() {
  local cond=$1
  shift
  local v
  for v in "$@"; do [ -n "$v" ] || { echo MISSED; return; }; done
  awk -v a="${1:-0}" -v b="${2:-0}" "BEGIN { exit !($cond) }" && echo ok || echo MISSED
}
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b }'; }
unit() { [ -n "$1" ] && echo "$1 $2"; }

# process table
ours=$(after procs "^procinfo_setup: [0-9]+ processes, ")
peer=$(after procs "^ps -e: +[0-9]+ processes, ")
n=$(after procs "^procinfo_setup: ")
r=$(ratio "$ours" "$peer")
row "process table, per process (${n:-?} processes)" "$(unit "$ours" µs)" "$(unit "$peer" "µs ps -e")" \
  "$r" "ratio ≤ 0.5, ≤ 5 µs" "$(verdict "a <= 0.5 && b <= 5" "$r" "$ours")"

ours=$(after procs "^floor, [^:]*: [0-9]+ processes, ")
row "  floor: open+read+close of /proc/N/stat" "$(unit "$ours" µs)" "" "" "—" "—"

# keeping a job's processes: the cgroup beside the tree walk
for what in pass start suspend; do
  case $what in
    pass) ours=$(after cgroup "^per pass: cgroup "); peer=$(after cgroup "^per pass: .*tree walk "); p="µs tree walk" ;;
    start) ours=$(after cgroup "^per start: into the cgroup "); peer=$(after cgroup "^per start: .*plain "); p="µs plain start" ;;
    suspend) ours=$(after cgroup "^per suspend: freeze\\+thaw "); peer=$(after cgroup "^per suspend: .*tree signals "); p="µs tree signals" ;;
  esac
  row "cgroup way, per $what (20 processes)" "$(unit "$ours" µs)" "$(unit "$peer" "$p")" "$(ratio "$ours" "$peer")" "—" "—"
done
ours=$(after cgroup "^per start: .*mkdir\\+rmdir ")
row "  a task's cgroup, mkdir and rmdir" "$(unit "$ours" µs)" "" "" "—" "—"

# pattern matching
ours=$(after regexp "^pattern matching: ")
peer=$(after regexp "POSIX regexec ")
row "pattern matching, per name and pattern" "$(unit "$ours" ns)" "$(unit "$peer" "ns regexec")" \
  "$(ratio "$ours" "$peer")" "< 1000 ns" "$(verdict "a < 1000" "$ours")"

# init data
ours=$(after init_data "^init_data.xml parse: ")
peer=$(after init_data " bytes ")
row "init_data.xml parse" "$(unit "$ours" µs)" "$(unit "$peer" "µs raw read")" \
  "$(ratio "$ours" "$peer")" "< 200 µs" "$(verdict "a < 200" "$ours")"

# XML scanning of a job description of 1000 tasks, against reading its bytes
# with fgetc (csv: name,iterations,real_time,cpu_time,time_unit,...)
csv_time() { output "$1" | awk -F, -v n="\"$2\"" '$1 == n { print $3; exit }'; }
ours=$(csv_time xml BM_ScanJob/1000)
peer=$(csv_time xml BM_FgetcFloor/1000)
ours_us=$( [ -n "$ours" ] && awk -v t="$ours" 'BEGIN { printf "%.0f", t / 1000 }')
peer_us=$( [ -n "$peer" ] && awk -v t="$peer" 'BEGIN { printf "%.0f", t / 1000 }')
row "XML scan, job of 1000 tasks" "$(unit "$ours_us" µs)" "$(unit "$peer_us" "µs fgetc")" \
  "$(ratio "$ours" "$peer")" "—" "—"

# jobcheck on a job of 1000 tasks with 1000 programs, against the wrapper's
# own reading of the same job.xml
ours=$(csv_time jobcheck BM_Jobcheck/1000/1000)
peer=$(csv_time jobcheck BM_WrapperReading/1000)
r=$(ratio "$ours" "$peer")
row "jobcheck, job of 1000 tasks" "$(unit "${ours%.*}" µs)" "$(unit "${peer%.*}" "µs wrapper's reading")" "$r" \
  "ratio ≤ 3" "$(verdict "a <= 3" "$r")"

# a message through a channel of the shared block
for size in 100 1022; do
  ours=$(csv_time shmem "BM_ChannelPostTake/$size")
  row "channel post and take, $size bytes" "$(unit "$(printf "%.0f" "${ours:-0}" | grep -v '^0$')" ns)" \
    "" "" "—" "—"
done

# archives
for what in pack unpack; do
  ours=$(after zip "^$what: +tamso_zip ")
  peer=$(after zip "^$what: +tamso_zip [0-9.]+ s, [a-z]+ -[a-z0-9]+ ")
  r=$(after zip "^$what: .*time ratio ")
  tool=$([ $what = pack ] && echo "zip -j9q" || echo "unzip -oq")
  row "${what}ing 100 MB, time" "$(unit "$ours" s)" "$(unit "$peer" "s $tool")" "$r" "ratio ≤ 1.0" \
    "$(verdict "a <= 1.0" "$r")"
  if [ $what = pack ]; then
    ours=$(after zip "^size: +tamso_zip ")
    peer=$(after zip "^size: +tamso_zip [0-9]+ bytes, zip -j9q ")
    r=$(after zip "^size: .*size ratio ")
    row "packing 100 MB, size" "$(unit "$ours" B)" "$(unit "$peer" "B zip -j9q")" "$r" "ratio ≤ 1.01" \
      "$(verdict "a <= 1.01" "$r")"
  fi
done

# the wrapper as a process, beside the protocol's floor in the same window
for phase in host crowd; do
  seen=$(after wrapper "^$phase wrapper: .* MiB, ")
  label=$([ $phase = host ] && echo "host's processes" || echo "2,000 more processes")
  for who in wrapper shipped; do
    ours=$(after wrapper "^$phase $who: ")
    [ $who = shipped ] && [ -z "$ours" ] && continue
    name=$([ $who = wrapper ] && echo wrapper || echo "static wrapper")
    peer=$(after wrapper "^$phase floor: ")
    r=$(ratio "$ours" "$peer")
    row "$name CPU, task sleeping, $label (${seen:-?})" "$(unit "$ours" "ms/min")" \
      "$(unit "$peer" "ms/min floor")" "$r" "ratio ≤ 1.2" "$(verdict "a <= 1.2" "$r")"
    ours=$(after wrapper "^$phase $who: .* writes, peak ")
    peer=$(after wrapper "^$phase floor: .* writes, peak ")
    if [ $phase = host ]; then
      goal="≤ 4 MiB static"; test=$([ $who = shipped ] && verdict "a <= 4" "$ours" || echo —)
    else
      peer=$(after wrapper "^host $who: .* writes, peak "); goal="≤ host's + 0.1"
      test=$(verdict "a <= b + 0.1" "$ours" "$peer")
    fi
    row "$name peak memory (VmHWM), $label" "$(unit "$ours" MiB)" \
      "$(unit "$peer" "MiB $([ $phase = host ] && echo floor || echo "host's")")" "$(ratio "$ours" "$peer")" \
      "$goal" "$test"
  done
done
ours=$(after wrapper "^growth: wrapper ")
peer=$(after wrapper "^growth: wrapper -?[0-9.]+, floor ")
row "  growth per 1000 processes, beyond the floor's" "$(unit "$ours" "ms/min")" "$(unit "$peer" "ms/min floor")" \
  "" "wrapper − floor ≤ 5" "$(verdict "a - b <= 5" "$ours" "$peer")"
ours=$(after wrapper "^checkpoint: ")
n=$(after wrapper "^checkpoint: [0-9.]+ ms per checkpoint, ")
row "wrapper CPU per checkpoint (${n:-?} in a minute)" "$(unit "$ours" ms)" "" "" "≤ 2 ms" \
  "$(verdict "a <= 2" "$ours")"
ours=$(after suspend "^suspend reaction: max ")
row "suspend reaction, max of 20" "$(unit "$ours" s)" "" "" "≤ 1.1 s" "$(verdict "a <= 1.1" "$ours")"

# Any bench that failed, with the end of what it said.
for rc in "$out"/*.rc; do
  name=$(basename "$rc" .rc)
  [ "$(cat "$rc")" = 0 ] && continue
  echo "bench $name failed (status $(cat "$rc")); the end of its output:"
  tail -5 "$out/$name.txt" | sed 's/^/    /'
done
[ "$have_wrapper" = 1 ] || echo "no $build/wrapper/wrapper: the wrapper's figures are not measured"

echo
echo "$(nproc) processors, $(ls /proc | grep -c '^[0-9]') processes, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$(($(date +%s) - started)) s; outputs in $out"
print_table() {
  local -a width=(0 0 0 0 0 0) lines=("figure${sep}ours${sep}peer${sep}ratio${sep}goal${sep}${sep}" "${rows[@]}")
  local line i cell text
  local -a cells
  for line in "${lines[@]}"; do
    IFS=$sep read -r -a cells <<< "$line"
    for i in 0 1 2 3 4 5; do
      cell=${cells[$i]:-—}
      [ ${#cell} -gt "${width[$i]}" ] && width[$i]=${#cell}
    done
  done
  for line in "${lines[@]}"; do
    IFS=$sep read -r -a cells <<< "$line"
    text=''
    for i in 0 1 2 3 4 5; do
      cell=${cells[$i]:-—}
      [ "$line" = "${lines[0]}" ] && [ -z "${cells[$i]:-}" ] && cell=''
      text+=$cell$(printf "%*s" $((width[i] - ${#cell} + 2)) '')
    done
    echo "${text%"${text##*[! ]}"}"
  done
}
print_table
reactions=$(output suspend | awk '/^request/ { printf "%s%s", sep, $5; sep = " " }')
[ -n "$reactions" ] && echo "suspend reactions (s): $reactions"
exit 0
