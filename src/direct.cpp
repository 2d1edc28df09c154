// direct.cpp: the resampling bootstrap of the direct indicators as a task of the replicate
// engine.
#include "direct.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ebp.h"
#include "failure.h"

// The columns of the spread indicators among ebp.h's kIndicatorCount standard ones.
static constexpr int kSpreadColumns[kSpreadIndicatorCount] = {1, 2, 3, 4, 5, 8, 9};

arma::uvec resample_within_areas(const arma::Col<int>& start, NormalStream& stream) {
  const arma::uword m = start.n_elem - 1;
  arma::uvec drawn(start[m]);
  std::vector<int> times;
  arma::uword next = 0;
  for (arma::uword a = 0; a < m; ++a) {
    const int n_a = start[a + 1] - start[a];
    times.assign(n_a, 0);
    for (int r = 0; r < n_a; ++r) {
      // U < 1, so floor(U n_a) < n_a but for a rounding up, which the bound catches.
      const int j = std::min(n_a - 1, static_cast<int>(stream.uniform() * n_a));
      ++times[j];
    }
    // Counting the draws replaces a sort: the units in index order are sorted within the area.
    for (int j = 0; j < n_a; ++j) {
      for (int t = 0; t < times[j]; ++t) drawn[next++] = start[a] + j;
    }
  }
  return drawn;
}

namespace {

class DirectBootstrap : public ReplicateTask {
 public:
  DirectBootstrap(const arma::vec& y, const arma::Col<int>& start, const arma::vec& w,
                  const arma::mat& shift)
      : y_(y), start_(start), w_(w), shift_(shift) {}

  int width() const override { return 2 * static_cast<int>(shift_.n_elem); }

  bool run(int, NormalStream& stream, double* out) const override {
    const arma::uvec drawn = resample_within_areas(start_, stream);
    const arma::mat values = sorted_indicators_by_area(
        y_.elem(drawn), start_, 1.0, w_.is_empty() ? arma::vec() : arma::vec(w_.elem(drawn)));
    const arma::uword m = shift_.n_rows, cells = shift_.n_elem;
    for (int c = 0; c < kSpreadIndicatorCount; ++c) {
      for (arma::uword a = 0; a < m; ++a) {
        const arma::uword cell = c * m + a;
        const double d = values(a, kSpreadColumns[c]) - shift_[cell];
        out[cell] = d;
        out[cells + cell] = d * d;
      }
    }
    return true;
  }

 private:
  const arma::vec& y_;
  const arma::Col<int>& start_;
  const arma::vec& w_;
  const arma::mat& shift_;
};

}  // namespace

ReplicateTotals bootstrap_direct_indicators(const arma::vec& y, const arma::Col<int>& start,
                                            const arma::vec& w, const arma::mat& shift,
                                            uint64_t seed, int first, int count, int ncores) {
  // The offsets and weights are checked once here, as every replicate's indicators would.
  if (start.n_elem < 1) fail("The offsets of the areas must run from 0 to the number of units.");
  sorted_indicators_by_area(y, start, 1.0, w);
  if (shift.n_rows != start.n_elem - 1 || shift.n_cols != kSpreadIndicatorCount ||
      !shift.is_finite()) {
    fail("The centres of the bootstrap need one finite value per area and spread indicator.");
  }
  const DirectBootstrap task(y, start, w, shift);
  return run_replicates(task, seed, first, count, ncores);
}
