#!/usr/bin/env bash
# Output packing and input unpacking: tamso_zip (through the zipper tool)
# against zip -j9q and unzip -oq on the same 100 MB of mixed text and random
# data, best of three runs each. Prints times, sizes and their ratios.
#   bench/bench_zip.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
zipper=$build/tests/apps/zipper
[ -x "$zipper" ] || { echo "no $zipper: run ./run build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for i in 1 2 3 4 5; do
  awk -v seed="$i" 'BEGIN { srand(seed);
    for (n = 0; n < 170000; n++)
      printf "step %d energy %.6f state %s checksum %08x\n", n, rand() * 1000,
             (rand() < 0.5 ? "converged" : "running"), int(rand() * 2^31) }' \
    > "$work/in/log$i.txt"
  truncate -s 10M "$work/in/log$i.txt"
  head -c 10M /dev/urandom > "$work/in/data$i.bin"
done
total=$(du -cb "$work"/in/* | tail -1 | cut -f1)

# best of three wall-clock times of a command, in seconds
best() {
  local t0 t1 times=()
  for _ in 1 2 3; do
    t0=$(date +%s%N); "$@"; t1=$(date +%s%N)
    times+=($((t1 - t0)))
  done
  printf "%s\n" "${times[@]}" | sort -n | head -1 | awk '{ printf "%.3f", $1 / 1e9 }'
}
unpack_into() { rm -rf "$1"; mkdir "$1"; (cd "$1" && shift && "$@"); }

pack_ours=$(best "$zipper" c "$work/ours.zip" "$work"/in/*)
pack_peer=$(best sh -c "rm -f '$work/peer.zip'; zip -j9q '$work/peer.zip' '$work'/in/*")
size_ours=$(stat -c %s "$work/ours.zip")
size_peer=$(stat -c %s "$work/peer.zip")
unpack_ours=$(best unpack_into "$work/x1" "$zipper" x "$work/peer.zip")
unpack_peer=$(best unpack_into "$work/x2" unzip -oq "$work/peer.zip")
cmp -s "$work/x1/data3.bin" "$work/in/data3.bin" || { echo "unpacked data differs" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
printf "input:   %d bytes in %d files\n" "$total" "$(ls "$work/in" | wc -l)"
printf "pack:    tamso_zip %.3f s, zip -j9q %.3f s, time ratio %s\n" \
  "$pack_ours" "$pack_peer" "$(ratio "$pack_ours" "$pack_peer")"
printf "size:    tamso_zip %d bytes, zip -j9q %d bytes, size ratio %s\n" \
  "$size_ours" "$size_peer" "$(ratio "$size_ours" "$size_peer")"
printf "unpack:  tamso_zip %.3f s, unzip -oq %.3f s, time ratio %s\n" \
  "$unpack_ours" "$unpack_peer" "$(ratio "$unpack_ours" "$unpack_peer")"
