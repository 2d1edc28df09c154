// ebp.h: Monte Carlo empirical best predictors (Molina and Rao 2010) of area indicators under the
// nested-error model of a transformed response.
//
// The census is given by the linear predictors eta_j = x_j' beta of its units, grouped by area:
// area a (0-based, in census order) holds units start[a], ..., start[a + 1] - 1. In every
// replicate, each unit's transformed response is eta_j + u_a + e_j with u_a ~ N(mu_u[a],
// sd_u[a]^2), drawn once per area and replicate, and e_j ~ N(0, sd_e^2) (N(0, sd_j^2) with the
// per-unit spreads sd_units of heteroscedastic errors); it is then transformed back and the
// area's indicators are computed.
#pragma once
#include <vector>

#include "arma.h"
#include "rng.h"
#include "transform.h"

// The inverse of the response transformation: z itself; exp(z) - shift; or the Box-Cox inverse
// (lambda z + 1)^(1 / lambda) - shift = exp(log1p(lambda z) / lambda) - shift, with lambda z + 1
// clipped at 0 outside the transformation's range (Box and Cox 1964), continuous through
// lambda = 0, where it is exp(z) - shift. Within a few ulp of y + shift, times |log(y + shift)|
// (the magnification of a rounding of the exponent).
class BackTransform {
 public:
  BackTransform(TransformType type, double shift, double lambda);
  // One value, by libm.
  double operator()(double z) const;
  // y[j] = the inverse of z[j] for j < n, by the vectorised exp() and log1p() of exp_log.h where z
  // is in [fast_lo_, fast_hi_] and by operator() elsewhere; within a few ulp of operator().
  void apply(const double* z, double* y, int n) const;

 private:
  bool is_exponential() const;
  TransformType type_;
  double shift_, lambda_;
  double fast_lo_, fast_hi_;
};

// The standard indicators, in this order: mean, quantiles 10, 25, 50, 75, 90 %, FGT0 and FGT1
// (Foster, Greer and Thorbecke 1984) at the poverty line, Gini coefficient, quintile share ratio.
constexpr int kIndicatorCount = 10;

// Computes the standard indicators of y (at least one value, sorted ascending) at the poverty
// line `line` > 0 into out[0..kIndicatorCount-1]. The Gini coefficient and the quintile share
// ratio are NaN where they are undefined: when a value is negative, or when the total (for the
// ratio, the total up to the 20 % quantile) is not positive. A disorder of a few ulp between
// neighbours, as the back-transformation of sorted values in floating point may leave, moves no
// indicator by more than that. Never throws; safe on any thread.
void compute_sorted_indicators(const std::vector<double>& y, double line, double* out);

// The standard indicators of y (sorted ascending) whose values carry population weights w > 0
// (w[j] that of y[j]; a household's size, say, for indicators of persons from household values)
// into out[0..kIndicatorCount-1], NaN where compute_sorted_indicators() has them NaN. With
// W = sum_j w_j, the unit j sits at the midpoint P_j = sum_{k<j} w_k + w_j / 2 of its share of W:
// - mean sum_j w_j y_j / W; FGT_a sum_j w_j 1(y_j < z) ((z - y_j) / z)^a / W (Foster, Greer and
//   Thorbecke 1984, with weights);
// - the p-quantile interpolates linearly between the (P_j, y_j) at P_0 + p (P_{n-1} - P_0);
// - Gini 2 sum_j w_j y_j P_j / (W sum_j w_j y_j) - 1, which is sum_jk w_j w_k |y_j - y_k| over
//   2 W sum_j w_j y_j: the weighted mean difference over twice the weighted mean (Lerman and
//   Yitzhaki 1989), EU-SILC's weighted Gini (Alfons and Templ 2013);
// - quintile share ratio: the weighted total above the 80 % quantile over that up to the 20 % one.
// Every one is free of the scale of w. Equal weights make each the unweighted definition (the
// quantile of type 7), up to rounding: the callers below check for them once per area and then
// call compute_sorted_indicators(), which gives those values to the bit, faster. Whole-number
// weights make the mean, the FGT measures and the Gini those of the values repeated w_j times.
// Never throws; safe on any thread.
void compute_weighted_sorted_indicators(const std::vector<double>& y, const std::vector<double>& w,
                                        double line, double* out);

// A simulated value and its population weight, which the sort of a weighted area moves together.
struct WeightedValue {
  double z, w;
};

// The working vectors of one thread's simulated areas, reused from area to area so that a thread
// holds O(size of the largest area) memory: the normal deviates of simulate_area(), the
// transformed responses z, their back-transforms y, and the buffers of sort_simulated_area().
struct AreaScratch {
  std::vector<double> normals, z, y, sorted;
  std::vector<int> bucket, bucket_end;
  // Population weights only: the weights of the sorted z, and the pairs that sort_weighted_area()
  // sorts.
  std::vector<double> w;
  std::vector<WeightedValue> pairs, sorted_pairs;
};

