// varfun.cpp: the joint (restricted) maximum-likelihood fit of a log-linear variance function
// k_ij = exp(z_ij'delta) of the unit errors, by a quasi-Newton search over delta around the fit
// at known scales.
#include "varfun.h"

#include <cmath>
#include <limits>

#include "failure.h"
#include "statistics.h"
#include "variance.h"

static constexpr int kMaxIterations = 200;
// The search stops once half the Newton decrement g'B^-1 g, the gain in log-likelihood that a
// further step is expected to bring, falls below this plus the rounding of the log-likelihood
// itself (kRoundingUlps epsilons of its size; below that, steps follow rounding, not the
// likelihood): delta is then within about sqrt(2 tol / lambda) of the maximum, lambda the
// smallest curvature (about 2 n var(z)).
static constexpr double kDecrementTol = 1e-11;
static constexpr double kRoundingUlps = 4;
// One step changes no unit's log scale by more than this, so that a first step far from the
// maximum cannot overflow the scales, whatever the units of z.
static constexpr double kMaxLogScaleStep = 2.0;
static constexpr double kArmijo = 1e-4;        // sufficient decrease of the line search
static constexpr int kMaxHalvings = 40;        // of the line search's step
static constexpr double kLog2Pi = 1.8378770664093453;
// A squared diagonal of the Cholesky factor of 2 Zc'Zc below this share of its largest diagonal
// entry marks a covariate that is (nearly) constant or collinear with the others.
static constexpr double kCollinearityTol = 1e-10;

static bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

ScaledProfile profile_nested_error(const arma::mat& X, const arma::vec& y,
                                   const arma::Col<int>& area, int m, bool reml,
                                   const arma::vec& scales) {
  ScaledProfile out;
  const SampleDesign design = build_sample_design(X, area, m, &y, &scales);
  const FitData& fit = design.fit_template;
  const VarianceFit vfit = estimate_variance_components(fit, reml);
  if (!vfit.success || !(vfit.sigma2_e > 0)) return out;
  const LikelihoodEval& ev = vfit.eval;
  const arma::uword n = X.n_rows, p = X.n_cols;
  // A^-1 = R^-1 R^-T from the Cholesky factor of the search, A = X'H^-1 X.
  const arma::mat R_inv = arma::inv(arma::trimatu(ev.R));

  // With H_k = diag(k^2) + gamma 1 1' (over sigma2_e), a_j = k_j^-2, a_k = sum_j a_j and the
  // shrinkage factor phi_k = gamma a_k / (1 + gamma a_k), dH_k / d log k_j = 2 k_j^2 e_j e_j'.
  // Then H^-1 (y - X beta) has the entries a_j ehat_j, ehat_j = y_j - x_j'beta - u_k the unit
  // residual (u_k = phi_k times the precision-weighted mean residual, the predicted effect), and
  // H^-1 X the rows a_j (x_j - phi_k xbar_k)' = a_j xt_j', xbar_k the precision-weighted mean.
  // By Sherman-Morrison the derivatives of the profile's three terms are (the ML and REML scores
  // of a variance parameter, Searle, Casella and McCulloch 1992, sec. 6.2 and 6.6):
  //   -1/2 d log det H_k / d log k_j = -1 + gamma a_j / (1 + gamma a_k) = -1 + phi_k a_j / a_k,
  //   -dof/2 d log Q / d log k_j = a_j ehat_j^2 / sigma2_e, sigma2_e = Q / dof,
  //   -1/2 d log det X'H^-1 X / d log k_j = a_j xt_j'A^-1 xt_j (REML only).
  // The -1 comes from the term -sum log k_ij that `loglik` leaves out, so `score` lacks it too;
  // evaluate_variance_function() adds both back.
  const double sigma2_e = vfit.sigma2_e;
  out.score.set_size(n);
  arma::vec xt(p);
  for (arma::uword j = 0; j < n; ++j) {
    const int a = area[j];
    const arma::uword k = design.area_position[a];
    const double phi = vfit.ratio * ev.w[k], a_j = 1 / (scales[j] * scales[j]);
    const double u = phi * ev.resid[k];
    double fitted = 0;
    for (arma::uword l = 0; l < p; ++l) {
      const double x = X.at(j, l) - design.centre[l];
      fitted += x * ev.beta[l];
      xt[l] = x - phi * design.area_means.at(l, a);
    }
    const double ehat = y[j] - fitted - u;
    double s = phi * a_j / fit.nd[k] + a_j * ehat * ehat / sigma2_e;
    if (reml) {
      // xt'A^-1 xt = |R^-T xt|^2, a sum of squares; R^-1 is upper triangular.
      double square = 0;
      for (arma::uword l = 0; l < p; ++l) {
        double vl = 0;
        for (arma::uword i = 0; i <= l; ++i) vl += R_inv.at(i, l) * xt[i];
        square += vl * vl;
      }
      s += a_j * square;
    }
    out.score[j] = s;
  }
  out.loglik = ev.loglik;
  out.dof = reml ? fit.n - fit.p : fit.n;
  out.valid = is_finite(out.loglik) && out.score.is_finite();
  return out;
}

// Z delta, unit by unit in a fixed order.
static arma::vec linear_predictor(const arma::mat& Z, const arma::vec& delta) {
  arma::vec eta(Z.n_rows, arma::fill::zeros);
  for (arma::uword l = 0; l < Z.n_cols; ++l) {
    const double* z = Z.colptr(l);
    for (arma::uword j = 0; j < Z.n_rows; ++j) eta[j] += z[j] * delta[l];
  }
  return eta;
}

