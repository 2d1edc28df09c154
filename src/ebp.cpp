// ebp.cpp: the Monte Carlo censuses of the EBP, simulated area by area in parallel.
#include "ebp.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "exp_log.h"
#include "failure.h"
#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// Simulated units (census units times replicates) per thread in one parallel region: enough to
// amortise the region's start and its wait for the last area, few enough (about 0.2 s) that an
// interrupt is noticed promptly between regions.
static constexpr double kDrawsPerThread = 4194304;
// Buckets of sort_simulated_area(): two per unit measured faster than one or four.
static constexpr int kBucketsPerUnit = 2;
// Moves of the insertion sort per unit past which std::sort takes over.
static constexpr int kMaxShiftsPerUnit = 8;
static constexpr double kInfinity = std::numeric_limits<double>::infinity();

BackTransform::BackTransform(TransformType type, double shift, double lambda)
    : type_(type), shift_(shift), lambda_(lambda), fast_lo_(-kInfinity), fast_hi_(kInfinity) {
  // The z whose back-transforms stay well inside the ranges of exp_log's exp() (|x| <= 700) and
  // log1p() (1 + lambda z in [e^-690, e^690]); the margins absorb the rounding of the bounds.
  // Where e^-690 is below the ulp of 1, lambda z = expm1(-690) would round to -1, at which
  // 1 + lambda z = 0 is outside log1p()'s range: the low end of lambda z is kept 2^-50 above -1,
  // so that lambda z, rounded, stays above -1 everywhere in the range.
  if (is_exponential()) {
    fast_lo_ = -700;
    fast_hi_ = 700;
  } else if (type_ == TransformType::box_cox) {
    const double log_b = std::min(700 * std::abs(lambda_), 690.0);
    const double lowest = std::max(std::expm1(-log_b), std::ldexp(1.0, -50) - 1);
    const double ends[] = {lowest / lambda_, std::expm1(log_b) / lambda_};
    fast_lo_ = std::min(ends[0], ends[1]);
    fast_hi_ = std::max(ends[0], ends[1]);
  }
}

// The log transformation, and Box-Cox at lambda = 0 (as box_cox() in R).
bool BackTransform::is_exponential() const {
  return type_ == TransformType::log ||
         (type_ == TransformType::box_cox && std::abs(lambda_) < kBoxCoxZero);
}

// The Box-Cox inverse as exp(log1p(lambda z) / lambda): (lambda z + 1)^(1 / lambda) would round
// lambda z + 1 first, a relative error in y of up to an ulp over |lambda|, all the digits as
// lambda nears 0.
// Where lambda z + 1 <= 0 it is the inverse's limit at the edge of the transformation's range: 0
// for lambda > 0 and Inf for lambda < 0 (libm's log1p(-1), a pole, is slow).
double BackTransform::operator()(double z) const {
  if (type_ == TransformType::none) return z;
  if (is_exponential()) return std::exp(z) - shift_;
  const double x = lambda_ * z;
  if (x <= -1) return (lambda_ > 0 ? 0.0 : kInfinity) - shift_;
  return std::exp(std::log1p(x) / lambda_) - shift_;
}

// Functions with vectorised loops. On x86-64 Linux with GCC they are compiled twice, for AVX2
// (four doubles at a time) and for the baseline (two), and the loader picks the one the CPU
// runs. Neither uses FMA, and their sums are of whole numbers, so both give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif

// Both return how many z fall outside [lo, hi], where their values are meaningless (counted in
// a double, which vectorises with the rest of the loop; z is never NaN).
VECTOR_CLONES static double exp_minus(const double* z, double shift, double lo, double hi,
                                      double* y, int n) {
  double outside = 0;
#pragma omp simd reduction(+ : outside)
  for (int j = 0; j < n; ++j) {
    y[j] = exp_log::exp(z[j]) - shift;
    outside += z[j] < lo ? 1.0 : 0.0;
    outside += z[j] > hi ? 1.0 : 0.0;
  }
  return outside;
}