// One simulated area: the transformed responses z of its N simulated units with linear
// predictors eta[0..N-1], area effect N(mu_u, sd_u^2) and errors N(0, sd_e^2), drawn from
// `stream` (the area effect first), followed by the n_observed responses `observed` of its units
// that are sample units (the full EB of a census that contains the sample), into scratch.z. With
// `sd_units` (N entries), unit j's error has sd sd_units[j] in place of sd_e, from the same
// deviate. Safe on any thread with its own stream and scratch.
void simulate_area(const double* eta, int N, const double* observed, int n_observed, double mu_u,
                   double sd_u, double sd_e, NormalStream& stream, AreaScratch& scratch,
                   const double* sd_units = nullptr);

// Sorts scratch.z ascending; the result is the same as std::sort's. Never throws; safe on any
// thread with its own scratch.
void sort_simulated_area(AreaScratch& scratch);

// Sorts scratch.z ascending as sort_simulated_area() does, with the population weights of its
// values: `weights` those of its first N values (the simulated units), `observed_weights` those
// of the n_observed after them, such that scratch.z.size() == N + n_observed. On return
// scratch.w[j] is the weight of scratch.z[j]. Never throws; safe on any thread with its own
// scratch.
void sort_weighted_area(const double* weights, int N, const double* observed_weights,
                        int n_observed, AreaScratch& scratch);

// EBPs of the standard indicators of the areas first_area, ..., first_area + m - 1 (m =
// start.n_elem - 1): each the average over L replicates. Area a simulates the units of eta
// from start[a] to start[a + 1] - 1 and keeps the observed transformed responses `observed`
// from observed_start[a] to observed_start[a + 1] - 1 (none without a link of the census to the
// sample); it needs at least one of either. With population `weights` (one per unit of eta,
// positive and finite) and `observed_weights` (one per observed response), the indicators are
// compute_weighted_sorted_indicators()'s; empty `weights` (the default) leave them unweighted
// and need empty `observed_weights`. Seeded by two whole numbers below 2^32;
// the result depends on them and on first_area only, not on `ncores`. Returns an m x
// kIndicatorCount matrix. `sd_units`, when given, holds the error spread of every unit of eta
// (heteroscedastic errors), in place of sd_e. Throws Failure on inconsistent sizes and Interrupted when the
// user interrupts (checked between parallel regions of about 0.2 s per thread).
arma::mat ebp_point_cpp(const arma::vec& eta, const arma::Col<int>& start,
                        const arma::vec& observed, const arma::Col<int>& observed_start,
                        const arma::vec& mu_u,
                        const arma::vec& sd_u, double sd_e, int type, double shift, double lambda,
                        double line, int L, const arma::vec& seed, int first_area, int ncores,
                        const arma::vec& weights = arma::vec(),
                        const arma::vec& observed_weights = arma::vec(),
                        const arma::vec* sd_units = nullptr);

// The L simulated back-transformed responses of one area with census index `area_index`, drawn
// from the same streams as ebp_point_cpp(), followed by its back-transformed `observed` ones: an
// (N + n_observed) x L matrix, one replicate per column.
arma::mat ebp_draw_area_cpp(const arma::vec& eta, const arma::vec& observed, double mu_u, double sd_u, double sd_e, int type,
                            double shift, double lambda, int L, const arma::vec& seed,
                            int area_index, const arma::vec* sd_units = nullptr);

// For benchmarks: the work of ebp_point_cpp() on one thread from first_area = 0, up to step
// `steps` of each replicate: 1 draws the area, 2 also sorts it, 3 also transforms it back and 4
// also computes the indicators, as ebp_point_cpp() does. Returns a sum of values of each step,
// which the caller may ignore.
double ebp_steps_cpp(const arma::vec& eta, const arma::Col<int>& start, const arma::vec& mu_u,
                     const arma::vec& sd_u, double sd_e, int type, double shift, double lambda,
                     double line, int L, const arma::vec& seed, int steps);

// The standard indicators of y at `line`, in the order above.
arma::vec indicators_cpp(const arma::vec& y, double line);

// The weighted indicators of y with population weights w (one per value, positive and finite),
// by compute_weighted_sorted_indicators(). Throws Failure on other weights.
arma::vec weighted_indicators_cpp(const arma::vec& y, const arma::vec& w, double line);

// The standard indicators of every area of y, whose values are grouped by area at offsets `start`
// (m + 1 of them, from 0) and sorted within each area: an m x kIndicatorCount matrix, NaN rows
// for areas without values. With population weights w (one per value of y, in its order;
// empty, the default, for none) the weighted indicators. Throws Failure for offsets that do not
// fit y and for other weights.
arma::mat sorted_indicators_by_area(const arma::vec& y, const arma::Col<int>& start, double line,
                                    const arma::vec& w = arma::vec());
