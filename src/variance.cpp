// variance.cpp: profile (restricted) log-likelihood of the nested-error model and the search over
// the variance ratio that maximises it.
#include "variance.h"

#include <cmath>
#include <limits>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

static constexpr int kGridPoints = 33;          // ratios 10^-8, 10^-7.5, ..., 10^8
static constexpr double kGridStep = 0.5;        // decades between grid points
static constexpr double kGridLowest = -8.0;     // log10 of the first grid point
static constexpr double kMaxRatio = 1e8;        // last grid point
static constexpr int kRootEvaluations = 200;    // cap of zeroin's evaluations per bracket
static constexpr double kRootRelTol = 4.440892098500626e-16;  // 2^-51, twice the machine epsilon
static constexpr double kRootAbsTol = 1e-300;

static bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

static bool inside_parallel_region() {
#ifdef _OPENMP
  return omp_get_level() > 0;
#else
  return false;
#endif
}

// Upper Cholesky factor of the symmetric matrix whose upper triangle is that of A. Armadillo's
// chol() warns on the R console when the matrix holds non-finite values; only R's thread may write
// there, so inside a parallel region such a matrix is declared unusable without asking chol().
static bool factorise_cross_product(const arma::mat& A, arma::mat& R) {
  const arma::mat S = arma::symmatu(A);
  if (inside_parallel_region() && !S.is_finite()) {
    R.reset();
    return false;
  }
  return arma::chol(R, S);
}

// With H_k = I + gamma 1 1' the covariance of area k over sigma2_e, the GLS quantities split into
// within-area sums (XtX, Xty, syy) and between-area terms weighted by w_k = nd_k / (gamma nd_k + 1):
// A = X'H^-1 X, c = X'H^-1 y and Q = (y - X beta)' H^-1 (y - X beta). The score uses
// dw_k/dgamma = -w_k^2, so dQ/dgamma = -sum w_k^2 resid_k^2 and d log det A/dgamma = -sum w_k^2 t_k.
LikelihoodEval evaluate_likelihood(const FitData& fit, double ratio, bool reml) {
  LikelihoodEval ev;
  ev.w = fit.nd / (ratio * fit.nd + 1.0);

  const arma::mat weighted_xbar = fit.xbar.each_col() % ev.w;
  const arma::mat A = fit.XtX + fit.xbar.t() * weighted_xbar;
  const arma::vec c = fit.Xty + fit.xbar.t() * (ev.w % fit.ybar);

  if (!factorise_cross_product(A, ev.R)) return ev;

  const arma::mat L = arma::trimatl(ev.R.t());
  const arma::vec z = arma::solve(arma::trimatl(L), c, arma::solve_opts::fast);
  ev.beta = arma::solve(arma::trimatu(ev.R), z, arma::solve_opts::fast);

  const arma::uword p = ev.R.n_rows;
  double half_logdet = 0;
  for (arma::uword j = 0; j < p; ++j) half_logdet += std::log(ev.R.at(j, j));
  ev.logdet = 2 * half_logdet;

  ev.resid = fit.ybar - fit.xbar * ev.beta;

  double within = arma::as_scalar(ev.beta.t() * fit.XtX * ev.beta) +
                  (fit.syy - 2 * arma::dot(ev.beta, fit.Xty));
  if (!(within > 0)) within = 0;  // rounding can push an exact fit below zero

  // Plain loops keep the sums in one fixed order, whatever threads OpenMP would give Armadillo.
  const arma::uword d = ev.w.n_elem;
  double between = 0, S1 = 0, S2 = 0, Sw = 0;
  for (arma::uword k = 0; k < d; ++k) {
    const double w = ev.w[k], r2 = ev.resid[k] * ev.resid[k];
    between += w * r2;
    S1 += std::log1p(ratio * fit.nd[k]);
    S2 += w * w * r2;
    Sw += w;
  }
  const double Q = between + within;
  ev.qform = Q;
  if (!(Q > 0) || !is_finite(Q)) return ev;

  if (reml) {
    // t_k = xbar_k A^-1 xbar_k' is the squared norm of column k of L^-1 xbar'.
    const double nu = fit.n - fit.p;
    // Without covariates every t_k is 0, and Armadillo would transpose the empty xbar through
    // a null pointer.
    const arma::mat Z = fit.p > 0 ? arma::mat(arma::solve(arma::trimatl(L), fit.xbar.t(),
                                                          arma::solve_opts::fast))
                                  : arma::mat(0, d);
    double T = 0;
    for (arma::uword k = 0; k < d; ++k) {
      double t = 0;
      for (arma::uword j = 0; j < Z.n_rows; ++j) t += Z.at(j, k) * Z.at(j, k);
      T += ev.w[k] * ev.w[k] * t;
    }
    ev.loglik = -0.5 * (nu * std::log(Q) + S1 + ev.logdet);
    ev.score = -0.5 * (Sw - nu * S2 / Q - T);
  } else {
    ev.loglik = -0.5 * (fit.n * std::log(Q) + S1);
    ev.score = -0.5 * (Sw - fit.n * S2 / Q);
  }
  ev.valid = is_finite(ev.loglik) && is_finite(ev.score);
  return ev;
}

// Score at `ratio`, or -1 where the likelihood cannot be evaluated: an unusable ratio is taken to
// lie beyond the maximum.
static double score_or_past_maximum(const FitData& fit, double ratio, bool reml) {
  const LikelihoodEval ev = evaluate_likelihood(fit, ratio, reml);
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
  const LikelihoodEval at_zero = evaluate_likelihood(fit, 0.0, reml);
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
    const LikelihoodEval ev = evaluate_likelihood(fit, g, reml);
    double s = -1;
    if (ev.valid) {
      s = ev.score;
      if (prev_score > 0 && s <= 0) {
        const double r = find_score_root(fit, reml, prev_ratio, g, prev_score, s);
        const LikelihoodEval at_root = evaluate_likelihood(fit, r, reml);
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