VECTOR_CLONES static double box_cox_inverse_minus(const double* z, double lambda, double shift,
                                                  double lo, double hi, double* y, int n) {
  const double inverse = 1 / lambda;
  double outside = 0;
#pragma omp simd reduction(+ : outside)
  for (int j = 0; j < n; ++j) {
    y[j] = exp_log::exp(exp_log::log1p(lambda * z[j]) * inverse) - shift;
    outside += z[j] < lo ? 1.0 : 0.0;
    outside += z[j] > hi ? 1.0 : 0.0;
  }
  return outside;
}

void BackTransform::apply(const double* z, double* y, int n) const {
  if (type_ == TransformType::none) {
    std::copy(z, z + n, y);
    return;
  }
  const double outside =
      is_exponential() ? exp_minus(z, shift_, fast_lo_, fast_hi_, y, n)
                       : box_cox_inverse_minus(z, lambda_, shift_, fast_lo_, fast_hi_, y, n);
  if (outside == 0) return;
  for (int j = 0; j < n; ++j) {
    if (!(z[j] >= fast_lo_ && z[j] <= fast_hi_)) y[j] = (*this)(z[j]);
  }
}

// Quantile of sorted y by linear interpolation between order statistics, R's default (type 7
// of Hyndman and Fan 1996): y_(h) with h = (n - 1) p, 0-based. At a whole h it is y_(h) itself,
// also next to an infinite neighbour, where the interpolation would take 0 times infinity.
static double sorted_quantile(const std::vector<double>& y, double p) {
  const double h = (y.size() - 1) * p;
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  if (lo + 1 >= y.size() || h == lo) return y[lo];
  return y[lo] + (h - lo) * (y[lo + 1] - y[lo]);
}

void compute_sorted_indicators(const std::vector<double>& y, double line, double* out) {
  const double* v = y.data();
  const int N = static_cast<int>(y.size());
  const double n = N;
  // Each loop is one vectorised pass: the conditions select values and never guard operations.
  // The least value is taken in the pass rather than read from y[0], which a disorder of an ulp
  // could leave above a negative neighbour.
  double total = 0, rank_weighted = 0, poor = 0, shortfall = 0, lowest = v[0];
#pragma omp simd reduction(+ : total, rank_weighted, poor, shortfall) reduction(min : lowest)
  for (int i = 0; i < N; ++i) {
    total += v[i];
    rank_weighted += (i + 1.0) * v[i];
    poor += v[i] < line ? 1.0 : 0.0;
    shortfall += std::max(line - v[i], 0.0);
    lowest = v[i] < lowest ? v[i] : lowest;
  }
  out[0] = total / n;
  const double probs[] = {0.10, 0.25, 0.50, 0.75, 0.90};
  for (int k = 0; k < 5; ++k) out[1 + k] = sorted_quantile(y, probs[k]);
  // The mean, the quantiles and the FGT measures are defined for any values; the poverty gap
  // exceeds 1 where values below 0 fall far enough short of the line.
  out[6] = poor / n;                // FGT0, the head-count ratio
  out[7] = shortfall / line / n;    // FGT1, the poverty gap
  // The Gini coefficient and the quintile share ratio are shares of a total of incomes: defined
  // only for values that are not negative and, for the Gini coefficient, a positive total, for
  // the ratio a positive total up to the 20 % quantile. Elsewhere they are NaN, which the area's
  // average over replicates keeps (the Gini of values below 0 can exceed 1, the ratio can be
  // negative or infinite, and neither then measures inequality).
  constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
  const bool shares = lowest >= 0;
  // Gini coefficient of the sorted values: 2 sum_i i y_(i) / (n sum_i y_i) - (n + 1) / n.
  out[8] = shares && total > 0 ? 2 * rank_weighted / (n * total) - (n + 1) / n : kUndefined;
  // Quintile share ratio: the total above the 80 % quantile over the total up to the 20 % one.
  const double q20 = sorted_quantile(y, 0.20), q80 = sorted_quantile(y, 0.80);
  double top = 0, bottom = 0;
#pragma omp simd reduction(+ : top, bottom)
  for (int i = 0; i < N; ++i) {
    top += v[i] > q80 ? v[i] : 0.0;
    bottom += v[i] <= q20 ? v[i] : 0.0;
  }
  out[9] = shares && bottom > 0 ? top / bottom : kUndefined;
}

