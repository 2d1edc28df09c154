// twofold.h: the two-fold nested-error model, areas nested in regions (Marhuenda, Molina,
// Morales and Rao 2017): y = X beta + v_r + u_ra + e, v_r ~ N(0, sigma2_v), u_ra ~ N(0, sigma2_u),
// e ~ N(0, sigma2_e). Its (restricted) likelihood, the search over the ratios
// gamma_u = sigma2_u / sigma2_e and gamma_v = sigma2_v / sigma2_e, the predicted region and area
// effects and the EBLUPs, all from the one-fold FitData summaries plus the region of every
// sampled area: no pass over the units.
//
// Notation: sampled areas k = 0..d-1 as in statistics.h; sampled regions g = 0..G-1 (regions
// with at least one sampled area), numbered in ascending region code. With
// w_k = n_k / (1 + gamma_u n_k) (weigh_counts()), a region's W_g = sum_{k in g} w_k and
// D_g = 1 + gamma_v W_g.
//
// Heteroscedastic unit errors e ~ N(0, sigma2_e k^2) with known scales k (statistics.h): the
// FitData of a design built with scales, whose n_k are the areas' precisions a_k = sum k^-2 and
// whose means are precision-weighted; every formula keeps its form (Rao and Molina 2015,
// sec. 7.1.1), and the EBLUPs' finite-population correction adds the plain mean of the sample
// units' residuals, as fit.h's does.
#pragma once
#include <vector>

#include "arma.h"
#include "statistics.h"

// The regions of the sampled areas of a design.
// Sampled areas of one region with equal unit counts share their weight w_k, so the region
// sums of the likelihood are kept per (region, distinct count) pair q = 0..P-1, P <= d. With
// scales each area is its own pair (P = d, q = k), its "count" its precision.
struct RegionIndex {
  arma::uvec region_of;          // d entries: g of each sampled area
  std::vector<int> region_code;  // G caller's 0-based region codes of the sampled regions
  arma::Col<int> region_position;  // n_regions entries: g of each region code, -1 if unsampled
  arma::uvec pair_of;            // d entries: q of each sampled area
  arma::uvec pair_region;        // P entries: g of each pair
  arma::uvec pair_size;          // P entries: s of each pair (statistics.h), with scales k
  arma::vec pair_count;          // P numbers of areas
  arma::mat pair_xsum;           // P x p sums of xbar_k over the pair's areas
};

// The regions of the sampled areas of `design`, from `area_region` (the 0-based region code of
// every area code, m entries, in 0..n_regions-1), with or without scales. Throws Failure when
// it is short or a code is out of range.
RegionIndex index_regions(const SampleDesign& design, const arma::Col<int>& area_region,
                          int n_regions);

// The (restricted) log-likelihood of the two-fold model with sigma2_e profiled out at
// ratios (gamma_u, gamma_v), and its gradient in the ratios.
struct TwofoldEval {
  bool valid = false;     // A could be factorised and loglik, score are finite
  double loglik = 0;      // ML: -(n log Q + log det V/sigma2_e) / 2; REML: n -> n - p, + log det A
  arma::vec score;        // 2 entries: d loglik / d gamma_u, d loglik / d gamma_v
  double qform = 0;       // Q = (y - X beta)' (V / sigma2_e)^-1 (y - X beta)
  arma::vec beta;         // p GLS coefficients (centred parametrisation)
  arma::mat R;            // upper Cholesky factor of A = X'(V / sigma2_e)^-1 X
  arma::vec t;            // G region sums t_g = sum_k w_k e_k of the area residuals at beta
  arma::vec W;            // G region weights W_g
};

// Evaluates the likelihood at (gamma_u, gamma_v) >= 0 in O(d + P p + K p^2 + G p^2) (the search
// reuses the O(d + P p) region sums across evaluations at one gamma_u); with scales K p^2 is the
// precision groups' O(G' kOrders p^2) (precision.h), and log det V / sigma2_e lacks the constant
// sum log k^2. An unusable point gives valid == false, never an exception.
TwofoldEval evaluate_twofold(const FitData& fit, const RegionIndex& regions, double gamma_u,
                             double gamma_v, bool reml);

