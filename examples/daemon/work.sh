#!/bin/sh
# The job's one ordinary task: SECONDS seconds of work.
# Usage: work.sh SECONDS
i=0
while [ "$i" -lt "$1" ]; do
    i=$((i + 1))
    sleep 1
    echo "work: second $i"
done
