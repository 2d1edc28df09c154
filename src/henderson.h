// henderson.h: Henderson's method III (fitting-constants) moment estimators of the variance
// components of the nested-error model, plain and with survey weights (Huang and Hidiroglou 2003).
//
// Notation: n sample units in d sampled areas, p covariates (full column rank), design weights
// w_ij > 0 (all 1 for the plain estimator), w_i. = sum_j w_ij. Two weighted quadratic forms of the
// residuals are equated to their expectations under the model (not under the design):
//   * the within-area regression of y_ij - ybar_iw on x_ij - xbar_iw (the means weighted by
//     w_ij), whose residuals are free of the area effects: its weighted sum of squares has
//     expectation sigma2_e * within_df;
//   * the weighted least-squares regression of y on X: its weighted sum of squares has
//     expectation sigma2_e * total_e + sigma2_u * total_u.
// With w = 1 these are the equations of Rao and Molina (2015, Section 7.1.2).
#pragma once
#include "arma.h"
#include "fit.h"
#include "statistics.h"
#include "variance.h"

// The two quadratic forms and the coefficients of their expectations.
struct MomentSums {
  double within_ss = 0;  // sum w_ij e_ij^2, e the within-area regression's residuals
  double within_df = 0;  // E(within_ss) / sigma2_e
  double total_ss = 0;   // sum w_ij u_ij^2, u the weighted least-squares residuals
  double total_e = 0;    // coefficient of sigma2_e in E(total_ss)
  double total_u = 0;    // coefficient of sigma2_u in E(total_ss) (n* of the plain method)
};

// The moment estimates: sigma2_e = within_ss / within_df and sigma2_u = (total_ss - total_e
// sigma2_e) / total_u truncated at 0; `untruncated` keeps the value before the truncation.
// success == false when a coefficient is not positive or sigma2_e is not positive and finite.
struct MomentEstimate {
  bool success = false;
  double sigma2_e = 0;
  double sigma2_u = 0;
  double untruncated = 0;
};

MomentEstimate solve_moment_equations(const MomentSums& sums);

// The plain method III sums from the sufficient statistics of a fit (with its response), in
// O(K p^2 + p^3): no pass over the units. Throws Failure for a FitData with error scales, for
// which the method is not defined here.
MomentSums sum_henderson_moments(const FitData& fit);

// The survey-weighted sums of Huang and Hidiroglou (2003) for the sample of `design` (built from
// X and area codes, whose rows and codes it reads), the response y and the weights w (n entries
// each, positive and finite): one pass for the weighted sums by area and one for the residuals.
// Throws Failure for inconsistent lengths or bad weights (sum_weighted_by_area()).
MomentSums sum_weighted_henderson_moments(const SampleDesign& design, const arma::vec& y,
                                          const arma::vec& w);

// The variance fit of `fit` at given components: the GLS evaluation at the ratio
// sigma2_u / sigma2_e (its coefficients, area residuals and weights, through which fit.h gives the
// effects and EBLUPs), with these components. success == false when the moment estimate failed
// or the GLS system cannot be factorised; never throws but for inconsistent FitData sizes.
VarianceFit fit_variance_at_moments(const FitData& fit, const MomentEstimate& estimate);

// Plain method III from the sufficient statistics of `fit`: the estimator that the fit and every
// bootstrap replicate of a method III fit use. Throws as sum_henderson_moments().
VarianceFit estimate_henderson_components(const FitData& fit);

// Fits the nested-error model by method III: with `weights` (n design weights), by the weighted
// equations of Huang and Hidiroglou (2003), otherwise by the plain ones; then the GLS coefficients,
// their covariance, the effects and the EBLUPs at those components (fit.h), with Xmean and Npop as
// in fit_nested_error(). Throws Failure "Estimation of the variance components failed." when the
// moment equations or the GLS system have no solution, and as build_sample_design() on
// inconsistent input.
ModelFit fit_nested_error_henderson(const arma::mat& X, const arma::vec& y,
                                    const arma::Col<int>& area, int m, const arma::mat& Xmean,
                                    const arma::vec& Npop, const arma::vec* weights = nullptr);
