// threads.cpp: thread counts and the interrupt check of the parallel drivers.
#include "threads.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

int count_threads(int ncores) {
  int limit = 1;
#ifdef _OPENMP
  limit = std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
#endif
  return std::max(1, std::min(ncores, limit));
}

static void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt() jumps on an interrupt; R_ToplevelExec() turns that jump into FALSE, and
// the interrupt leaves through the C++ stack, releasing everything on the way, to be raised again
// as R's own interrupt by the entry routine.
void stop_if_interrupted() {
  if (!R_ToplevelExec(check_user_interrupt, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}