void compute_weighted_sorted_indicators(const std::vector<double>& y, const std::vector<double>& w,
                                        double line, double* out) {
  const double* v = y.data();
  const double* weight = w.data();
  const int N = static_cast<int>(y.size());
  // Values below 0 are counted, not found by a minimum: GCC keeps the lanes of a min reduction
  // in memory here, which took a third of the function's time.
  double total = 0, weighted = 0, poor = 0, shortfall = 0, negative = 0;
#pragma omp simd reduction(+ : total, weighted, poor, shortfall, negative)
  for (int i = 0; i < N; ++i) {
    total += weight[i];
    weighted += weight[i] * v[i];
    poor += v[i] < line ? weight[i] : 0.0;
    shortfall += weight[i] * std::max(line - v[i], 0.0);
    negative += v[i] < 0 ? 1.0 : 0.0;
  }
  // One pass over the midpoints P_j = sum_{k<j} w_k + w_j / 2, in order: the sum
  // sum_j w_j y_j P_j of the Gini coefficient, and the p-quantiles, the (P_j, y_j) interpolated at
  // P_0 + p (P_{n-1} - P_0), for the ascending p of q10, q20, q25, q50, q75, q80, q90.
  const double probs[] = {0.10, 0.20, 0.25, 0.50, 0.75, 0.80, 0.90};
  constexpr int kQuantiles = 7;
  const double first = weight[0] / 2, last = total - weight[N - 1] / 2;
  double target[kQuantiles], q[kQuantiles];
  for (int k = 0; k < kQuantiles; ++k) target[k] = first + probs[k] * (last - first);
  double before = 0, spread = 0, previous = first;  // previous: P_{j-1}
  int k = 0;
  for (int j = 0; j < N; ++j) {
    const double at = before + weight[j] / 2;
    spread += weight[j] * v[j] * at;
    before += weight[j];
    // The first unit past a target and the one before it bracket it; a target before P_0 (by
    // rounding) is y_0, and one at P_{j-1} is y_{j-1}, also next to an infinite y_j.
    for (; k < kQuantiles && target[k] < at; ++k) {
      if (j == 0) {
        q[k] = v[0];
        continue;
      }
      const double fraction = (target[k] - previous) / (at - previous);
      q[k] = fraction == 0 ? v[j - 1] : v[j - 1] + fraction * (v[j] - v[j - 1]);
    }
    previous = at;
  }
  for (; k < kQuantiles; ++k) q[k] = v[N - 1];  // at or past P_{n-1}, by rounding
  out[0] = weighted / total;
  out[1] = q[0];
  out[2] = q[2];
  out[3] = q[3];
  out[4] = q[4];
  out[5] = q[6];
  out[6] = poor / total;
  out[7] = shortfall / line / total;
  // Defined where compute_sorted_indicators() defines them, for the same reasons.
  constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
  const bool shares = negative == 0;
  out[8] = shares && weighted > 0 ? 2 * spread / (total * weighted) - 1 : kUndefined;
  const double q20 = q[1], q80 = q[5];
  double top = 0, bottom = 0;
#pragma omp simd reduction(+ : top, bottom)
  for (int i = 0; i < N; ++i) {
    const double share = weight[i] * v[i];
    top += v[i] > q80 ? share : 0.0;
    bottom += v[i] <= q20 ? share : 0.0;
  }
  out[9] = shares && bottom > 0 ? top / bottom : kUndefined;
}

