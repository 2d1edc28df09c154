// weights.h: the survey-weighted sums of a sample by area that the pseudo-EBLUP of You and Rao
// (2002) and the pseudo-EBP of Guadarrama, Molina and Rao (2018) read: one pass over the units.
//
// Notation: n sample units with covariates x_ij (rows of X, p columns), responses y_ij and design
// weights w_ij > 0, in m areas with 0-based codes. The covariates enter shifted by `centre`,
// x~_ij = x_ij - centre, so that covariates whose mean is large next to their spread keep their
// digits in the cross-products (the caller undoes the shift in its coefficients).
//
// With known error scales k_ij (errors N(0, sigma2_e k_ij^2)), the squared weights of the sums
// w2, w2x and Xw2X become w_ij^2 k_ij^2, the weights of a unit's error variance in the weighted
// sums: Var(sum_j w_ij e_ij) = sigma2_e sum_j w_ij^2 k_ij^2 (You and Rao 2002, Section 2).
#pragma once
#include "arma.h"

struct WeightedSums {
  arma::vec w;      // m sums of w_ij
  arma::vec w2;     // m sums of w_ij^2 (with scales w_ij^2 k_ij^2, and so below)
  arma::mat wx;     // m x p sums of w_ij x~_ij
  arma::vec wy;     // m sums of w_ij y_ij
  arma::mat w2x;    // m x p sums of w_ij^2 x~_ij
  arma::mat XwX;    // p x p sum over all units of w_ij x~_ij x~_ij'
  arma::vec Xwy;    // p sum over all units of w_ij x~_ij y_ij
  arma::mat Xw2X;   // p x p sum over all units of w_ij^2 x~_ij x~_ij'
};

// The sums of the units of X (n x p), y and w (n entries each) in the areas `area` (0-based codes
// 0..m-1; the first n entries are read), with the covariates shifted by `centre` (p entries),
// and with `scales` (n positive finite k, or none) in the squared weights. Throws Failure for a
// negative m, inconsistent lengths, a code outside 0..m-1 or a scale that is not positive and
// finite. Reads its arguments only, so threads may call it concurrently.
WeightedSums sum_weighted_by_area(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                                  const arma::Col<int>& area, int m, const arma::vec& centre,
                                  const arma::vec* scales = nullptr);
