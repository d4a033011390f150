#!/usr/bin/env bash
# The checks of one release file, as one line: the platform, the file, its
# size, then "ok" and what was found, or "FAILED" and what is wrong.
#   check.sh PLATFORM FILE EXPORTED_NAMES [RUNNER...]
set -uo pipefail
platform=$1 file=$2 expected=$3
shift 3
found=() wrong=()
header=$(readelf -hW "$file" | tr -s ' \n' ' ')
case $platform in
  x86_64) [[ $header == *"Machine: Advanced Micro Devices X86-64"* ]] ;;
  i686) [[ $header == *"Machine: Intel 80386"* ]] ;;
  aarch64) [[ $header == *"Machine: AArch64"* ]] ;;
  armhf) [[ $header == *"Machine: ARM "*"hard-float ABI"* ]] ;;
  *) false ;;
esac && found+=("$platform code") || wrong+=("not $platform code")
if readelf -lW "$file" | grep -q INTERP; then wrong+=("has a program interpreter"); else found+=("no interpreter"); fi
names=$(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if [ -n "$names" ]; then wrong+=("needs ${names% }"); else found+=("no shared library"); fi
names=$(readelf --dyn-syms -W "$file" | awk '$8 ~ /^tamso_/ { print $8 }' | sort -u | paste -sd ' ')
if [ "$names" != "$expected" ]; then wrong+=("exports ${names:-none}")
elif [ -n "$names" ]; then found+=("exports $names")
else found+=("exports none (not position-independent)"); fi
if grep -qaF API_VERSION_7.5.0 "$file"; then found+=("API_VERSION_7.5.0"); else wrong+=("no API_VERSION_7.5.0"); fi
# Started with no job at all, it must run and end as a missing job.xml ends
# it (-108, as a byte).
empty=$(mktemp -d)
rc=0
(cd "$empty" && "$@" "$file") >/dev/null 2>&1 || rc=$?
rm -rf "$empty"
if [ "$rc" = 148 ]; then found+=("starts"); else wrong+=("exit $rc without a job, not 148"); fi
if [ ${#wrong[@]} -eq 0 ]; then printf -v verdict '%s, ' ok: "${found[@]}"
else printf -v verdict '%s, ' FAILED: "${wrong[@]}"; fi
verdict=${verdict%, }
printf '%-8s %-32s %5s KiB  %s\n' "$platform" "dist/${file##*/}" "$(( $(stat -c %s "$file") / 1024 ))" "${verdict/:,/:}"
[ ${#wrong[@]} -eq 0 ]
