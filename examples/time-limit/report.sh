#!/bin/sh
# Writes what the search left behind.
# Usage: report.sh BEST REPORT
set -e
echo "best candidate: $(cat "$1")" >"$2"
