#!/bin/sh
# Runs tools/valgrind.R in R under valgrind's memcheck and fails on any invalid read, write or
# free, on uninitialised values in tavren's code, and on bytes definitely lost by tavren.
#
#   sh tools/valgrind.sh LIBRARY WORKDIR      (LIBRARY holds the normal build; may be empty)
set -eu
lib=$1
work=$2
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind: not installed (make deps installs it)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
opts="--tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite"
opts="$opts --child-silent-after-fork=yes"
opts="$opts --num-callers=40 --xml=yes --xml-file=$work/memcheck-%p.xml --log-file=$work/memcheck-%p.log"
started=$(date +%s)
R_LIBS="$lib" R -d "valgrind $opts" --vanilla --no-echo -f tools/valgrind.R
echo "valgrind: R ran for $(( $(date +%s) - started )) s under memcheck"
Rscript tools/valgrind-report.R "$work"