ScaledProfile evaluate_variance_function(const arma::mat& Z, const ScaledProfileFunction& profile,
                                         const arma::vec& delta, arma::vec& gradient) {
  const arma::vec eta = linear_predictor(Z, delta);
  // The fit needs positive finite scales with finite precisions k^-2: |log k| below about 354.
  if (!(arma::abs(eta).max() < 350)) return ScaledProfile();
  ScaledProfile at = profile(arma::exp(eta));
  if (!at.valid) return at;
  // log det V_k holds sum_j log k_j^2 = 2 sum_j z_j'delta: constant at known scales, but not in
  // delta. Its derivative is the -1 of every unit's score.
  const arma::uword n = Z.n_rows;
  double sum_eta = 0;
  for (arma::uword j = 0; j < n; ++j) sum_eta += eta[j];
  at.loglik -= sum_eta;
  const arma::vec centred_score = at.score - 1.0;
  gradient.set_size(Z.n_cols);
  for (arma::uword l = 0; l < Z.n_cols; ++l) {
    gradient[l] = sum_products(Z.colptr(l), centred_score.memptr(), n);
  }
  at.valid = is_finite(at.loglik) && gradient.is_finite();
  return at;
}

// 2 Zc'Zc, Zc the columns of Z centred: the expected information on delta at gamma = 0 with
// sigma2_e profiled out (the log scales' variance function is a regression of the squared
// standardised residuals, whose variance is 2), the search's first approximation of the
// Hessian. Throws Failure when it is singular: a column constant or collinear with a constant.
static arma::mat initial_curvature(const arma::mat& Z) {
  const arma::mat Zc = Z.each_row() - arma::mean(Z, 0);
  arma::mat B(Z.n_cols, Z.n_cols);
  for (arma::uword l = 0; l < Z.n_cols; ++l) {
    for (arma::uword i = 0; i <= l; ++i) {
      B.at(i, l) = B.at(l, i) = 2 * sum_products(Zc.colptr(i), Zc.colptr(l), Z.n_rows);
    }
  }
  arma::mat R, R_inv;
  const double largest = arma::abs(B.diag()).max();
  if (!factorise_cross_product(B, R, R_inv) ||
      arma::min(arma::square(R.diag())) <= kCollinearityTol * largest) {
    fail("The covariates of the variance function must vary and not be collinear with a "
         "constant.");
  }
  return B;
}

VarianceFunctionFit fit_variance_function(const arma::mat& Z,
                                          const ScaledProfileFunction& profile) {
  if (!Z.is_finite()) fail("The covariates of the variance function must be finite.");
  if (Z.n_cols == 0 || Z.n_rows < 2) {
    fail("The variance function needs at least one covariate and two units.");
  }
  arma::mat B = initial_curvature(Z);  // curvature of -loglik, updated by BFGS
  VarianceFunctionFit out;
  out.delta.zeros(Z.n_cols);
  arma::vec g;  // gradient of loglik
  ScaledProfile at = evaluate_variance_function(Z, profile, out.delta, g);
  if (!at.valid) fail("Estimation of the variance components failed.");

  for (; out.iterations < kMaxIterations; ++out.iterations) {
    arma::mat R, R_inv;
    if (!factorise_cross_product(B, R, R_inv)) break;
    const arma::vec step = solve_with_inverse_factor(R_inv, g);  // B^-1 g, uphill
    const double decrement = arma::dot(g, step);
    const double rounding =
        kRoundingUlps * std::numeric_limits<double>::epsilon() * std::abs(at.loglik);
    if (decrement / 2 < kDecrementTol + rounding) {
      out.converged = true;
      break;
    }
    const double largest = arma::abs(linear_predictor(Z, step)).max();
    double t = largest > kMaxLogScaleStep ? kMaxLogScaleStep / largest : 1.0;
    arma::vec g_new, delta_new;
    ScaledProfile trial;
    bool accepted = false;
    for (int h = 0; h < kMaxHalvings && !accepted; ++h, t /= 2) {
      delta_new = out.delta + t * step;
      trial = evaluate_variance_function(Z, profile, delta_new, g_new);
      // Rounding of the log-likelihood must not hold back a step that the gradient says goes
      // uphill.
      accepted = trial.valid && trial.loglik + 2 * rounding >= at.loglik + kArmijo * t * decrement;
    }
    if (!accepted) break;
    // BFGS update of the curvature of -loglik with s = delta_new - delta and
    // r = -(g_new - g) (Nocedal and Wright 2006, eq. 6.19), kept only while s'r > 0, which
    // keeps B positive definite.
    const arma::vec s = delta_new - out.delta, r = g - g_new;
    const double sr = arma::dot(s, r);
    if (sr > 0) {
      const arma::vec Bs = B * s;
      B += r * r.t() / sr - Bs * Bs.t() / arma::dot(s, Bs);
      B = arma::symmatu(B);
    }
    out.delta = delta_new;
    g = g_new;
    at = trial;
  }
  out.scales = arma::exp(linear_predictor(Z, out.delta));
  out.gradient = g;
  // The profile with sigma2_e = Q / dof, with the constants dropped so far: -dof/2 (log(2 pi) -
  // log dof + 1) for the dof log sigma2_e + Q / sigma2_e of -2 loglik.
  out.loglik = at.loglik - 0.5 * at.dof * (kLog2Pi - std::log(at.dof) + 1);
  return out;
}

VarianceFunctionFit fit_log_linear_variance(const arma::mat& X, const arma::vec& y,
                                            const arma::Col<int>& area, int m, bool reml,
                                            const arma::mat& Z) {
  if (Z.n_rows != X.n_rows) fail("The variance function needs one row of covariates per unit.");
  return fit_variance_function(Z, [&](const arma::vec& scales) {
    return profile_nested_error(X, y, area, m, reml, scales);
  });
}