// Whether the n weights w and the n_observed observed_w all equal the first of them. Unequal
// weights usually differ within the first few units, where the scan stops.
static bool have_equal_weights(const double* w, int n, const double* observed_w = nullptr,
                               int n_observed = 0) {
  const double first = n > 0 ? w[0] : n_observed > 0 ? observed_w[0] : 0.0;
  for (int j = 0; j < n; ++j) {
    if (w[j] != first) return false;
  }
  for (int j = 0; j < n_observed; ++j) {
    if (observed_w[j] != first) return false;
  }
  return true;
}

// The indicators of sorted y with the weights w (w[j] that of y[j]). Equal weights drop out of
// every indicator: the unweighted computation gives the same values to the bit (the weighted
// sums would round differently) and is faster.
static void compute_area_indicators(const std::vector<double>& y, const std::vector<double>& w,
                                    double line, double* out) {
  if (have_equal_weights(w.data(), static_cast<int>(w.size()))) {
    compute_sorted_indicators(y, line, out);
  } else {
    compute_weighted_sorted_indicators(y, w, line, out);
  }
}

void simulate_area(const double* eta, int N, const double* observed, int n_observed, double mu_u,
                   double sd_u, double sd_e, NormalStream& stream, AreaScratch& scratch,
                   const double* sd_units) {
  // The area effect's deviate and the units' in one call: a call costs a batch of Threefry
  // blocks, however few of its words are used.
  scratch.normals.resize(N + 1);
  const double* normals = scratch.normals.data();
  stream.draw(scratch.normals.data(), N + 1);
  const double u = mu_u + sd_u * normals[0];
  scratch.z.resize(N + n_observed);
  double* z = scratch.z.data();
  if (sd_units != nullptr) {
#pragma omp simd
    for (int j = 0; j < N; ++j) z[j] = eta[j] + u + sd_units[j] * normals[j + 1];
  } else {
#pragma omp simd
    for (int j = 0; j < N; ++j) z[j] = eta[j] + u + sd_e * normals[j + 1];
  }
  std::copy(observed, observed + n_observed, scratch.z.begin() + N);
}

// Inlined into each caller, so that the vectorised loops of sort_by_buckets() are compiled for
// the caller's clone (AVX2 or the baseline).
#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

// The sort key of a simulated value, alone or with its population weight.
static inline double sort_key(double z) { return z; }
static inline double sort_key(const WeightedValue& value) { return value.z; }

// A counting sort into kBucketsPerUnit * N buckets of equal width, where the simulated z of an
// area are close to normal, so that a bucket receives a few units: O(N) expected work instead of
// std::sort's O(N log N), which took half of the Monte Carlo time. An insertion sort then orders
// each bucket. When the buckets are crowded (an outlying linear predictor stretches the range),
// insertion would cost more than std::sort, which takes over after kMaxShiftsPerUnit * N moves.
// The elements are the values (T = double) or the values with their weights (WeightedValue), in
// `z`, with the buffers `sorted`, `bucket` and `end`.
template <class T>
static ALWAYS_INLINE void sort_by_buckets(std::vector<T>& z, std::vector<T>& sorted,
                                          std::vector<int>& bucket, std::vector<int>& end) {
  const int N = static_cast<int>(z.size());
  double lo = sort_key(z[0]), hi = sort_key(z[0]);
#pragma omp simd reduction(min : lo) reduction(max : hi)
  for (int j = 0; j < N; ++j) {
    lo = sort_key(z[j]) < lo ? sort_key(z[j]) : lo;
    hi = sort_key(z[j]) > hi ? sort_key(z[j]) : hi;
  }
  if (!(hi > lo)) return;  // one unit, or all equal
  const int buckets = kBucketsPerUnit * N;
  const double scale = buckets / (hi - lo);
  const auto less = [](const T& a, const T& b) { return sort_key(a) < sort_key(b); };
  if (!(scale > 0 && scale < kInfinity)) {  // a range too narrow to divide, or infinite
    std::sort(z.begin(), z.end(), less);
    return;
  }
  bucket.resize(N);
#pragma omp simd
  for (int j = 0; j < N; ++j) {
    bucket[j] = std::min(buckets - 1, static_cast<int>((sort_key(z[j]) - lo) * scale));
  }
  end.resize(buckets);
  std::fill(end.begin(), end.end(), 0);
  for (int b : bucket) ++end[b];
  for (int b = 1; b < buckets; ++b) end[b] += end[b - 1];
  sorted.resize(N);
  for (int j = N - 1; j >= 0; --j) sorted[--end[bucket[j]]] = z[j];
  z.swap(sorted);
  long moves = 0;
  for (int i = 1; i < N; ++i) {
    const T value = z[i];
    int k = i;
    for (; k > 0 && sort_key(z[k - 1]) > sort_key(value); --k) z[k] = z[k - 1];
    z[k] = value;
    moves += i - k;
    if (moves > kMaxShiftsPerUnit * static_cast<long>(N)) {
      std::sort(z.begin(), z.end(), less);
      return;
    }
  }
}

