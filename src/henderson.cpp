// henderson.cpp: Henderson's method III moment estimators of the nested-error model's variance
// components, plain and survey-weighted, and the fit at those components.
#include "henderson.h"

#include <cmath>
#include <limits>

#include "failure.h"
#include "weights.h"

// Eigenvalues of the within-area cross-product, scaled to the unit diagonal of the whole
// cross-product, below which a direction counts as absent: the intercept and area-level
// covariates vanish within areas up to rounding (relative size about 1e-32), while a covariate
// with a within-area share of its spread of 1e-12 still counts.
static constexpr double kWithinRankTolerance = 1e-12;

static bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

MomentEstimate solve_moment_equations(const MomentSums& s) {
  MomentEstimate est;
  if (!(s.within_df > 0) || !(s.total_u > 0)) return est;
  est.sigma2_e = s.within_ss / s.within_df;
  est.untruncated = (s.total_ss - s.total_e * est.sigma2_e) / s.total_u;
  est.sigma2_u = est.untruncated > 0 ? est.untruncated : 0.0;
  est.success = est.sigma2_e > 0 && is_finite(est.sigma2_e) && is_finite(est.untruncated);
  return est;
}

// The within-area cross-product W of the covariates and its generalised inverse W^+ on the
// directions that vary within areas, with W's rank. W is singular whenever X has an intercept or
// an area-level covariate; the inverse is taken on D W D, D = diag(whole)^-1/2 for the whole
// cross-product `whole` of the same covariates, so that the rank does not depend on their units.
struct WithinInverse {
  arma::mat W_pinv;
  double rank = 0;
};

static WithinInverse invert_within(const arma::mat& W, const arma::mat& whole) {
  const arma::uword p = W.n_rows;
  arma::vec D(p);
  for (arma::uword j = 0; j < p; ++j) D[j] = whole(j, j) > 0 ? 1 / std::sqrt(whole(j, j)) : 0.0;
  arma::vec eigval;
  arma::mat eigvec;
  WithinInverse out;
  out.W_pinv.zeros(p, p);
  if (p == 0) return out;
  const arma::mat S = arma::symmatu(W % (D * D.t()));
  if (!S.is_finite() || !arma::eig_sym(eigval, eigvec, S)) {
    fail("The within-area cross-product of the covariates is not finite.");
  }
  for (arma::uword r = 0; r < p; ++r) {
    if (!(eigval[r] > kWithinRankTolerance)) continue;
    const arma::vec v = D % eigvec.col(r);
    out.W_pinv += (v * v.t()) / eigval[r];
    out.rank += 1;
  }
  return out;
}

// Plain method III (Rao and Molina 2015, Section 7.1.2), from the sums of the residuals
// r = y - X beta_ref around the fit's reference coefficients, which both regressions absorb:
//   within: SSE_w = r'(I - P_Z) r - Xtr' (Xc'Xc)^+ Xtr, E = sigma2_e (n - d - rank(Xc)),
//   total:  SSE = r'r - (X'r)' (X'X)^-1 X'r, E = sigma2_e (n - p) + sigma2_u n*,
//           n* = n - tr((X'X)^-1 sum_i n_i^2 xbar_i xbar_i').
MomentSums sum_henderson_moments(const FitData& fit) {
  if (fit.has_scales()) fail("Method III is defined for a common unit variance only.");
  MomentSums s;
  // X'X = Xc'Xc + sum_i n_i xbar_i xbar_i', X'r = Xc'r + sum_i n_i xbar_i r_i: the least-squares
  // weights of the counts.
  const arma::mat XtX = weigh_cross_product(fit, fit.sizes);
  const arma::vec Xtr = weigh_residual_products(fit, fit.sizes);
  double rr = fit.srr;
  arma::mat G(fit.p, fit.p, arma::fill::zeros);
  for (arma::uword g = 0; g < fit.Sxx.size(); ++g) {
    rr += fit.sizes[g] * fit.Srr[g];
    G += (fit.sizes[g] * fit.sizes[g]) * fit.Sxx[g];
  }
  arma::mat R, R_inv;
  if (!factorise_cross_product(XtX, R, R_inv)) return s;  // total_u = 0: no estimate
  const arma::vec delta = solve_with_inverse_factor(R_inv, Xtr);
  s.total_ss = sum_squares_around(rr, Xtr, XtX, delta);
  s.total_e = fit.n - fit.p;
  s.total_u = fit.n - trace_of_weighted_inverse(G, R_inv);

  const WithinInverse within = invert_within(fit.XtX, XtX);
  const arma::vec b = within.W_pinv * fit.Xtr;
  s.within_ss = sum_squares_around(fit.srr, fit.Xtr, fit.XtX, b);
  s.within_df = fit.n - static_cast<double>(fit.nd.n_elem) - within.rank;
  return s;
}

