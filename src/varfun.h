// varfun.h: the nested-error model with a log-linear variance function: unit errors
// e_ij ~ N(0, sigma2_e k_ij^2) with k_ij = exp(z_ij'delta), delta estimated jointly with beta,
// sigma2_u and sigma2_e by maximising the profile (restricted) log-likelihood.
//
// Notation: n sample units, q covariates z of the variance function (the n x q matrix Z, no
// intercept: sigma2_e is the unit variance at z = 0, as nlme's varExp and varComb have it). The
// search over delta sees the model only through a ScaledProfile at given scales k, so any model
// whose fit at known scales gives its profile log-likelihood and the derivatives below (the
// one-fold model here, others later) shares the one search.
#pragma once
#include <functional>

#include "arma.h"

// The fit of a model at known error scales k, as the search over delta reads it.
struct ScaledProfile {
  bool valid = false;  // the fit at these scales succeeded and its numbers are finite
  double loglik = 0;   // the profile (restricted) log-likelihood without the constant term
                       // -sum_ij log k_ij of log det V, which a fit at known scales may drop
  arma::vec score;     // n entries: d loglik / d log k_ij, at the optimum of the other
                       // parameters (by the envelope theorem, the profile's derivative)
  double dof = 0;      // the degrees of freedom of sigma2_e's estimate: n for ML, n - p for REML
};

// The profile at the n scales it is given. Must not throw for positive finite scales whose
// precisions k^-2 are finite; may throw for inconsistent sizes.
using ScaledProfileFunction = std::function<ScaledProfile(const arma::vec& scales)>;

// Outcome of the search over delta.
struct VarianceFunctionFit {
  arma::vec delta;         // q coefficients of the variance function
  arma::vec scales;        // n scales exp(z_ij'delta) at `delta`
  double loglik = 0;       // the maximised (restricted) log-likelihood, with every constant, as
                           // nlme's logLik() reports it
  arma::vec gradient;      // q entries: its derivative in delta at `delta`
  int iterations = 0;      // quasi-Newton steps taken
  bool converged = false;  // the expected gain of a further Newton step is below the tolerance
};

// The profile of the nested-error model (fit.h) at the n known scales `scales`: the ratio
// search of variance.h gives beta, sigma2_e and the ratio, and `score` follows from them in one
// pass over the units. Invalid when the ratio search fails. Throws as build_sample_design() on
// inconsistent input.
ScaledProfile profile_nested_error(const arma::mat& X, const arma::vec& y,
                                   const arma::Col<int>& area, int m, bool reml,
                                   const arma::vec& scales);

// The profile log-likelihood in delta (with the term -sum z'delta restored), and its gradient
// (q entries), of `profile` at `delta`; valid == false when the scales leave the range of
// doubles or the profile is invalid there. For checks of the gradient.
ScaledProfile evaluate_variance_function(const arma::mat& Z, const ScaledProfileFunction& profile,
                                         const arma::vec& delta, arma::vec& gradient);

// Maximises the profile log-likelihood of `profile` over delta, from delta = 0, by BFGS with a
// backtracking line search. Throws Failure when Z is not finite, has a column that is constant
// over the units or is collinear with a constant (it would duplicate sigma2_e), or when the
// profile is invalid at delta = 0.
VarianceFunctionFit fit_variance_function(const arma::mat& Z,
                                          const ScaledProfileFunction& profile);

// fit_variance_function() of the nested-error model of the sample (X, y, 0-based area codes in
// 0..m-1) fitted by REML (`reml`) or ML, with the variance covariates Z (n rows).
VarianceFunctionFit fit_log_linear_variance(const arma::mat& X, const arma::vec& y,
                                            const arma::Col<int>& area, int m, bool reml,
                                            const arma::mat& Z);
