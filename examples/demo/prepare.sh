#!/bin/sh
# Task 1: count the words of the text that came in the input archive.
# Writes one line per distinct word, most frequent first: "COUNT WORD".
# Usage: prepare.sh TEXT TABLE
set -e
text=$1 table=$2
# Started again after a restart with its table whole: its work is done, and
# its line is in demo.log already.
if [ -f "$table" ]; then exit 0; fi
if [ ! -f "$text" ]; then
    echo "prepare: no $text: it comes packed in input.zip, which the build makes" \
        "in build/examples/demo" >&2
    exit 1
fi

tr -cs 'A-Za-z' '\n' <"$text" | tr 'A-Z' 'a-z' | grep . | sort | uniq -c |
    sort -k1,1nr -k2 | sed 's/^ *//' >"$table.new"
# Renamed into place, so a half-written table is never taken for a whole one.
mv "$table.new" "$table"
echo "prepare: $(wc -l <"$table") distinct words in $text"