// Survey-weighted method III (Huang and Hidiroglou 2003): the quadratic forms of the plain method
// with every sum over units weighted by w_ij, and their expectations under the model. With
// W = diag(w), ytilde_ij = y_ij - ybar_iw, xtilde_ij = x_ij - xbar_iw (area means weighted by w):
//   within: b_w = (Xt'W Xt)^+ Xt'W yt, e_ij = yt_ij - xt_ij'b_w, SSE_w = sum w_ij e_ij^2, and
//     since Xt'W (e - ebar_w) = Xt'W e,
//     E(SSE_w) = sigma2_e [sum_i (w_i. - sum_j w_ij^2 / w_i.) - tr((Xt'W Xt)^+ Xt'W^2 Xt)];
//   total: b = (X'WX)^-1 X'Wy, u_ij = y_ij - x_ij'b, SSE = sum w_ij u_ij^2, and from
//     E(y'Qy) = tr(Q V) with Q = W - WX(X'WX)^-1 X'W, V = sigma2_u ZZ' + sigma2_e I,
//     E(SSE) = sigma2_e [w.. - tr((X'WX)^-1 X'W^2 X)]
//            + sigma2_u [w.. - tr((X'WX)^-1 sum_i w_i.^2 xbar_iw xbar_iw')].
// Equal weights c give the plain sums times c, hence the plain estimates.
MomentSums sum_weighted_henderson_moments(const SampleDesign& design, const arma::vec& y,
                                          const arma::vec& w) {
  const arma::mat& X = design.X;
  const arma::Col<int>& area = design.area;
  const WeightedSums ws = sum_weighted_by_area(X, y, w, area, design.m, design.centre);
  const arma::uword n = X.n_rows, p = X.n_cols;
  const arma::uword m = static_cast<arma::uword>(design.m);
  MomentSums s;

  // Weighted means by area (zero rows for areas without units).
  arma::mat xbar(m, p, arma::fill::zeros);
  arma::vec ybar(m, arma::fill::zeros);
  double w_total = 0, within_df = 0;
  for (arma::uword a = 0; a < m; ++a) {
    if (!(ws.w[a] > 0)) continue;
    xbar.row(a) = ws.wx.row(a) / ws.w[a];
    ybar[a] = ws.wy[a] / ws.w[a];
    w_total += ws.w[a];
    within_df += ws.w[a] - ws.w2[a] / ws.w[a];
  }
  const arma::vec ones(m, arma::fill::ones);

  arma::mat R, R_inv;
  if (!factorise_cross_product(ws.XwX, R, R_inv)) return s;
  const arma::vec b_total = solve_with_inverse_factor(R_inv, ws.Xwy);
  s.total_e = w_total - trace_of_weighted_inverse(ws.Xw2X, R_inv);
  // sum_i w_i.^2 xbar_iw xbar_iw' = sum_i (sum_j w_ij x_ij)(sum_j w_ij x_ij)'.
  s.total_u = w_total - trace_of_weighted_inverse(weigh_area_means(ws.wx, ones), R_inv);

  // Xt'W Xt = X'WX - sum_i w_i. xbar xbar', Xt'W yt = X'Wy - sum_i w_i. xbar ybar,
  // Xt'W^2 Xt = X'W^2X - sum_i (w2x_i xbar_i' + xbar_i w2x_i') + sum_i w2_i xbar_i xbar_i'.
  const arma::mat W_within = ws.XwX - weigh_area_means(xbar, ws.w);
  arma::vec c_within = ws.Xwy;
  arma::mat cross(p, p, arma::fill::zeros);
  for (arma::uword a = 0; a < m; ++a) {
    if (!(ws.w[a] > 0)) continue;
    c_within -= (ws.w[a] * ybar[a]) * xbar.row(a).t();
    cross += ws.w2x.row(a).t() * xbar.row(a);
  }
  const arma::mat B_within = ws.Xw2X - cross - cross.t() + weigh_area_means(xbar, ws.w2);
  const WithinInverse within = invert_within(W_within, ws.XwX);
  const arma::vec b_within = within.W_pinv * c_within;
  s.within_df = within_df - arma::accu(within.W_pinv % B_within);

  // The residuals themselves, in one pass, rather than differences of weighted sums of squares.
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword a = area[i];
    double fitted_total = 0, fitted_within = 0;
    for (arma::uword j = 0; j < p; ++j) {
      const double x = X(i, j) - design.centre[j];
      fitted_total += x * b_total[j];
      fitted_within += (x - xbar(a, j)) * b_within[j];
    }
    const double u = y[i] - fitted_total;
    const double e = (y[i] - ybar[a]) - fitted_within;
    s.total_ss += w[i] * u * u;
    s.within_ss += w[i] * e * e;
  }
  return s;
}

VarianceFit fit_variance_at_moments(const FitData& fit, const MomentEstimate& estimate) {
  VarianceFit vfit;
  if (!estimate.success) return vfit;
  vfit.ratio = estimate.sigma2_u / estimate.sigma2_e;
  // The GLS coefficients depend on the components through their ratio only; the likelihood that
  // the evaluation also computes is not read.
  vfit.eval = evaluate_likelihood(fit, vfit.ratio, false);
  vfit.success = vfit.eval.beta.n_elem == static_cast<arma::uword>(fit.p) &&
                 vfit.eval.beta.is_finite() && vfit.eval.resid.is_finite();
  vfit.converged = true;  // a closed form: nothing to converge
  vfit.sigma2_e = estimate.sigma2_e;
  vfit.sigma2_u = estimate.sigma2_u;
  return vfit;
}

VarianceFit estimate_henderson_components(const FitData& fit) {
  return fit_variance_at_moments(fit, solve_moment_equations(sum_henderson_moments(fit)));
}

ModelFit fit_nested_error_henderson(const arma::mat& X, const arma::vec& y,
                                    const arma::Col<int>& area, int m, const arma::mat& Xmean,
                                    const arma::vec& Npop, const arma::vec* weights) {
  const SampleDesign design = build_sample_design(X, area, m, &y);
  const FitData& fit = design.fit_template;
  const MomentSums sums = weights != nullptr ? sum_weighted_henderson_moments(design, y, *weights)
                                             : sum_henderson_moments(fit);
  return summarise_model_fit(design, fit_variance_at_moments(fit, solve_moment_equations(sums)),
                             Xmean, Npop);
}
