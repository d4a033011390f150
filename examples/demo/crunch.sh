#!/bin/sh
# Task 2: walk the word table one line a second (the sleep stands for real
# work), reporting progress and checkpointing as it goes, then write the
# result. Restarted after a crash, it carries on from its checkpoint.
# Usage: crunch.sh TABLE RESULT
set -e
table=$1 result=$2
progress=crunch_progress.txt  # fraction_done_filename in job.xml
state=crunch_state.txt        # checkpoint_filename in job.xml

lines=$(wc -l <"$table")

# Fraction done: one number per line, appended; the last one counts.
report_progress() {
    permille=$((lines_done * 1000 / lines))
    printf '%d.%03d\n' $((permille / 1000)) $((permille % 1000)) >>"$progress"
}

lines_done=0 words=0
if [ -f "$state" ]; then
    read -r lines_done words <"$state"
    echo "crunch: resuming after line $lines_done"
    report_progress  # the wrapper emptied the progress file when it started us
fi

n=0
while read -r count word; do
    n=$((n + 1))
    [ "$n" -le "$lines_done" ] && continue
    sleep 1
    words=$((words + count))
    lines_done=$n
    report_progress

    # Every third line, a checkpoint: the state is rewritten (through a
    # temporary name, so it is never seen half-written), and the wrapper,
    # seeing the file change, records the job's progress too.
    if [ $((lines_done % 3)) -eq 0 ]; then
        echo "$lines_done $words" >"$state.new"
        mv "$state.new" "$state"
        echo "crunch: checkpoint at line $lines_done"
    fi
done <"$table"

{
    echo "words: $words"
    echo "distinct words: $lines"
    echo "most frequent:"
    head -n 3 "$table"
} >"$result"
echo "crunch: wrote $result"
