// arma.h: the one way in to Armadillo for the numeric modules, configured once.
//
// In the package, Armadillo comes configured by RcppArmadillo: R's BLAS and LAPACK, and its
// warnings on R's console. Built without R (TAVREN_WITHOUT_R, as the native test driver is), it is
// the same Armadillo headers on the system's BLAS and LAPACK, warning on standard error. The
// numeric modules use no other part of R or Rcpp, so they compile and run either way.
#pragma once
#ifdef TAVREN_WITHOUT_R
#include <armadillo>
#else
#include <RcppArmadillo.h>
#endif
