// threads.h: what the parallel drivers (bootstrap, EBP) ask of R's thread between their parallel
// regions: how many threads to start, and whether the user has interrupted.
#pragma once
#include <RcppArmadillo.h>

// Threads for a parallel region: at least 1, and never more than the processors or OpenMP's
// limit. Results never depend on it, only the speed and the memory of a batch do.
int count_threads(int ncores);

// Throws Rcpp's interrupt exception when the user has interrupted. Only R's thread may call it,
// and only outside a parallel region.
void stop_if_interrupted();
