#!/bin/sh
# Task 1: count the words of the text that came in the input archive.
# Writes one line per distinct word, most frequent first: "COUNT WORD".
# Usage: prepare.sh TEXT TABLE
set -e
text=$1 table=$2

tr -cs 'A-Za-z' '\n' <"$text" | tr 'A-Z' 'a-z' | grep . | sort | uniq -c |
    sort -k1,1nr -k2 | sed 's/^ *//' >"$table.new"
# Renamed into place, so a half-written table is never taken for a whole one.
mv "$table.new" "$table"
echo "prepare: $(wc -l <"$table") distinct words in $text"
