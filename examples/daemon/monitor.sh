#!/bin/sh
# A daemon: notes the time once a second until the wrapper stops it with
# SIGTERM at the end of the job.
# Usage: monitor.sh LOG
log=$1
trap 'echo "monitor: stopped" >>"$log"; exit 0' TERM

echo "monitor: started" >>"$log"
while :; do
    echo "monitor: $(date +%T)" >>"$log"
    # Sleeping in the background and waiting for it lets the trap run as
    # soon as SIGTERM arrives, not only after the sleep.
    sleep 1 &
    wait $!
done
