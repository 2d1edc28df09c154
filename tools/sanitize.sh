#!/bin/sh
# Builds tavren with AddressSanitizer and UndefinedBehaviorSanitizer into a library of its own and
# runs the whole test suite on that build, in the stock R with the ASan runtime preloaded.
# Fails on any sanitizer report, including those of the R processes that the tests start.
#
#   sh tools/sanitize.sh LIBRARY WORKDIR
#
# The flags reach only this build: they come from a private Makevars file (R_MAKEVARS_USER),
# the package goes to LIBRARY, and --preclean/--clean leave no instrumented object in src/.
set -eu
lib=$1
work=$2
cd "$(dirname "$0")/.."

asan_runtime=$(gcc -print-file-name=libasan.so)
if [ ! -e "$asan_runtime" ]; then
  echo "sanitize: gcc has no ASan runtime ($asan_runtime)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$lib" "$work/logs"
# ARMA_NO_DEBUG takes Armadillo's own bounds and size checks out, so that the suite shows that
# bad input is refused by the library's explicit checks, never by Armadillo's debug checks.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -DARMA_NO_DEBUG"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS

# The load test of R CMD INSTALL would dlopen() the instrumented library into an R without the
# runtime; the test suite below loads it instead.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --clean --no-multiarch --no-test-load \
  --library="$lib" .

so="$lib/tavren/libs/tavren.so"
for symbol in __asan_report_load8 __ubsan_handle_; do
  if ! nm -D "$so" | grep -q "$symbol"; then
    echo "sanitize: $so is not instrumented ($symbol missing)" >&2
    exit 1
  fi
done

# R's own allocations are never freed before exit, so leak detection stays off; the package's
# allocations are checked by `make valgrind`. Every report ends the process that made it, so a
# report in an R process started by a test fails that test. ASan also keeps its reports in
# files; UBSan writes to standard error, which the run's log keeps.
status=0
TAVREN_ARMA_NO_DEBUG=true \
LD_PRELOAD="$asan_runtime" \
ASAN_OPTIONS="detect_leaks=0:log_path=$work/logs/asan:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
R_LIBS="$lib" \
  Rscript -e 'testthat::test_dir("tests/testthat", package = "tavren", load_package = "installed", stop_on_failure = TRUE)' \
  > "$work/test.log" 2>&1 || status=$?
cat "$work/test.log"

reports=$(find "$work/logs" -type f | sort)
for report in $reports; do
  echo "== $report"
  cat "$report"
done
found=$(grep -c -E 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' \
  "$work/test.log" $reports | awk -F: '{ n += $NF } END { print n + 0 }')
if [ -n "$reports" ] || [ "$found" -ne 0 ]; then
  echo "sanitize: sanitizer reports found (see above)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test suite failed under the sanitizers" >&2
  exit "$status"
fi
echo "sanitize: no sanitizer report"
