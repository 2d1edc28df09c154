// replicate.h: the one replicate engine of the bootstraps: replicate b draws everything from its
// own counter-based stream, refits and writes its values; the engine runs a range of replicates
// on threads and sums their values in blocks fixed by the replicate indices.
//
// Streams. Replicate b of a call seeded `seed` reads the NormalStream (seed, area 0, replicate
// b, domain kReplicateDomain) of rng.h: its normal deviates (draw()) and uniforms (uniform()) in
// the order the task asks for them. Key word 1 (the domain) keeps these streams apart from the
// EBP's (area, replicate) streams of the same seed, which have domain 0.
//
// Totals. Replicates are grouped in blocks of kReplicateBlock consecutive indices, block j
// holding replicates kReplicateBlock j, ..., kReplicateBlock (j + 1) - 1. The engine returns, per
// block, the sum of the successful replicates' values, added in replicate order, and their
// count. A block's sum then depends on the replicate indices alone, not on the threads, the
// batches or the process that ran it, so ranges of whole blocks run anywhere (threads here,
// future workers in R/replicate.R) add up, block by block in block order, to the same bits.
//
// Values. A bootstrap that needs each replicate's values apart (the EBP's, whose census walk
// reads every replicate's refit) asks run_replicate_values() instead: the same replicates on the
// same streams, their values kept column by column in replicate order, failures flagged.
#pragma once
#include <cstdint>

#include "arma.h"
#include "rng.h"

// Replicates per block of the totals; a range of replicates starts at a multiple of it.
constexpr int kReplicateBlock = 32;

// One bootstrap: what a replicate computes. run() is called concurrently from several threads,
// each with its own stream, so it must read shared data only and touch no R API.
class ReplicateTask {
 public:
  virtual ~ReplicateTask() = default;
  // The number of values a replicate writes.
  virtual int width() const = 0;
  // Replicate `replicate`: draws from `stream` (that replicate's, see above), writes width()
  // values into out[0..width()-1] and returns true, or returns false when it fails (a refit that
  // does not converge) and is counted out. A throw stops the whole run.
  virtual bool run(int replicate, NormalStream& stream, double* out) const = 0;
};

// The stream of replicate `replicate` under `seed`.
NormalStream replicate_stream(uint64_t seed, int replicate);

// The block totals of a range of replicates.
struct ReplicateTotals {
  arma::mat sums;       // width x blocks: sums of the successful replicates' values, by block
  arma::Col<int> used;  // blocks: the number of successful replicates of each block
};

// Runs replicates first, ..., first + count - 1 of `task` under `seed` on up to `ncores` threads
// (threads.h), in batches, and returns the totals of the ceil(count / kReplicateBlock) blocks of
// the range. The result does not depend on ncores. An exception of a replicate is re-raised, the
// first in replicate order, on the calling thread after its batch; the user's interrupt is
// checked between batches (Interrupted). Throws Failure when first is negative or not a multiple
// of kReplicateBlock, or count is negative. Only the calling thread of a call may call it.
ReplicateTotals run_replicates(const ReplicateTask& task, uint64_t seed, int first, int count,
                               int ncores);

// The values of a range of replicates, one column each.
struct ReplicateValues {
  arma::mat values;   // width x count: column k is replicate first + k's values (NaN if it failed)
  arma::Col<int> ok;  // count: 1 for a replicate that succeeded, 0 for one counted out
};

// Runs replicates first, ..., first + count - 1 of `task` under `seed` as run_replicates() does,
// with its streams, threads, failures and interrupts, and keeps every replicate's values. The
// result does not depend on ncores; any range gives the columns of those replicates in a whole
// run. Throws Failure when first or count is negative.
ReplicateValues run_replicate_values(const ReplicateTask& task, uint64_t seed, int first,
                                     int count, int ncores);
