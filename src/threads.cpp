// threads.cpp: thread counts and the interrupt check of the parallel drivers.
#include "threads.h"

#include <algorithm>

#include "failure.h"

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

static InterruptCheck installed_check = nullptr;

void set_interrupt_check(InterruptCheck check) { installed_check = check; }

void stop_if_interrupted() {
  if (installed_check != nullptr && installed_check()) throw Interrupted();
}