VECTOR_CLONES void sort_simulated_area(AreaScratch& scratch) {
  sort_by_buckets(scratch.z, scratch.sorted, scratch.bucket, scratch.bucket_end);
}

// The values travel with their weights as pairs: sorting indices instead would leave the values'
// reads scattered over the area.
VECTOR_CLONES void sort_weighted_area(const double* weights, int N, const double* observed_weights,
                                      int n_observed, AreaScratch& scratch) {
  const int total = N + n_observed;
  std::vector<WeightedValue>& pairs = scratch.pairs;
  pairs.resize(total);
  double* z = scratch.z.data();
  for (int j = 0; j < N; ++j) pairs[j] = {z[j], weights[j]};
  for (int j = N; j < total; ++j) pairs[j] = {z[j], observed_weights[j - N]};
  sort_by_buckets(pairs, scratch.sorted_pairs, scratch.bucket, scratch.bucket_end);
  scratch.w.resize(total);
  double* w = scratch.w.data();
  for (int j = 0; j < total; ++j) {
    z[j] = pairs[j].z;
    w[j] = pairs[j].w;
  }
}

// The simulation's parameters must be finite, the spreads not negative: a NaN would make the
// sort's bucket of a unit undefined.
static void check_simulation_inputs(const arma::vec& eta, const arma::vec& observed,
                                    const arma::vec& mu_u, const arma::vec& sd_u, double sd_e) {
  if (!eta.is_finite() || !observed.is_finite() || !mu_u.is_finite() || !sd_u.is_finite() || !std::isfinite(sd_e) ||
      arma::any(sd_u < 0) || sd_e < 0) {
    fail("The linear predictors, the observed responses, the area effects and the spreads "
               "must be finite, and the spreads not negative.");
  }
}

// Per-unit spreads, when given, need one finite value >= 0 for each of the n units.
static void check_unit_spreads(const arma::vec* sd_units, arma::uword n) {
  if (sd_units == nullptr) return;
  if (sd_units->n_elem != n) fail("The unit spreads need one value per unit.");
  if (!sd_units->is_finite() || arma::any(*sd_units < 0)) {
    fail("The unit spreads must be finite and not negative.");
  }
}

static BackTransform make_back_transform(int type, double shift, double lambda) {
  if (type < 0 || type > 2) fail("Unknown transformation code.");
  return BackTransform(static_cast<TransformType>(type), shift, lambda);
}

// Offsets `start` (m + 1 of them) of m consecutive runs of a vector of `length` elements: they
// begin at 0, never decrease and end at `length`.
static bool are_offsets(const arma::Col<int>& start, arma::uword length) {
  if (start.n_elem < 1 || start[0] != 0) return false;
  for (arma::uword a = 1; a < start.n_elem; ++a) {
    if (start[a] < start[a - 1]) return false;
  }
  return static_cast<arma::uword>(start[start.n_elem - 1]) == length;
}

