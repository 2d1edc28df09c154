// variance.cpp: profile (restricted) log-likelihood of the nested-error model and the search over
// the variance ratio that maximises it.
#include "variance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "precision.h"

static constexpr int kGridPoints = 33;          // ratios 10^-8, 10^-7.5, ..., 10^8
static constexpr double kGridStep = 0.5;        // decades between grid points
static constexpr double kGridLowest = -8.0;     // log10 of the first grid point
static constexpr double kMaxRatio = 1e8;        // last grid point
static constexpr int kRootEvaluations = 200;    // cap of zeroin's evaluations per bracket
static constexpr double kRootRelTol = 4.440892098500626e-16;  // 2^-51, twice the machine epsilon
static constexpr double kRootAbsTol = 1e-300;

static bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

arma::vec weigh_counts(const arma::vec& counts, double ratio) {
  return counts / (ratio * counts + 1.0);
}

arma::vec shrinkage_factors(const arma::vec& counts, double ratio) {
  return ratio * weigh_counts(counts, ratio);
}

// T = sum_k w_k^2 xbar_k A^-1 xbar_k' = tr(R^-T G R^-1) with G = sum_k w_k^2 xbar_k' xbar_k: the
// sum over the columns r_j of R^-1 of r_j'G r_j, each of them a square, so the sum has no
// cancellation.
double trace_of_weighted_inverse(const arma::mat& G, const arma::mat& R_inv) {
  double T = 0;
  for (arma::uword j = 0; j < R_inv.n_cols; ++j) T += quadratic_form(G, R_inv.unsafe_col(j));
  return T;
}

arma::vec weigh_residual_products(const FitData& fit, const arma::vec& w_size) {
  arma::vec b = fit.Xtr;
  for (arma::uword s = 0; s < w_size.n_elem; ++s) b += w_size[s] * fit.Sxr[s];
  return b;
}

// The GLS system and the between-area terms of one evaluation: A = X'H^-1 X, c = X'H^-1 (y - X
// beta_ref) and G = sum_k w_k^2 xbar_k' xbar_k (REML's trace), then, once delta = beta - beta_ref
// is known, between = sum_k w_k (r_k - xbar_k delta)^2, S1 = sum_k log(1 + gamma nd_k),
// S2 = sum_k w_k^2 (r_k - xbar_k delta)^2 and Sw = sum_k w_k, each over the sampled areas.
struct ProfileSums {
  arma::mat A, G;
  arma::vec c;
  double between = 0, S1 = 0, S2 = 0, Sw = 0;
};

// Without scales: the areas of each distinct count s share their weight w_s, and the sums run over
// the per-count sums.
static ProfileSums weigh_count_groups(const FitData& fit, const arma::vec& w) {
  ProfileSums t;
  t.A = weigh_cross_product(fit, w);
  t.c = weigh_residual_products(fit, w);
  t.G = arma::zeros(fit.p, fit.p);
  for (arma::uword s = 0; s < fit.Sxx.size(); ++s) t.G += (w[s] * w[s]) * fit.Sxx[s];
  return t;
}

static void add_count_group_residuals(const FitData& fit, const arma::vec& w, double ratio,
                                      const arma::vec& delta, ProfileSums& t) {
  for (arma::uword s = 0; s < fit.Sxx.size(); ++s) {
    const double r2 = sum_squares_around(fit.Srr[s], fit.Sxr[s], fit.Sxx[s], delta);
    t.between += w[s] * r2;
    t.S1 += fit.size_areas[s] * std::log1p(ratio * fit.sizes[s]);
    t.S2 += w[s] * w[s] * r2;
    t.Sw += fit.size_areas[s] * w[s];
  }
}

// With scales: from the moments of the groups of close precision (precision.h).
static ProfileSums weigh_precision_groups(const FitData& fit, const BetweenAreaSums& sums) {
  ProfileSums t;
  t.A = fit.XtX + sums.wxx;
  t.c = fit.Xtr + sums.wxr;
  t.G = sums.w2xx;
  return t;
}

static void add_precision_group_residuals(const BetweenAreaSums& sums, const arma::vec& delta,
                                          ProfileSums& t) {
  t.between = sum_squares_around(sums.wrr, sums.wxr, sums.wxx, delta);
  t.S1 = sums.log1p;
  t.S2 = sum_squares_around(sums.w2rr, sums.w2xr, sums.w2xx, delta);
  t.Sw = sums.w;
}

