#!/bin/sh
# Searches without end, keeping the best candidate found so far in BEST.
# It never stops by itself: its time limit in job.xml stops it.
# Usage: search.sh BEST
best=$1
n=0
while :; do
    n=$((n + 1))
    sleep 1
    echo "$n" >"$best.new"
    mv "$best.new" "$best"
done
