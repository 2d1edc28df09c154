// alpha.h: the "alpha model" of heteroscedastic unit errors (Elbers, Lanjouw and Lanjouw 2003,
// their first-stage model of the household-level variance): the logistic transform of the
// squared unit residuals of a homoscedastic fit regressed on covariates Z, and the variance it
// gives each unit.
#pragma once
#include "arma.h"

// The alpha model's estimates: the coefficients alpha (one per column of Z), the bound A and the
// regression's residual variance sigma2_r; `rank` is the numerical rank of the rows of Z used,
// below the number of columns when they are collinear (alpha and sigma2_r are then NaN).
struct AlphaModelFit {
  arma::vec alpha;
  double A = 0;
  double sigma2_r = 0;
  arma::uword rank = 0;
};

// Fits log(e^2 / (A - e^2)) = z'alpha + r, A = 1.05 max e^2, by least squares to the n unit
// residuals e with covariates Z (n x q). Residuals of exactly 0, whose transform is -Inf, are left
// out. Throws std::invalid_argument on sizes that differ.
AlphaModelFit fit_alpha_model(const arma::vec& residuals, const arma::mat& Z);

// The variances of units with covariates Z under the alpha model `fit`: with B = exp(z'alpha),
// the second-order (delta method) approximation of the mean of A exp(eta) / (1 + exp(eta)),
// eta ~ N(z'alpha, sigma2_r),
//   A B / (1 + B) + sigma2_r / 2 * A B (1 - B) / (1 + B)^3
// (Elbers, Lanjouw and Lanjouw 2003). Throws std::invalid_argument when Z has not one column per
// coefficient.
arma::vec alpha_model_variance(const AlphaModelFit& fit, const arma::mat& Z);

// The error scales k of the n sample units: the square roots of their alpha-model variances
// (fit to `residuals` with covariates Z) over their mean, so that the scales have a mean square of
// 1 over the sample; `norm` receives that mean, by which the census units' variances are divided
// alike. Throws Failure when Z's columns are collinear on the units used.
arma::vec alpha_model_scales(const arma::vec& residuals, const arma::mat& Z, AlphaModelFit& fit,
                             double& norm);

// The mean of x as R's mean() takes it: the sum in long double, in order, over n, then that
// mean corrected by the mean of the deviations from it.
double mean_as_r(const arma::vec& x);