// The layouts `start` of the simulated and `observed_start` of the observed units must fit eta
// and observed, with one area effect per area and at least one unit in every area; then the
// simulation's inputs must be valid.
static void check_census_inputs(const arma::vec& eta, const arma::Col<int>& start,
                                const arma::vec& observed, const arma::Col<int>& observed_start,
                                const arma::vec& mu_u, const arma::vec& sd_u, double sd_e,
                                const arma::vec& seed, int L) {
  const int m = static_cast<int>(start.n_elem) - 1;
  if (m < 0 || observed_start.n_elem != start.n_elem ||
      mu_u.n_elem != static_cast<arma::uword>(m) || sd_u.n_elem != static_cast<arma::uword>(m) ||
      seed.n_elem != 2 || L < 1) {
    fail("Inconsistent sizes of the census, the area effects or the seed.");
  }
  if (!are_offsets(start, eta.n_elem) || !are_offsets(observed_start, observed.n_elem)) {
    fail("The offsets of the areas must run from 0 to the number of units, never "
               "decreasing.");
  }
  for (int a = 0; a < m; ++a) {
    if (start[a] == start[a + 1] && observed_start[a] == observed_start[a + 1]) {
      fail("Every area of the census must have at least one unit.");
    }
  }
  check_simulation_inputs(eta, observed, mu_u, sd_u, sd_e);
}

// Population weights must be positive and finite, one per unit of the census (`units`) and one per
// observed unit (`observed_units`).
static void check_population_weights(const arma::vec& weights, arma::uword units,
                                     const arma::vec& observed_weights,
                                     arma::uword observed_units) {
  if (weights.n_elem != units || observed_weights.n_elem != observed_units) {
    fail("The population weights must have one value per unit.");
  }
  if (!weights.is_finite() || !observed_weights.is_finite() || arma::any(weights <= 0) ||
      arma::any(observed_weights <= 0)) {
    fail("The population weights must be positive and finite.");
  }
}

