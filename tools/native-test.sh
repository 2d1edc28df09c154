#!/bin/sh
# Builds the numeric core without R (TAVREN_WITHOUT_R: no R headers, no Rcpp) together with the
# driver tests/native/driver.cpp, against the system's BLAS and LAPACK, and runs it. Fails when the
# core does not compile without R or a check of the driver fails.
#
#   sh tools/native-test.sh WORKDIR
set -eu
work=$1
cd "$(dirname "$0")/.."
mkdir -p "$work"
include() { Rscript -e "cat(file.path(find.package('$1'), 'include'))"; }
core="src/statistics.cpp src/precision.cpp src/variance.cpp src/fit.cpp src/bootstrap.cpp src/census.cpp src/twofold.cpp \
  src/model.cpp src/ebp.cpp src/rng.cpp src/threads.cpp src/weights.cpp src/replicate.cpp src/pseudo.cpp \
  src/direct.cpp src/henderson.cpp src/transform.cpp src/alpha.cpp src/profile.cpp src/varfun.cpp \
  src/ebp_bootstrap.cpp"
# The same Armadillo headers as the package, called straight on BLAS and LAPACK; the driver is
# built again only when a source of the core or the driver is newer than it.
if [ ! -x "$work/driver" ] || [ -n "$(find src tests/native -newer "$work/driver" \( -name '*.cpp' -o -name '*.h' \))" ]; then
  ${CXX:-g++} -std=gnu++14 -O2 -fopenmp -DTAVREN_WITHOUT_R -DARMA_DONT_USE_WRAPPER \
    -I src -I "$(include RcppArmadillo)" tests/native/driver.cpp $core -o "$work/driver" \
    -llapack -lblas
fi
if grep -n -E 'SEXP|Rcpp::|R::|Rf_|R_ext|Rinternals' $core src/*.h | grep -v '^src/arma.h'; then
  echo "native-test: R types outside the binding layer (src/entry.cpp)" >&2
  exit 1
fi
"$work/driver"