// Everything of the evaluation at `ratio` but the per-area resid and w. With H_k = I + gamma 1 1'
// the covariance of area k over sigma2_e, the GLS quantities split into within-area sums (XtX,
// Xtr, srr) and between-area terms weighted by w_k = nd_k / (gamma nd_k + 1):
// A = X'H^-1 X, A (beta - beta_ref) = X'H^-1 (y - X beta_ref) and
// Q = (y - X beta)' H^-1 (y - X beta), the latter from sums of residuals around beta_ref only
// (Battese, Harter and Fuller, 1988, sec. 2). The score uses dw_k/dgamma = -w_k^2, so
// dQ/dgamma = -sum w_k^2 resid_k^2 and d log det A/dgamma = -T. With error scales k,
// H_k = diag(k^2) + gamma 1 1', nd_k is the area's precision a_k = sum k^-2 and the means are
// precision-weighted (Rao and Molina 2015, sec. 7.1.1): the same formulas, with the between-area
// sums taken from the groups of close precision. log det H_k then lacks the constant
// sum log k^2, which moves neither the optimum nor sigma2_e. Returns false when A cannot be
// factorised.
static bool evaluate_profile(const FitData& fit, double ratio, bool reml, LikelihoodEval& ev) {
  arma::vec w;
  BetweenAreaSums sums;
  ProfileSums t;
  if (fit.has_scales()) {
    sums = sum_between_areas(fit.precision, fit.p, ratio);
    t = weigh_precision_groups(fit, sums);
  } else {
    w = weigh_counts(fit.sizes, ratio);
    t = weigh_count_groups(fit, w);
  }
  arma::mat R_inv;
  if (!factorise_cross_product(t.A, ev.R, R_inv)) return false;

  const arma::vec delta = solve_with_inverse_factor(R_inv, t.c);
  ev.beta = fit.beta_ref + delta;

  const arma::uword p = ev.R.n_rows;
  double half_logdet = 0;
  for (arma::uword j = 0; j < p; ++j) half_logdet += std::log(ev.R.at(j, j));
  ev.logdet = 2 * half_logdet;

  const double within = sum_squares_around(fit.srr, fit.Xtr, fit.XtX, delta);
  // Plain loops keep the sums in one fixed order, whatever threads OpenMP would give Armadillo.
  if (fit.has_scales()) {
    add_precision_group_residuals(sums, delta, t);
  } else {
    add_count_group_residuals(fit, w, ratio, delta, t);
  }
  const double Q = t.between + within;
  ev.qform = Q;
  if (!(Q > 0) || !is_finite(Q)) return true;

  if (reml) {
    const double nu = fit.n - fit.p;
    const double T = trace_of_weighted_inverse(t.G, R_inv);
    ev.loglik = -0.5 * (nu * std::log(Q) + t.S1 + ev.logdet);
    ev.score = -0.5 * (t.Sw - nu * t.S2 / Q - T);
  } else {
    ev.loglik = -0.5 * (fit.n * std::log(Q) + t.S1);
    ev.score = -0.5 * (t.Sw - fit.n * t.S2 / Q);
  }
  ev.valid = is_finite(ev.loglik) && is_finite(ev.score);
  return true;
}

LikelihoodEval evaluate_likelihood(const FitData& fit, double ratio, bool reml) {
  LikelihoodEval ev;
  if (evaluate_profile(fit, ratio, reml, ev)) {
    ev.resid = fit.rbar - fit.xbar * (ev.beta - fit.beta_ref);
  }
  ev.w = weigh_counts(fit.nd, ratio);
  return ev;
}

// The evaluation the search reads: without the per-area resid and w, so O(K p^2 + p^3).
static LikelihoodEval evaluate_for_search(const FitData& fit, double ratio, bool reml) {
  LikelihoodEval ev;
  evaluate_profile(fit, ratio, reml, ev);
  return ev;
}

// Score at `ratio`, or -1 where the likelihood cannot be evaluated: an unusable ratio is taken to
// lie beyond the maximum.
static double score_or_past_maximum(const FitData& fit, double ratio, bool reml) {
  const LikelihoodEval ev = evaluate_for_search(fit, ratio, reml);
  return ev.valid ? ev.score : -1.0;
}