// Outcome of the search for the ratios in [0, 1e8]^2 that maximise the likelihood.
struct TwofoldVarianceFit {
  bool success = false;    // an optimum was found and its evaluation is valid
  bool converged = false;  // false when the search hit its step cap, the upper bound or
                           // could not rise from a point that is not a maximum
  double gamma_u = 0, gamma_v = 0;
  double sigma2_e = 0, sigma2_u = 0, sigma2_v = 0;
  TwofoldEval eval;        // the evaluation at the optimum
};

// Maximises the likelihood: a grid of ratios {0, 1e-4, 1e-3, ..., 1e4}^2, then projected
// trust-region Newton steps (analytic gradient, Hessian by differences of it) from its best
// point, each ratio measured relative to its own size; a ratio whose score points below 0 stays
// exactly at 0. It ends where Newton's step, or the rise in likelihood that the quadratic model
// promises, is below rounding's reach of the likelihood, or where only a ratio at a bound would
// move. Deterministic. A sample without units or a REML fit
// with n <= p gives success == false.
TwofoldVarianceFit estimate_twofold_components(const FitData& fit, const RegionIndex& regions,
                                               bool reml);

// Predicted effects of a successful fit: the G region effects v_g = gamma_v t_g / D_g, and the d
// area effects u_k = gamma_u w_k (e_k - v_g), e_k the area residual at beta (the BLUPs, by the
// Woodbury form of V^-1).
struct TwofoldEffects {
  arma::vec v;  // G region effects
  arma::vec u;  // d area effects
  arma::vec e;  // d area residuals ybar_k - xbar_k beta
};
TwofoldEffects predict_twofold_effects(const FitData& fit, const RegionIndex& regions,
                                       const TwofoldVarianceFit& vfit);

// Var(v_r + u_ra | y) / sigma2_e for an area of n units (with scales its precision; 0 without
// units) in a region with D_g = 1 + gamma_v W_g (0 for a region without sampled areas).
double effect_variance_ratio(double gamma_u, double gamma_v, double n, double D);

// The variances under the model (beta and the variance components known) of the BLUPs of a
// region's effect, sigma2_v (1 - 1 / D_g), and of the own effect of an area of shrinkage gamma_k
// in it, sigma2_u gamma_k - sigma2_v gamma_k^2 / D_g (derived at standardise_effects()).
double region_blup_variance(double sigma2_v, double D);
double area_blup_variance(double sigma2_u, double sigma2_v, double gamma, double D);

// EBLUPs of the m area means of Xmean_centred (centred by centre_population_means(), one row per
// area code) with population sizes Npop, from a refit of the two-fold model to `fit`: for the
// bootstrap's replicates. False when the variance search fails; reads its arguments only, so
// threads may call it concurrently.
bool predict_twofold_means(const SampleDesign& design, const FitData& fit,
                           const RegionIndex& regions, const arma::Col<int>& area_region,
                           bool reml, const arma::mat& Xmean_centred, const arma::vec& Npop,
                           arma::vec& eblup);

// The fit of the two-fold model in the caller's parametrisation, with the area and region
// predictions.
struct TwofoldModelFit {
  arma::vec beta;
  arma::mat vcov;
  double sigma2_u = 0, sigma2_v = 0, sigma2_e = 0;
  arma::vec v;            // n_regions region effects, NaN for regions without sampled areas
  arma::vec u;            // m area effects, NaN for areas without sample units
  arma::vec effect_mean;  // m means of v_r + u_ra given the sample (0 in unsampled regions)
  arma::vec effect_sd;    // m standard deviations of v_r + u_ra given the sample
  arma::vec eblup;        // EBLUPs of the area means, one per row of Xmean
  bool converged = false;
  arma::vec region_precision;  // n_regions W_g, NaN for regions without sampled areas
  arma::vec standardised_u;    // m area effects u over their sd under the model, NaN for areas
                               // without units or of variance 0
  arma::vec standardised_v;    // n_regions region effects over their sd, NaN likewise
};

// Fits the two-fold model to (X, y, area codes in 0..m-1), areas in the regions `area_region`
// (m codes in 0..n_regions-1), and predicts the areas of Xmean with population sizes Npop as
// fit_nested_error() does, the synthetic part adding the region effect; with `scales`, the unit
// errors are N(0, sigma2_e k^2) with these n known scales k. Throws Failure when the search
// fails, and as build_sample_design() on bad scales.
TwofoldModelFit fit_twofold(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                            int m, const arma::Col<int>& area_region, int n_regions, bool reml,
                            const arma::mat& Xmean, const arma::vec& Npop,
                            const arma::vec* scales = nullptr);
