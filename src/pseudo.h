// pseudo.h: the pseudo-EBLUP of You and Rao (2002) under the nested-error model with survey
// weights, with or without known error scales, and its parametric bootstrap MSE on the replicate
// engine.
//
// Notation (You and Rao 2002, Section 2; Rao and Molina 2015, Section 7.6.2): the model
// y_ij = x_ij'beta + u_i + e_ij, u_i ~ N(0, sigma2_u), e_ij ~ N(0, sigma2_e k_ij^2) with known
// scales k_ij (k = 1 without scales); design weights w_ij of unit j of area i, normalised within
// areas to w~_ij = w_ij / w_i. (w_i. = sum_j w_ij); the weighted area means ybar_iw =
// sum_j w~_ij y_ij and xbar_iw; delta_i = sum_j w~_ij^2 k_ij^2, so that the weighted mean error
// ebar_iw = sum_j w~_ij e_ij has variance sigma2_e delta_i; and the shrinkage gamma_iw =
// sigma2_u / (sigma2_u + sigma2_e delta_i). The variance components are those of the unweighted
// fit (heteroscedastic with the same k when there are scales). Areas are 0-based codes 0..m-1.
#pragma once
#include <cstdint>

#include "arma.h"
#include "spec.h"
#include "replicate.h"

// The pseudo-EBLUP parts of a sample, in the caller's parametrisation:
struct PseudoEblup {
  arma::vec beta;   // p weighted coefficients beta_w
  arma::mat vcov;   // p x p sandwich covariance Phi_w of beta_w
  arma::vec u;      // m area effects gamma_iw (ybar_iw - xbar_iw'beta_w), NaN without units
  arma::vec gamma;  // m shrinkage factors gamma_iw (0 without units)
  arma::vec delta;  // m delta_i (0 without units)
  arma::vec n_eff;  // m effective sizes 1 / delta_i (Kish's, without scales; 0 without units)
  arma::mat xbar;   // m x p weighted covariate means xbar_iw, zero rows without units
  arma::vec eblup;  // the pseudo-EBLUPs Xmean_i'beta_w + u_iw, one per row of Xmean
};

// The pseudo-EBLUPs of the areas of Xmean (m x p population means of the columns of X) from
// the sample (X n x p, y, positive finite weights w, 0-based codes `area`, optional `scales`) at
// the variance components sigma2_u, sigma2_e. `intercept` is the 0-based column of X that is
// the intercept, or -1: the other columns are then shifted by their means before any sum
// (weights.h) and the shift undone in beta, vcov and xbar. Throws Failure on inconsistent
// input (weights.h) and when the weighted cross-product A of the equations below is not
// positive definite. Reads its arguments only, so threads may call it concurrently.
PseudoEblup fit_pseudo_eblup(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                             const arma::Col<int>& area, int m, int intercept, double sigma2_u,
                             double sigma2_e, const arma::mat& Xmean,
                             const arma::vec* scales = nullptr);

// The pseudo-conditional distribution of every area's effect given the weighted sample
// (Guadarrama, Molina and Rao 2018, Section 3), that of the unweighted EBP with n_i replaced by
// the effective size 1 / delta_i and u_i by the pseudo-EBLUP effect: N(u_iw, sigma2_u (1 -
// gamma_iw)) in sampled areas, N(0, sigma2_u) elsewhere (gamma = 0), with u_iw and gamma_iw of
// `fit` at the variance sigma2_u it was computed with. Writes m means and standard deviations.
void pseudo_effect_distributions(const PseudoEblup& fit, double sigma2_u, arma::vec& mean,
                                 arma::vec& sd);

// The parametric bootstrap of the pseudo-EBLUPs' MSE, replicates first, ..., first + count - 1
// under `seed` (replicate.h) on up to `ncores` threads. Replicate b draws, from its stream, the m
// area effects u*_i ~ N(0, sigma2_u) and then the n unit errors e*_ij ~ N(0, sigma2_e k_ij^2),
// takes y* = X beta + u* + e*, refits the variance components by `estimator`: REML or ML without
// weights (heteroscedastic with `scales`), or Henderson's method III weighted by w (Huang and
// Hidiroglou 2003; no scales), recomputes the pseudo-EBLUPs with the same weights and
// writes their m squared errors around Xmean_i'beta + u*_i; a refit that fails counts the
// replicate out. Throws as fit_pseudo_eblup() and run_replicates().
ReplicateTotals bootstrap_pseudo_mse(const arma::mat& X, const arma::vec& w,
                                     const arma::Col<int>& area, int m, int intercept,
                                     const arma::mat& Xmean, const arma::vec& beta,
                                     double sigma2_u, double sigma2_e, Estimator estimator,
                                     const arma::vec* scales, uint64_t seed, int first, int count,
                                     int ncores);