arma::mat ebp_point_cpp(const arma::vec& eta, const arma::Col<int>& start,
                        const arma::vec& observed, const arma::Col<int>& observed_start,
                        const arma::vec& mu_u, const arma::vec& sd_u, double sd_e, int type,
                        double shift, double lambda, double line, int L, const arma::vec& seed,
                        int first_area, int ncores, const arma::vec& weights,
                        const arma::vec& observed_weights, const arma::vec* sd_units) {
  check_census_inputs(eta, start, observed, observed_start, mu_u, sd_u, sd_e, seed, L);
  check_unit_spreads(sd_units, eta.n_elem);
  if (first_area < 0) fail("Inconsistent sizes of the census, the area effects or the seed.");
  const bool weighted = !weights.is_empty();
  if (weighted) check_population_weights(weights, eta.n_elem, observed_weights, observed.n_elem);
  if (!weighted && !observed_weights.is_empty()) {
    fail("Weights of the observed units need weights of the simulated ones.");
  }
  const int m = static_cast<int>(start.n_elem) - 1;
  const BackTransform back = make_back_transform(type, shift, lambda);
  const auto units = [&](int a) { return start[a + 1] - start[a]; };
  const auto observed_units = [&](int a) { return observed_start[a + 1] - observed_start[a]; };
  // The areas whose weights differ, found once: equal weights drop out of every indicator, which
  // compute_sorted_indicators() then gives to the bit (as compute_area_indicators() does), after
  // the plain sort.
  std::vector<char> weighted_area(m, 0);
  for (int a = 0; weighted && a < m; ++a) {
    weighted_area[a] = !have_equal_weights(weights.memptr() + start[a], units(a),
                                           observed_weights.memptr() + observed_start[a],
                                           observed_units(a));
  }
  // Each area's running sums of the indicators: an area's replicates may span several parallel
  // regions, but run in order on one thread at a time, so the result is that of one pass over
  // them whatever the regions are.
  const uint64_t key = combine_seed(seed[0], seed[1]);
  std::vector<int> next(m, 0);  // the area's next replicate
  arma::mat sums(m, kIndicatorCount, arma::fill::zeros);
  const int nthreads = count_threads(ncores);
  const double draws_per_region = kDrawsPerThread * nthreads;
  std::vector<std::exception_ptr> failures(m);
  // Replicates of area a in one region: about kDrawsPerThread draws, so that a large L or a large
  // area still lets an interrupt through between regions.
  const auto block = [&](int a) {
    return std::min(L - next[a],
                    std::max(1, static_cast<int>(kDrawsPerThread / (units(a) + observed_units(a)))));
  };

  for (int done = 0; done < m;) {
    int end = done;
    for (double draws = 0; end < m && draws < draws_per_region; ++end) {
      draws += static_cast<double>(units(end) + observed_units(end)) * block(end);
    }
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
    for (int a = done; a < end; ++a) {
      if (next[a] == L) continue;
      try {
        AreaScratch scratch;
        double values[kIndicatorCount], area_sums[kIndicatorCount];
        for (int k = 0; k < kIndicatorCount; ++k) area_sums[k] = sums(a, k);
        const int N = units(a), n_observed = observed_units(a), last = next[a] + block(a);
        for (int l = next[a]; l < last; ++l) {
          NormalStream stream(key, first_area + a, l);
          simulate_area(eta.memptr() + start[a], N, observed.memptr() + observed_start[a],
                        n_observed, mu_u[a], sd_u[a], sd_e, stream, scratch,
                        sd_units != nullptr ? sd_units->memptr() + start[a] : nullptr);
          // The back-transformation is increasing, so sorting z sorts y.
          if (weighted_area[a]) {
            sort_weighted_area(weights.memptr() + start[a], N,
                               observed_weights.memptr() + observed_start[a], n_observed, scratch);
          } else {
            sort_simulated_area(scratch);
          }
          scratch.y.resize(N + n_observed);
          back.apply(scratch.z.data(), scratch.y.data(), N + n_observed);
          if (weighted_area[a]) {
            compute_weighted_sorted_indicators(scratch.y, scratch.w, line, values);
          } else {
            compute_sorted_indicators(scratch.y, line, values);
          }
          for (int k = 0; k < kIndicatorCount; ++k) area_sums[k] += values[k];
        }
        for (int k = 0; k < kIndicatorCount; ++k) sums(a, k) = area_sums[k];
        next[a] = last;
      } catch (...) {
        failures[a] = std::current_exception();
      }
    }
    for (int a = done; a < end; ++a) {
      if (failures[a]) std::rethrow_exception(failures[a]);
    }
    stop_if_interrupted();
    while (done < m && next[done] == L) ++done;
  }
  return sums / L;
}

arma::mat ebp_draw_area_cpp(const arma::vec& eta, const arma::vec& observed, double mu_u,
                            double sd_u, double sd_e, int type, double shift, double lambda, int L,
                            const arma::vec& seed, int area_index, const arma::vec* sd_units) {
  if (eta.n_elem + observed.n_elem < 1 || seed.n_elem != 2 || L < 1 || area_index < 0) {
    fail("Inconsistent sizes of the area, the replicates or the seed.");
  }
  check_simulation_inputs(eta, observed, arma::vec{mu_u}, arma::vec{sd_u}, sd_e);
  check_unit_spreads(sd_units, eta.n_elem);
  const BackTransform back = make_back_transform(type, shift, lambda);
  const uint64_t key = combine_seed(seed[0], seed[1]);
  const int N = static_cast<int>(eta.n_elem), n_observed = static_cast<int>(observed.n_elem);
  arma::mat draws(N + n_observed, L);
  AreaScratch scratch;
  for (int l = 0; l < L; ++l) {
    NormalStream stream(key, area_index, l);
    simulate_area(eta.memptr(), N, observed.memptr(), n_observed, mu_u, sd_u, sd_e, stream,
                  scratch, sd_units != nullptr ? sd_units->memptr() : nullptr);
    back.apply(scratch.z.data(), draws.colptr(l), N + n_observed);
  }
  return draws;
}

