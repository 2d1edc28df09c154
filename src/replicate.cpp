// replicate.cpp: the replicate engine: batches of replicates on OpenMP threads, their failures
// carried back to the calling thread, and the block totals summed in replicate order.
#include "replicate.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "failure.h"
#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// Replicates per thread and batch: an interrupt waits at most for this many replicates.
static constexpr int kReplicatesPerThread = 32;

NormalStream replicate_stream(uint64_t seed, int replicate) {
  return NormalStream(seed, 0, static_cast<uint64_t>(replicate), kReplicateDomain);
}

ReplicateTotals run_replicates(const ReplicateTask& task, uint64_t seed, int first, int count,
                               int ncores) {
  if (first < 0 || first % kReplicateBlock != 0 || count < 0) {
    fail("A range of replicates must start at a multiple of the block size and not be negative.");
  }
  const int width = task.width();
  const int blocks = (count + kReplicateBlock - 1) / kReplicateBlock;
  ReplicateTotals totals{arma::mat(width, blocks, arma::fill::zeros),
                         arma::Col<int>(blocks, arma::fill::zeros)};
  const int nthreads = count_threads(ncores);
  const int batch = std::max(1, std::min(count, kReplicatesPerThread * nthreads));
  arma::mat values(width, batch);
  std::vector<char> ok(batch);
  std::vector<std::exception_ptr> failures(batch);
  for (int done = 0; done < count;) {
    const int size = std::min(batch, count - done);
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
    for (int k = 0; k < size; ++k) {
      // No exception may leave a worker thread: it is kept and raised after the region.
      try {
        const int replicate = first + done + k;
        NormalStream stream = replicate_stream(seed, replicate);
        ok[k] = task.run(replicate, stream, values.colptr(k));
      } catch (...) {
        ok[k] = 0;
        failures[k] = std::current_exception();
      }
    }
    for (int k = 0; k < size; ++k) {
      if (failures[k]) std::rethrow_exception(failures[k]);
    }
    // In replicate order, whatever the threads did: each block's sum depends on its replicates.
    for (int k = 0; k < size; ++k) {
      if (!ok[k]) continue;
      const int block = (done + k) / kReplicateBlock;
      totals.sums.col(block) += values.col(k);
      ++totals.used[block];
    }
    done += size;
    stop_if_interrupted();
  }
  return totals;
}
