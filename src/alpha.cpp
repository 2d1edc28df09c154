// alpha.cpp: the alpha model of the unit variance (Elbers, Lanjouw and Lanjouw 2003).
#include "alpha.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "failure.h"

// The relative size of a column's part outside the span of the previous columns below which it
// counts as collinear with them: the tolerance of R's lm.fit().
static constexpr double kRankTolerance = 1e-7;

AlphaModelFit fit_alpha_model(const arma::vec& residuals, const arma::mat& Z) {
  if (Z.n_rows != residuals.n_elem) {
    throw std::invalid_argument("The alpha model has one row of covariates per residual.");
  }
  const arma::vec e2 = arma::square(residuals);
  AlphaModelFit fit;
  fit.A = 1.05 * e2.max();
  arma::vec t(e2.n_elem);
  std::vector<arma::uword> used;
  for (arma::uword i = 0; i < e2.n_elem; ++i) {
    t[i] = std::log(e2[i] / (fit.A - e2[i]));
    if (std::isfinite(t[i])) used.push_back(i);  // a residual of exactly 0 has no logit
  }
  const arma::uvec rows(used);
  const arma::mat Zu = Z.rows(rows);
  const arma::vec tu = t.elem(rows);
  const arma::uword q = Z.n_cols;
  fit.alpha.set_size(q);
  fit.alpha.fill(std::numeric_limits<double>::quiet_NaN());
  fit.sigma2_r = std::numeric_limits<double>::quiet_NaN();
  arma::mat Q, R;
  if (Zu.n_rows < q || !arma::qr_econ(Q, R, Zu)) return fit;
  // Without pivoting, |R_jj| is the size of column j's part outside the span of the columns
  // before it: lm.fit()'s test of collinearity, relative to the column's own size.
  for (arma::uword j = 0; j < q; ++j) {
    if (std::abs(R(j, j)) >= kRankTolerance * arma::norm(Zu.col(j))) ++fit.rank;
  }
  if (fit.rank < q) return fit;
  fit.alpha = arma::solve(arma::trimatu(R), Q.t() * tu);
  const arma::vec r = tu - Zu * fit.alpha;
  long double ss = 0;
  for (const double ri : r) ss += static_cast<long double>(ri) * ri;
  fit.sigma2_r = static_cast<double>(ss) / (static_cast<double>(Zu.n_rows) - q);
  return fit;
}

arma::vec alpha_model_variance(const AlphaModelFit& fit, const arma::mat& Z) {
  if (Z.n_cols != fit.alpha.n_elem) {
    throw std::invalid_argument("The alpha model has one coefficient per covariate.");
  }
  const arma::vec eta = Z * fit.alpha;
  arma::vec v(eta.n_elem);
  for (arma::uword i = 0; i < eta.n_elem; ++i) {
    // With P = B / (1 + B), the logistic function of z'alpha, B (1 - B) / (1 + B)^3 is
    // P (1 - P) (1 - 2 P): no overflow for large B, no underflow to 0 or 0/0 for small B.
    const double P = 1 / (1 + std::exp(-eta[i]));
    v[i] = fit.A * P + 0.5 * fit.sigma2_r * fit.A * P * (1 - P) * (1 - 2 * P);
  }
  return v;
}

double mean_as_r(const arma::vec& x) {
  const double n = x.n_elem;
  long double s = 0;
  for (const double xi : x) s += xi;
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0;
    for (const double xi : x) t += (xi - s);
    s += t / n;
  }
  return static_cast<double>(s);
}

arma::vec alpha_model_scales(const arma::vec& residuals, const arma::mat& Z, AlphaModelFit& fit,
                             double& norm) {
  fit = fit_alpha_model(residuals, Z);
  if (fit.rank < Z.n_cols) {
    fail("The covariates of the alpha model are collinear on the sample units it uses.");
  }
  const arma::vec v = alpha_model_variance(fit, Z);
  norm = mean_as_r(v);
  return arma::sqrt(v / norm);
}
