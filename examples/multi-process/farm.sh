#!/bin/sh
# Starts WORKERS worker processes, each working for SECONDS seconds, waits
# for them all, and gathers their results into farm.txt.
# Usage: farm.sh WORKERS SECONDS
set -e
workers=$1 seconds=$2

work() {  # one worker: $1 is its number
    i=0
    while [ "$i" -lt "$seconds" ]; do
        i=$((i + 1))
        sleep 1
    done
    echo "worker $1: $seconds seconds of work" >"worker_$1.txt"
}

n=0
while [ "$n" -lt "$workers" ]; do
    n=$((n + 1))
    work "$n" &
    echo "farm: started worker $n"
done
wait

cat worker_*.txt >farm.txt
echo "farm: $workers workers done"
