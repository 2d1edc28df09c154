// precision.h: the between-area sums of the likelihood with error scales, from groups of areas of
// close precision.
//
// With error scales every sampled area k has its own precision a_k = sum_j k_kj^-2, and at a
// variance ratio gamma the likelihood weighs the area by w(a) = a / (1 + gamma a), by w(a)^2 and
// by log(1 + gamma a) (Rao and Molina 2015, sec. 7.1.1). Summed area by area, each of the fifty or
// so evaluations of the ratio search would cost O(d p^2). Instead, areas whose precisions lie within
// a relative distance rho of a common centre c share a power series of these functions in
// tau = a / c - 1. With s = 1 / (1 + gamma c) and u = gamma c s, 1 + gamma a = (1 + u tau) / s, so
//   w(a)             = c s (1 + sum_{q >= 1} s (-u)^(q-1) tau^q),
//   log(1 + gamma a) = log(1 + gamma c) + sum_{q >= 1} (-1)^(q+1) (u tau)^q / q,
// and w(a)^2 is the square of the first series. As 0 <= u < 1 and |tau| <= rho whatever the
// ratio, the q-th term is at most rho^q times the first (at most (q + 1) rho^q for w^2): with
// rho = 1/33 and kOrders = 12 terms the series leave a relative error below 2^-55, under the
// rounding of the sums themselves. So each group keeps the moments sum_k tau_k^q M_k, q < kOrders,
// of what the areas carry (M = xbar xbar' and 1 from the design, xbar r and r^2 from the response),
// summed once, and an evaluation costs O(G kOrders p^2) for G groups, whatever the number of areas.
#pragma once
#include "arma.h"

// Terms of the power series in tau kept per group.
constexpr arma::uword kOrders = 12;

// The sampled areas grouped by precision: precisions in [2^e (16 + j) / 32, 2^e (17 + j) / 32),
// j = 0..15, share a group, whose centre c is the middle of that range, so |tau| <= 1/33. Groups
// are numbered in ascending order of precision.
struct PrecisionGroups {
  arma::vec centre;            // G centres c
  arma::uvec group;            // d entries: the group of each sampled area
  arma::vec tau;               // d entries: a_k / c - 1
  arma::mat design_moments;    // (P + 1) x (G kOrders), P = p (p + 1) / 2: column g kOrders + q
                               // holds sum tau^q xbar_k xbar_k' (upper triangle, column by
                               // column) and sum tau^q over the areas of group g
  arma::mat response_moments;  // (p + 1) x (G kOrders): sum tau^q xbar_k r_k and sum tau^q r_k^2
};

// Groups the d areas of precisions `precision` (positive and finite) and sums the design moments of
// their covariate means `xbar` (d x p).
PrecisionGroups group_by_precision(const arma::vec& precision, const arma::mat& xbar);

// Sums the response moments of the area residuals `rbar` (d entries) into `groups`.
void sum_response_moments(const arma::mat& xbar, const arma::vec& rbar, PrecisionGroups& groups);

// The between-area sums at one ratio gamma >= 0, over the d sampled areas.
struct BetweenAreaSums {
  arma::mat wxx;      // sum w xbar xbar' (p x p)
  arma::mat w2xx;     // sum w^2 xbar xbar'
  arma::vec wxr;      // sum w xbar r (p)
  arma::vec w2xr;     // sum w^2 xbar r
  double wrr = 0;     // sum w r^2
  double w2rr = 0;    // sum w^2 r^2
  double w = 0;       // sum w
  double log1p = 0;   // sum log(1 + gamma a)
};

// The sums of `groups` (with response moments) at `ratio`, for p covariates.
BetweenAreaSums sum_between_areas(const PrecisionGroups& groups, arma::uword p, double ratio);
