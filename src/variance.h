// variance.h: ML and REML estimation of the variance components through the ratio
// gamma = sigma2_u / sigma2_e, working on the area-level summaries of a FitData only.
#pragma once
#include "arma.h"
#include "statistics.h"

// The weights w = n / (gamma n + 1) of areas with n units at ratio gamma: an area mean's
// precision, sigma2_e / Var(ybar) = n / (1 + gamma n), under the nested-error model.
arma::vec weigh_counts(const arma::vec& counts, double ratio);

// The shrinkage factors gamma w = sigma2_u / (sigma2_u + sigma2_e / n) of areas with n units
// (Battese, Harter and Fuller 1988, eq. 2.5), 0 for n = 0: the weight of an area's own residual
// in its predicted effect, u = gamma w (ybar - xbar beta).
arma::vec shrinkage_factors(const arma::vec& counts, double ratio);

// X'H^-1 (y - X beta_ref) = Xtr + sum_s w_s Sxr_s for the weight w_s of each distinct unit count
// s, the right-hand side of the GLS system around the reference coefficients.
arma::vec weigh_residual_products(const FitData& fit, const arma::vec& w_size);

// tr(A^-1 G) = tr(R^-T G R^-1) for A = R'R, from R^-1 and a p x p matrix G that is positive
// semi-definite (a sum of outer products), as a sum of the quadratic forms r_j'G r_j over the
// columns r_j of R^-1: no cancellation, and a fixed order of summation.
double trace_of_weighted_inverse(const arma::mat& G, const arma::mat& R_inv);

// The (restricted) log-likelihood with sigma2_e profiled out, at one ratio gamma.
// A = X'H^-1 X = XtX + xbar' diag(w) xbar and c = X'H^-1 y, with area weights
// w_k = nd_k / (gamma nd_k + 1).
struct LikelihoodEval {
  bool valid = false;  // the factorisation worked and qform, loglik and score are finite
  double loglik = 0;   // ML: -(n log Q + sum log(1 + gamma nd)) / 2; REML adds log det A, n -> n - p
  double score = 0;    // d loglik / d gamma
  double qform = 0;    // Q = (y - X beta)' H^-1 (y - X beta)
  double logdet = 0;   // log det A
  arma::vec beta;      // p GLS coefficients, A beta = c
  arma::vec resid;     // d area residuals ybar_k - xbar_k beta
  arma::vec w;         // d area weights
  arma::mat R;         // p x p upper Cholesky factor, A = R'R
};

// Evaluates the log-likelihood (REML when `reml`) at `ratio` >= 0 from the per-count sums of
// `fit`, in O(K p^2 + p^3), and the per-area resid and w in O(d p). An unusable ratio gives
// valid == false, never an exception; only inconsistent FitData sizes or an unsolvable
// triangular system throw.
LikelihoodEval evaluate_likelihood(const FitData& fit, double ratio, bool reml);

// Outcome of the search for the ratio in [0, 1e8] that maximises the log-likelihood.
struct VarianceFit {
  bool success = false;    // an optimum was found and its evaluation is valid
  bool converged = false;  // false only when the likelihood still rises at the top of the grid
  double ratio = 0;
  double sigma2_e = 0;     // Q / (n - p) for REML, Q / n for ML
  double sigma2_u = 0;     // ratio * sigma2_e
  LikelihoodEval eval;     // the evaluation at `ratio`
};

// Scans the score on 33 ratios 1e-8, 10^-7.5, ..., 1e8, refines every bracketed maximum by
// Brent's zeroin and keeps the best candidate (gamma = 0, the roots, gamma = 1e8) by log-likelihood.
// A failed search, a sample without units and a REML fit with n <= p give success == false;
// exceptions of evaluate_likelihood propagate.
VarianceFit estimate_variance_components(const FitData& fit, bool reml);
