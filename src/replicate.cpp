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

// Runs replicates first, ..., first + count - 1 in batches on up to `ncores` threads and hands
// each one's outcome to keep(k, ok, values) on the calling thread, k = 0, ..., count - 1 in
// order, whatever the threads did. The first exception of a batch, in replicate order, is
// re-raised after its region; the user's interrupt is checked between batches.
template <typename Keep>
static void run_batches(const ReplicateTask& task, uint64_t seed, int first, int count,
                        int ncores, Keep keep) {
  const int width = task.width();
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
    for (int k = 0; k < size; ++k) keep(done + k, ok[k] != 0, values.colptr(k));
    done += size;
    stop_if_interrupted();
  }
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
  // In replicate order: each block's sum depends on its replicates alone.
  run_batches(task, seed, first, count, ncores, [&](int k, bool ok, const double* values) {
    if (!ok) return;
    const int block = k / kReplicateBlock;
    totals.sums.col(block) += arma::vec(values, width);
    ++totals.used[block];
  });
  return totals;
}

ReplicateValues run_replicate_values(const ReplicateTask& task, uint64_t seed, int first,
                                     int count, int ncores) {
  if (first < 0 || count < 0) fail("A range of replicates must not be negative.");
  const int width = task.width();
  ReplicateValues out{arma::mat(width, count), arma::Col<int>(count, arma::fill::zeros)};
  run_batches(task, seed, first, count, ncores, [&](int k, bool ok, const double* values) {
    out.ok[k] = ok;
    if (ok) {
      std::copy(values, values + width, out.values.colptr(k));
    } else {
      out.values.col(k).fill(arma::datum::nan);
    }
  });
  return out;
}
