// pseudo.cpp: the pseudo-EBLUP of You and Rao (2002) from the survey-weighted sums of
// weights.h, and its parametric bootstrap MSE as a task of the replicate engine.
#include "pseudo.h"

#include "henderson.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "failure.h"
#include "statistics.h"
#include "variance.h"
#include "weights.h"

// The floor of the weight sums and effective sizes that are divided by: areas without units
// have zero sums and get zero means, never 0 / 0.
static constexpr double kTiny = std::numeric_limits<double>::min();

// The shift of the covariates: their means (summed in long double, as R's colMeans() does), 0
// for the intercept; none without one.
static arma::vec covariate_centre(const arma::mat& X, int intercept) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  if (intercept >= static_cast<int>(p)) fail("The intercept must be a column of X.");
  arma::vec centre(p, arma::fill::zeros);
  if (intercept < 0 || n == 0) return centre;
  for (arma::uword j = 0; j < p; ++j) {
    if (static_cast<int>(j) == intercept) continue;
    long double sum = 0;
    for (arma::uword i = 0; i < n; ++i) sum += X.at(i, j);
    centre[j] = static_cast<double>(sum / n);
  }
  return centre;
}

// The pseudo-EBLUP of the weighted sums `s` (of covariates shifted by `centre`, the intercept
// column `intercept` or -1) at sigma2_u, sigma2_e, into `out`; false when A is not positive
// definite. On the shifted covariates x~ = x - c the coefficients are beta~ with beta = T beta~,
// T = I - e_1 c' (e_1 the intercept's column).
static bool solve_pseudo_eblup(const WeightedSums& s, const arma::vec& centre, int intercept,
                               double sigma2_u, double sigma2_e, const arma::mat& Xmean,
                               PseudoEblup& out) {
  const arma::uword m = s.w.n_elem, p = s.XwX.n_rows;
  if (Xmean.n_rows != m || Xmean.n_cols != p) {
    fail("The population means need one row per area and one column per covariate.");
  }
  const arma::uvec sampled = s.w > 0;
  // n_eff = w_i.^2 / sum_j w_ij^2 k_ij^2 = 1 / delta_i.
  arma::vec n_eff(m, arma::fill::zeros);
  for (arma::uword i = 0; i < m; ++i) {
    if (sampled[i]) n_eff[i] = s.w[i] * s.w[i] / s.w2[i];
  }
  const arma::vec gamma = shrinkage_factors(n_eff, sigma2_u / sigma2_e);
  const arma::vec w_sum = arma::clamp(s.w, kTiny, std::numeric_limits<double>::infinity());
  arma::mat xbar = s.wx;
  xbar.each_col() /= w_sum;
  const arma::vec ybar = s.wy / w_sum;
  const arma::vec gw = gamma % s.w;
  arma::mat gw_xbar = xbar;
  gw_xbar.each_col() %= gw;
  // The estimating equation of You and Rao (2002, Section 2), sum_ij w_ij x_ij (y_ij - x_ij'beta
  // - u_iw(beta)) = 0 with u_iw(beta) = gamma_iw (ybar_iw - xbar_iw'beta), is A beta =
  // sum_ij w_ij z_ij y_ij with z_ij = x_ij - gamma_iw xbar_iw and A = sum_ij w_ij x_ij z_ij' =
  // XwX - sum_i gamma_iw w_i. xbar_iw xbar_iw'. The unnormalised weights enter, so that equal
  // weights give the GLS coefficients of the unweighted model.
  const arma::mat A = s.XwX - gw_xbar.t() * xbar;
  arma::mat A_inv(p, p);
  if (p > 0) {
    // A is inverted as D (D A D)^-1 D, D = diag(A)^-1/2: the unit diagonal of D A D lets the
    // Cholesky factorisation judge its condition apart from the columns' units.
    const arma::vec d = 1 / arma::sqrt(A.diag());
    const arma::mat DD = d * d.t();
    arma::mat R, R_inv;
    if (!factorise_cross_product(A % DD, R, R_inv)) return false;
    A_inv = (R_inv * R_inv.t()) % DD;
  }
  const arma::vec beta = A_inv * (s.Xwy - xbar.t() * (gw % ybar));
  // The sandwich of You and Rao (2002, Section 3): beta_w - beta = A^-1 sum_ij w_ij z_ij
  // (u_i + e_ij), whose covariance under the model is
  //   Phi_w = A^-1 [sigma2_e sum_ij w_ij^2 k_ij^2 z_ij z_ij' + sigma2_u sum_i b_i b_i'] A^-1,
  // b_i = sum_j w_ij z_ij = w_i. (1 - gamma_iw) xbar_iw; by area, sum_j w_ij^2 k_ij^2 z_ij z_ij'
  // = Xw2X - gamma (w2x xbar' + xbar w2x') + gamma^2 w2 xbar xbar' (the w2 sums carry k^2).
  arma::mat g_xbar = xbar;
  g_xbar.each_col() %= gamma;
  arma::mat g2_xbar = xbar;
  g2_xbar.each_col() %= gamma % gamma % s.w2;
  const arma::mat w2zz = s.Xw2X - s.w2x.t() * g_xbar - g_xbar.t() * s.w2x + g2_xbar.t() * xbar;
  arma::mat b = xbar;
  b.each_col() %= s.w % (1 - gamma);
  const arma::mat phi = A_inv * (sigma2_e * w2zz + sigma2_u * (b.t() * b)) * A_inv;
  arma::mat T = arma::eye(p, p);
  if (intercept >= 0) T.row(intercept) -= centre.t();
  out.beta = T * beta;
  out.vcov = T * ((phi + phi.t()) / 2) * T.t();
  out.u.set_size(m);
  out.delta.zeros(m);
  out.xbar = xbar;
  const arma::vec fitted = xbar * beta;
  for (arma::uword i = 0; i < m; ++i) {
    if (sampled[i]) {
      out.u[i] = gamma[i] * (ybar[i] - fitted[i]);
      out.delta[i] = 1 / std::max(n_eff[i], kTiny);
      // x = x~ + c for a unit, so the weighted means of sampled areas move back by c.
      out.xbar.row(i) += centre.t();
    } else {
      out.u[i] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  out.gamma = gamma;
  out.n_eff = n_eff;
  out.eblup = Xmean * out.beta;
  for (arma::uword i = 0; i < m; ++i) {
    if (sampled[i]) out.eblup[i] += out.u[i];  // synthetic without units
  }
  return true;
}

PseudoEblup fit_pseudo_eblup(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                             const arma::Col<int>& area, int m, int intercept, double sigma2_u,
                             double sigma2_e, const arma::mat& Xmean, const arma::vec* scales) {
  const arma::vec centre = covariate_centre(X, intercept);
  const WeightedSums s = sum_weighted_by_area(X, y, w, area, m, centre, scales);
  PseudoEblup out;
  if (!solve_pseudo_eblup(s, centre, intercept, sigma2_u, sigma2_e, Xmean, out)) {
    fail("The weighted cross-product of the covariates is not positive definite: the "
         "pseudo-EBLUP's coefficients are not identified.");
  }
  return out;
}

void pseudo_effect_distributions(const PseudoEblup& fit, double sigma2_u, arma::vec& mean,
                                 arma::vec& sd) {
  const arma::uword m = fit.u.n_elem;
  mean.zeros(m);
  sd.set_size(m);
  for (arma::uword i = 0; i < m; ++i) {
    if (fit.n_eff[i] > 0) mean[i] = fit.u[i];
    sd[i] = std::sqrt(sigma2_u * (1 - fit.gamma[i]));
  }
}

namespace {

// Replicate b of the pseudo-EBLUP bootstrap (bootstrap_pseudo_mse()).
class PseudoBootstrap : public ReplicateTask {
 public:
  PseudoBootstrap(const arma::mat& X, const arma::vec& w, const arma::Col<int>& area, int m,
                  int intercept, const arma::mat& Xmean, const arma::vec& beta, double sigma2_u,
                  double sigma2_e, Estimator estimator, const arma::vec* scales)
      : X_(X), w_(w), area_(area), m_(m), intercept_(intercept), Xmean_(Xmean),
        sd_u_(std::sqrt(sigma2_u)), sd_e_(std::sqrt(sigma2_e)), estimator_(estimator), scales_(scales),
        design_(build_sample_design(X, area, m, nullptr, scales)),
        centre_(covariate_centre(X, intercept)), eta_(X * beta),
        beta_centred_(design_.from_user * beta), truth_fixed_(Xmean * beta) {
    if (Xmean.n_rows != static_cast<arma::uword>(m)) {
      fail("The population means need one row per area and one column per covariate.");
    }
  }

  int width() const override { return m_; }

  bool run(int, NormalStream& stream, double* out) const override {
    const int n = design_.n;
    arma::vec u_star(m_), e_star(n);
    stream.draw(u_star.memptr(), m_);
    stream.draw(e_star.memptr(), n);
    u_star *= sd_u_;
    // The refit reads y* - X beta, the drawn errors themselves, as the unweighted bootstrap's do.
    arma::vec v(n);
    for (int j = 0; j < n; ++j) {
      const double sd = scales_ != nullptr ? sd_e_ * (*scales_)[j] : sd_e_;
      v[j] = u_star[area_[j]] + sd * e_star[j];
    }
    FitData fit = design_.fit_template;
    design_.summarise_residuals(v, beta_centred_, fit);
    const arma::vec y_star = eta_ + v;
    const VarianceFit vfit =
        estimator_ == Estimator::henderson
            ? fit_variance_at_moments(fit, solve_moment_equations(sum_weighted_henderson_moments(
                                               design_, y_star, w_)))
            : estimate_variance_components(fit, estimator_ == Estimator::reml);
    if (!vfit.success) return false;
    const WeightedSums s = sum_weighted_by_area(X_, y_star, w_, area_, m_, centre_, scales_);
    PseudoEblup star;
    if (!solve_pseudo_eblup(s, centre_, intercept_, vfit.sigma2_u, vfit.sigma2_e, Xmean_, star)) {
      return false;
    }
    for (int i = 0; i < m_; ++i) {
      const double error = star.eblup[i] - (truth_fixed_[i] + u_star[i]);
      out[i] = error * error;
    }
    return true;
  }

 private:
  const arma::mat& X_;
  const arma::vec& w_;
  const arma::Col<int>& area_;
  int m_, intercept_;
  const arma::mat& Xmean_;
  double sd_u_, sd_e_;
  Estimator estimator_;
  const arma::vec* scales_;
  SampleDesign design_;
  arma::vec centre_, eta_, beta_centred_, truth_fixed_;
};

}  // namespace

ReplicateTotals bootstrap_pseudo_mse(const arma::mat& X, const arma::vec& w,
                                     const arma::Col<int>& area, int m, int intercept,
                                     const arma::mat& Xmean, const arma::vec& beta,
                                     double sigma2_u, double sigma2_e, Estimator estimator,
                                     const arma::vec* scales, uint64_t seed, int first, int count,
                                     int ncores) {
  const PseudoBootstrap task(X, w, area, m, intercept, Xmean, beta, sigma2_u, sigma2_e, estimator,
                             scales);
  return run_replicates(task, seed, first, count, ncores);
}