double ebp_steps_cpp(const arma::vec& eta, const arma::Col<int>& start, const arma::vec& mu_u,
                     const arma::vec& sd_u, double sd_e, int type, double shift, double lambda,
                     double line, int L, const arma::vec& seed, int steps) {
  const arma::Col<int> none(start.n_elem, arma::fill::zeros);  // no observed units
  check_census_inputs(eta, start, arma::vec(), none, mu_u, sd_u, sd_e, seed, L);
  const BackTransform back = make_back_transform(type, shift, lambda);
  const uint64_t key = combine_seed(seed[0], seed[1]);
  AreaScratch scratch;
  double values[kIndicatorCount], check_sum = 0;
  for (arma::uword a = 0; a + 1 < start.n_elem; ++a) {
    const int N = start[a + 1] - start[a];
    for (int l = 0; l < L; ++l) {
      NormalStream stream(key, a, l);
      simulate_area(eta.memptr() + start[a], N, nullptr, 0, mu_u[a], sd_u[a], sd_e, stream,
                    scratch);
      if (steps >= 2) sort_simulated_area(scratch);
      scratch.y.resize(N);
      if (steps >= 3) back.apply(scratch.z.data(), scratch.y.data(), N);
      if (steps >= 4) compute_sorted_indicators(scratch.y, line, values);
      check_sum += scratch.z[N - 1] + (steps >= 3 ? scratch.y[0] : 0) + (steps >= 4 ? values[0] : 0);
    }
  }
  return check_sum;
}

arma::vec indicators_cpp(const arma::vec& y, double line) {
  if (y.n_elem < 1) fail("An area needs at least one value.");
  std::vector<double> values(y.begin(), y.end());
  std::sort(values.begin(), values.end());
  arma::vec out(kIndicatorCount);
  compute_sorted_indicators(values, line, out.memptr());
  return out;
}

arma::vec weighted_indicators_cpp(const arma::vec& y, const arma::vec& w, double line) {
  if (y.n_elem < 1) fail("An area needs at least one value.");
  check_population_weights(w, y.n_elem, arma::vec(), 0);
  std::vector<WeightedValue> pairs(y.n_elem);
  for (arma::uword j = 0; j < y.n_elem; ++j) pairs[j] = {y[j], w[j]};
  std::sort(pairs.begin(), pairs.end(),
            [](const WeightedValue& a, const WeightedValue& b) { return a.z < b.z; });
  std::vector<double> values(y.n_elem), weights(y.n_elem);
  for (arma::uword j = 0; j < y.n_elem; ++j) {
    values[j] = pairs[j].z;
    weights[j] = pairs[j].w;
  }
  arma::vec out(kIndicatorCount);
  compute_area_indicators(values, weights, line, out.memptr());
  return out;
}

arma::mat sorted_indicators_by_area(const arma::vec& y, const arma::Col<int>& start, double line,
                                    const arma::vec& w) {
  if (!are_offsets(start, y.n_elem)) {
    fail("The offsets of the areas must run from 0 to the number of units, never decreasing.");
  }
  const bool weighted = !w.is_empty();
  if (weighted) check_population_weights(w, y.n_elem, arma::vec(), 0);
  const arma::uword m = start.n_elem - 1;
  arma::mat out(kIndicatorCount, m);  // one column per area, transposed at the end
  out.fill(std::numeric_limits<double>::quiet_NaN());
  std::vector<double> values, weights;
  for (arma::uword a = 0; a < m; ++a) {
    if (start[a + 1] == start[a]) continue;
    values.assign(y.begin() + start[a], y.begin() + start[a + 1]);
    if (weighted) {
      weights.assign(w.begin() + start[a], w.begin() + start[a + 1]);
      compute_area_indicators(values, weights, line, out.colptr(a));
    } else {
      compute_sorted_indicators(values, line, out.colptr(a));
    }
  }
  return out.t();
}