// Zero of the score in [a, b] with score(a) = fa > 0 >= fb = score(b): Brent's zeroin
// (Brent, 1973, ch. 4), inverse quadratic interpolation safeguarded by bisection.
static double find_score_root(const FitData& fit, bool reml, double a, double b, double fa,
                              double fb) {
  double c = a, fc = fa;
  for (int evaluations = kRootEvaluations;;) {
    const double prev_step = b - a;
    if (std::abs(fc) < std::abs(fb)) {
      a = b;  b = c;  c = a;
      fa = fb;  fb = fc;  fc = fa;
    }
    const double tol_act = kRootRelTol * std::abs(b) + kRootAbsTol;
    double new_step = (c - b) / 2;
    if (std::abs(new_step) <= tol_act || fb == 0) return b;

    if (std::abs(prev_step) >= tol_act && std::abs(fa) > std::abs(fb)) {
      const double cb = c - b;
      double p, q;
      if (a == c) {  // secant
        const double t1 = fb / fa;
        p = cb * t1;
        q = 1.0 - t1;
      } else {  // inverse quadratic interpolation
        q = fa / fc;
        const double t1 = fb / fc, t2 = fb / fa;
        p = t2 * (cb * q * (q - t1) - (b - a) * (t1 - 1.0));
        q = (q - 1.0) * (t1 - 1.0) * (t2 - 1.0);
      }
      if (p > 0) q = -q; else p = -p;
      if (p < (0.75 * cb * q - std::abs(tol_act * q) / 2) && p < std::abs(prev_step * q / 2)) {
        new_step = p / q;
        if (std::abs(new_step) < tol_act) new_step = new_step > 0 ? tol_act : -tol_act;
      }
    }

    a = b;
    fa = fb;
    b += new_step;
    fb = score_or_past_maximum(fit, b, reml);
    if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
      c = a;
      fc = fa;
    }
    if (--evaluations == 0) return b;
  }
}

VarianceFit estimate_variance_components(const FitData& fit, bool reml) {
  VarianceFit result;
  // Nothing to estimate without sample units; REML needs residual degrees of freedom, or
  // sigma2_e = Q / (n - p) is no variance.
  if (fit.nd.n_elem == 0 || (reml && !(fit.n > fit.p))) return result;
  const LikelihoodEval at_zero = evaluate_for_search(fit, 0.0, reml);
  if (!at_zero.valid) return result;

  // Candidates in increasing ratio: 0 (if the likelihood does not rise there), every bracketed
  // root of the score, and the top of the grid (if it still rises there). Ties keep the smaller.
  double best_loglik = -std::numeric_limits<double>::infinity();
  double best_ratio = -1;
  if (at_zero.score <= 0) {
    best_loglik = at_zero.loglik;
    best_ratio = 0;
  }
  double prev_ratio = 0, prev_score = at_zero.score;
  bool top_rising = false;

  for (int i = 0; i < kGridPoints; ++i) {
    const double g = std::pow(10.0, i * kGridStep + kGridLowest);
    const LikelihoodEval ev = evaluate_for_search(fit, g, reml);
    double s = -1;
    if (ev.valid) {
      s = ev.score;
      if (prev_score > 0 && s <= 0) {
        const double r = find_score_root(fit, reml, prev_ratio, g, prev_score, s);
        const LikelihoodEval at_root = evaluate_for_search(fit, r, reml);
        if (at_root.valid && at_root.loglik > best_loglik) {
          best_loglik = at_root.loglik;
          best_ratio = r;
        }
      }
      if (i == kGridPoints - 1 && s > 0) {
        top_rising = true;
        if (ev.loglik > best_loglik) {
          best_loglik = ev.loglik;
          best_ratio = g;
        }
      }
    }
    prev_ratio = g;
    prev_score = s;
  }
  if (best_ratio < 0) return result;

  result.eval = evaluate_likelihood(fit, best_ratio, reml);
  if (!result.eval.valid) return result;
  result.success = true;
  result.converged = top_rising ? best_ratio < kMaxRatio : true;
  result.ratio = best_ratio;
  result.sigma2_e = result.eval.qform / (reml ? fit.n - fit.p : fit.n);
  result.sigma2_u = result.ratio * result.sigma2_e;
  return result;
}
