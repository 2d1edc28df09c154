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
//
// Areas nested in regions (the two-fold model of twofold.h, y = X beta + v_r + u_ra + e): the
// weighted means follow ybar_aw = xbar_aw'beta + v_r + u_ra + ebar_aw, so that a region's
// vector of weighted means has covariance sigma2_v 11' + diag(sigma2_u + sigma2_e delta_a). The
// effects are their BLUPs given the weighted means (the one-fold pseudo-EBLUP's step, with the
// region's covariance inverted by the Woodbury identity as in twofold.h, with the effective
// sizes 1 / delta_a in place of n_a): with gamma_u = sigma2_u / sigma2_e, gamma_v = sigma2_v /
// sigma2_e, omega_a = 1 / (gamma_u + delta_a), W_r = sum_{a in r} omega_a, D_r = 1 + gamma_v W_r
// and r_a(beta) = ybar_aw - xbar_aw'beta,
//   v_r = gamma_v / D_r sum_{a in r} omega_a r_a,   u_ra = gamma_aw (r_a - v_r),
// and beta_w solves sum_raj w_raj x_raj (y_raj - x_raj'beta - v_r(beta) - u_ra(beta)) = 0, You
// and Rao's (2002) estimating equation with the two-fold effects. These equations are derived
// here along You and Rao (2002); Stukel and Rao (1999) treat the two-fold model. With sigma2_v
// = 0 they are the one-fold ones; with equal weights, the weighted means are the plain ones and
// the equation is X'V^-1 (y - X beta) = 0 (V^-1 (y - X beta) = (y - X beta - Z b(beta)) /
// sigma2_e for the BLUPs b(beta)), so beta_w, its sandwich and the effects are the two-fold
// model's GLS coefficients, their covariance and BLUPs.
#pragma once
#include <cstdint>

#include "arma.h"
#include "unit_model.h"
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
  // With regions (u is then the area's own effect u_ra, NaN without units):
  arma::vec v;            // n_regions region effects v_r, NaN for regions without sampled areas
  arma::vec effect_mean;  // m pseudo-conditional means of v_r + u_ra (v_r for an area without
                          // units of a sampled region, 0 in other regions)
  arma::vec effect_sd;    // m pseudo-conditional standard deviations of v_r + u_ra (twofold.h's
                          // effect_variance_ratio() at the effective sizes)
  arma::vec standardised_u;  // m own effects u_ra over their sd under the model, and the
  arma::vec standardised_v;  // n_regions region effects over theirs (twofold.h's BLUP variances
                             // at the effective sizes); NaN without units or of variance 0
};

// Areas nested in regions: the region code of every area code (m codes in 0..n_regions-1) and
// the region variance sigma2_v. The codes must outlive the record.
struct PseudoRegions {
  const arma::Col<int>& area_region;
  int n_regions;
  double sigma2_v;
};

// The pseudo-EBLUPs of the areas of Xmean (m x p population means of the columns of X) from
// the sample (X n x p, y, positive finite weights w, 0-based codes `area`, optional `scales`) at
// the variance components sigma2_u, sigma2_e. `intercept` is the 0-based column of X that is
// the intercept, or -1: the other columns are then shifted by their means before any sum
// (weights.h) and the shift undone in beta, vcov and xbar. Throws Failure on inconsistent
// input (weights.h) and when the weighted cross-product A of the equations below is not
// positive definite. Reads its arguments only, so threads may call it concurrently. With
// `regions`, the two-fold pseudo-EBLUP (above), whose A is not symmetric: it throws Failure
// when A is singular to working precision, and on region codes out of range.
PseudoEblup fit_pseudo_eblup(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                             const arma::Col<int>& area, int m, int intercept, double sigma2_u,
                             double sigma2_e, const arma::mat& Xmean,
                             const arma::vec* scales = nullptr,
                             const PseudoRegions* regions = nullptr);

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
// replicate out. With `regions`, replicate b first draws the n_regions region effects v*_r ~
// N(0, regions->sigma2_v), refits the two-fold model by REML or ML (twofold.h; not Henderson's
// method III) and scores the two-fold pseudo-EBLUPs around Xmean_i'beta + v*_r + u*_i.
// Throws as fit_pseudo_eblup() and run_replicates().
ReplicateTotals bootstrap_pseudo_mse(const arma::mat& X, const arma::vec& w,
                                     const arma::Col<int>& area, int m, int intercept,
                                     const arma::mat& Xmean, const arma::vec& beta,
                                     double sigma2_u, double sigma2_e, Estimator estimator,
                                     const arma::vec* scales, uint64_t seed, int first, int count,
                                     int ncores, const PseudoRegions* regions = nullptr);
