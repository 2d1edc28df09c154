// fit.h: the fit of the nested-error model from a sample design: the variance components, the
// GLS coefficients and their covariance, the predicted area effects and the EBLUPs of the area
// means (Battese, Harter and Fuller 1988). The EBLUP is written here once, for the fit, every
// bootstrap replicate and the census EBP's reported fit.
#pragma once
#include "arma.h"
#include "statistics.h"
#include "variance.h"

// Predicted effect of sampled area k (indexed as the design's sampled areas) of a successful
// variance fit: gamma_k (ybar_k - xbar_k beta), gamma_k = sigma2_u / (sigma2_u + sigma2_e / n_k);
// with scales, the means are precision-weighted and n_k is the precision a_k (Rao and Molina
// 2015, sec. 7.1.1).
double predict_area_effect(const VarianceFit& vfit, arma::uword k);

// EBLUPs of the population means of the areas, one per row of Xmean (centred by
// centre_population_means()), at the p coefficients `beta` (centred parametrisation), given the
// area residuals ybar_k - xbar_k beta (`resid`) and the predicted effects (`effect`) of the d
// sampled areas (indexed by k): the synthetic Xmean * beta, corrected in every sampled area by
// its effect and, for a finite population (finite Npop), by the observed part of the area
// (Battese, Harter and Fuller 1988, eq. 2.8; with scales, the observed part is the plain mean
// of the sample units, and `resid` is not read). Areas without units keep the synthetic part.
// One formula for every model whose effects add to the linear predictor: the one-fold fit
// below, the two-fold one (effects v_r + u_ra) and their bootstraps. Reads its arguments only,
// so threads may call it concurrently. Throws Armadillo's size error when Xmean has not p
// columns and its out-of-range error when Xmean or Npop lack a sampled area's row.
arma::vec predict_area_means(const SampleDesign& design, const FitData& fit,
                             const arma::vec& beta, const arma::vec& resid,
                             const arma::vec& effect, const arma::mat& Xmean,
                             const arma::vec& Npop);

// The EBLUPs above of a successful fit `vfit` of `fit`, with the effects of
// predict_area_effect().
arma::vec predict_area_means(const SampleDesign& design, const FitData& fit,
                             const VarianceFit& vfit, const arma::mat& Xmean,
                             const arma::vec& Npop);

// A fit of the nested-error model in the caller's parametrisation.
struct ModelFit {
  arma::vec beta;       // p coefficients
  arma::mat vcov;       // p x p covariance of beta
  double sigma2_u = 0;  // area variance
  double sigma2_e = 0;  // unit variance
  arma::vec u;          // m predicted area effects, NaN for areas without sample units
  arma::vec eblup;      // EBLUPs of the area means, one per row of Xmean
  bool converged = false;
};

// Fits the nested-error model to the sample (X, y, 0-based area codes in 0..m-1) by REML
// (`reml`) or ML and predicts the areas of Xmean (population means of the columns of X, one row
// per area code) with population sizes Npop (non-finite: infinite); with `scales`, the unit
// errors are N(0, sigma2_e k^2) with these n known scales k. Throws Failure "Estimation of
// the variance components failed." when the search fails, and as build_sample_design() and
// predict_area_means() on inconsistent input.
ModelFit fit_nested_error(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                          int m, bool reml, const arma::mat& Xmean, const arma::vec& Npop,
                          const arma::vec* scales = nullptr);

// The fit in the caller's parametrisation from a variance fit `vfit` of the design's own
// response (design.fit_template): coefficients, their covariance sigma2_e (X'V^-1 X)^-1, the
// effects and the EBLUPs of the areas of Xmean. One assembly for every estimator of the
// components. Throws Failure "Estimation of the variance components failed." when `vfit` did not
// succeed, and as predict_area_means().
ModelFit summarise_model_fit(const SampleDesign& design, const VarianceFit& vfit,
                             const arma::mat& Xmean, const arma::vec& Npop);
