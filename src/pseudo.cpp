// pseudo.cpp: the pseudo-EBLUP of You and Rao (2002) from the survey-weighted sums of
// weights.h, and its parametric bootstrap MSE as a task of the replicate engine.
#include "pseudo.h"

#include "henderson.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "failure.h"
#include "statistics.h"
#include "twofold.h"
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

// The weighted area means of the sums `s` and the areas' shrinkage at the ratio sigma2_u /
// sigma2_e: what the one-fold and the two-fold pseudo-EBLUPs share.
struct WeightedMeans {
  arma::uvec sampled;  // m flags: the area has units
  arma::vec n_eff;     // m effective sizes 1 / delta_a, 0 without units
  arma::vec gamma;     // m shrinkage factors gamma_aw
  arma::mat xbar;      // m x p weighted means of the shifted covariates, 0 without units
  arma::vec ybar;      // m weighted means of y, 0 without units
};

static WeightedMeans weigh_area_means(const WeightedSums& s, const arma::mat& Xmean,
                                      double ratio) {
  const arma::uword m = s.w.n_elem, p = s.XwX.n_rows;
  if (Xmean.n_rows != m || Xmean.n_cols != p) {
    fail("The population means need one row per area and one column per covariate.");
  }
  WeightedMeans wm;
  wm.sampled = s.w > 0;
  // n_eff = w_i.^2 / sum_j w_ij^2 k_ij^2 = 1 / delta_i.
  wm.n_eff.zeros(m);
  for (arma::uword i = 0; i < m; ++i) {
    if (wm.sampled[i]) wm.n_eff[i] = s.w[i] * s.w[i] / s.w2[i];
  }
  wm.gamma = shrinkage_factors(wm.n_eff, ratio);
  const arma::vec w_sum = arma::clamp(s.w, kTiny, std::numeric_limits<double>::infinity());
  wm.xbar = s.wx;
  wm.xbar.each_col() /= w_sum;
  wm.ybar = s.wy / w_sum;
  return wm;
}

// A^-1 as D (D A D)^-1 D, D = diag(scale_diag)^-1/2 (A's own diagonal for the one-fold A, XwX's
// for the two-fold A, whose diagonal need not be positive): the unit diagonal lets the solver
// judge the condition of A apart from the columns' units. A symmetric A (the one-fold equations) is
// inverted through its Cholesky factor, as a positive definite cross-product must be; the
// two-fold A, not symmetric, by LU with its reciprocal condition above kMinRcond. False when
// the inversion fails.
static constexpr double kMinRcond = 1e-12;
static bool invert_scaled(const arma::mat& A, const arma::vec& scale_diag, bool symmetric,
                          arma::mat& A_inv) {
  const arma::uword p = A.n_rows;
  A_inv.set_size(p, p);
  if (p == 0) return true;
  const arma::vec d = 1 / arma::sqrt(scale_diag);
  const arma::mat DD = d * d.t();
  if (symmetric) {
    arma::mat R, R_inv;
    if (!factorise_cross_product(A % DD, R, R_inv)) return false;
    A_inv = (R_inv * R_inv.t()) % DD;
    return true;
  }
  const arma::mat B = A % DD;
  if (!B.is_finite() || arma::rcond(B) < kMinRcond) return false;
  arma::mat B_inv;
  if (!arma::inv(B_inv, B)) return false;
  A_inv = B_inv % DD;
  return true;
}

// The coefficients, covariance and weighted means of the pseudo-EBLUP in the caller's
// parametrisation, from those on the shifted covariates (beta~ with beta = T beta~, T = I - e_1
// c', e_1 the intercept's column), and the synthetic part Xmean beta of every prediction, to
// which the caller adds the effects.
static void store_coefficients(const WeightedMeans& wm, const arma::vec& centre, int intercept,
                               const arma::vec& beta, const arma::mat& phi,
                               const arma::mat& Xmean, PseudoEblup& out) {
  const arma::uword m = wm.n_eff.n_elem, p = beta.n_elem;
  arma::mat T = arma::eye(p, p);
  if (intercept >= 0) T.row(intercept) -= centre.t();
  out.beta = T * beta;
  out.vcov = T * ((phi + phi.t()) / 2) * T.t();
  out.delta.zeros(m);
  out.xbar = wm.xbar;
  for (arma::uword i = 0; i < m; ++i) {
    if (wm.sampled[i]) {
      out.delta[i] = 1 / std::max(wm.n_eff[i], kTiny);
      // x = x~ + c for a unit, so the weighted means of sampled areas move back by c (a model
      // without covariates, y ~ 0, has none to move).
      if (p > 0) out.xbar.row(i) += centre.t();
    }
  }
  out.gamma = wm.gamma;
  out.n_eff = wm.n_eff;
  out.eblup = Xmean * out.beta;
}

// The pseudo-EBLUP of the weighted sums `s` (of covariates shifted by `centre`, the intercept
// column `intercept` or -1) at sigma2_u, sigma2_e, into `out`; false when A is not positive
// definite.
static bool solve_pseudo_eblup(const WeightedSums& s, const arma::vec& centre, int intercept,
                               double sigma2_u, double sigma2_e, const arma::mat& Xmean,
                               PseudoEblup& out) {
  const WeightedMeans wm = weigh_area_means(s, Xmean, sigma2_u / sigma2_e);
  const arma::uword m = s.w.n_elem;
  const arma::vec& gamma = wm.gamma;
  const arma::mat& xbar = wm.xbar;
  const arma::vec& ybar = wm.ybar;
  const arma::vec gw = gamma % s.w;
  arma::mat gw_xbar = xbar;
  gw_xbar.each_col() %= gw;
  // The estimating equation of You and Rao (2002, Section 2), sum_ij w_ij x_ij (y_ij - x_ij'beta
  // - u_iw(beta)) = 0 with u_iw(beta) = gamma_iw (ybar_iw - xbar_iw'beta), is A beta =
  // sum_ij w_ij z_ij y_ij with z_ij = x_ij - gamma_iw xbar_iw and A = sum_ij w_ij x_ij z_ij' =
  // XwX - sum_i gamma_iw w_i. xbar_iw xbar_iw'. The unnormalised weights enter, so that equal
  // weights give the GLS coefficients of the unweighted model.
  const arma::mat A = s.XwX - gw_xbar.t() * xbar;
  arma::mat A_inv;
  if (!invert_scaled(A, A.diag(), true, A_inv)) return false;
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
  store_coefficients(wm, centre, intercept, beta, phi, Xmean, out);
  out.u.set_size(m);
  const arma::vec fitted = xbar * beta;
  for (arma::uword i = 0; i < m; ++i) {
    if (wm.sampled[i]) {
      out.u[i] = gamma[i] * (ybar[i] - fitted[i]);
      out.eblup[i] += out.u[i];  // synthetic without units
    } else {
      out.u[i] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return true;
}

// The two-fold pseudo-EBLUP (pseudo.h) of the weighted sums `s` at sigma2_u, sigma2_e and the
// regions' sigma2_v, into `out`; false when A is singular.
static bool solve_twofold_pseudo_eblup(const WeightedSums& s, const arma::vec& centre,
                                       int intercept, double sigma2_u, double sigma2_e,
                                       const PseudoRegions& regions, const arma::mat& Xmean,
                                       PseudoEblup& out) {
  const double gamma_u = sigma2_u / sigma2_e, gamma_v = regions.sigma2_v / sigma2_e;
  const WeightedMeans wm = weigh_area_means(s, Xmean, gamma_u);
  const arma::uword m = s.w.n_elem, p = s.XwX.n_rows;
  const int R = regions.n_regions;
  const arma::Col<int>& region = regions.area_region;
  if (R < 0 || region.n_elem < m) fail("Every area needs a region code.");
  for (arma::uword a = 0; a < m; ++a) {
    if (region[a] < 0 || region[a] >= R) fail("Region codes must be in 0, ..., n_regions - 1.");
  }
  const arma::vec& gamma = wm.gamma;
  const arma::mat& xbar = wm.xbar;
  const arma::vec& ybar = wm.ybar;
  // omega_a = 1 / (gamma_u + delta_a), the precision of the weighted mean in units of
  // sigma2_e (twofold.h's w_k at the effective size), 0 without units; gamma_aw = gamma_u omega_a.
  const arma::vec omega = weigh_counts(wm.n_eff, gamma_u);
  // Per region: W_r, kappa_r = gamma_v / D_r, S_r = sum_a w_a.(1 - gamma_aw) xbar_aw, T_r =
  // sum_a omega_a xbar_aw and t_r = sum_a omega_a ybar_aw.
  arma::vec W(R, arma::fill::zeros), ty(R, arma::fill::zeros);
  arma::mat S(R, p, arma::fill::zeros), Tx(R, p, arma::fill::zeros);
  arma::uvec sampled_region(R, arma::fill::zeros);
  for (arma::uword a = 0; a < m; ++a) {
    if (!wm.sampled[a]) continue;
    const int r = region[a];
    sampled_region[r] = 1;
    W[r] += omega[a];
    ty[r] += omega[a] * ybar[a];
    S.row(r) += (s.w[a] * (1 - gamma[a])) * xbar.row(a);
    Tx.row(r) += omega[a] * xbar.row(a);
  }
  const arma::vec D = 1 + gamma_v * W;
  const arma::vec kappa = gamma_v / D;
  // The effect of area a is linear in the residuals of its region's weighted means,
  // v_r + u_ra = gamma_aw r_a + (1 - gamma_aw) kappa_r sum_{b in r} omega_b r_b, so the
  // estimating equation sum_a [sum_j w_aj x_aj (y_aj - x_aj'beta) - w_a. xbar_aw (v_r + u_ra)]
  // = 0 is A beta = c with
  //   A = XwX - sum_a gamma_aw w_a. xbar_aw xbar_aw' - sum_r kappa_r S_r T_r',
  //   c = Xwy - sum_a gamma_aw w_a. xbar_aw ybar_aw - sum_r kappa_r S_r t_r.
  arma::mat gw_xbar = xbar;
  gw_xbar.each_col() %= gamma % s.w;
  arma::mat kS = S;
  kS.each_col() %= kappa;
  const arma::mat A = s.XwX - gw_xbar.t() * xbar - kS.t() * Tx;
  arma::mat A_inv;
  if (!invert_scaled(A, s.XwX.diag(), false, A_inv)) return false;
  const arma::vec beta = A_inv * (s.Xwy - gw_xbar.t() * ybar - kS.t() * ty);
  // The sandwich, as in the one-fold case: A beta_w - c(beta) = sum_aj w_aj z_aj (v_r + u_a +
  // e_aj) with z_aj = x_aj - g_a, g_a = gamma_aw xbar_aw + (omega_a / w_a.) kappa_r S_r (the
  // columns of A gathered by the unit whose y they multiply), so
  //   Phi_w = A^-1 [sigma2_e sum_aj w_aj^2 k_aj^2 z_aj z_aj' + sigma2_u sum_a c_a c_a'
  //                 + sigma2_v sum_r (sum_{a in r} c_a)(sum_{a in r} c_a)'] A^-T,
  // c_a = sum_j w_aj z_aj = w_a.(1 - gamma_aw) xbar_aw - omega_a kappa_r S_r, whose region sum
  // is S_r - kappa_r W_r S_r = S_r / D_r.
  const arma::vec w_sum = arma::clamp(s.w, kTiny, std::numeric_limits<double>::infinity());
  arma::mat G = xbar, C = xbar;
  G.each_col() %= gamma;
  C.each_col() %= s.w % (1 - gamma);
  for (arma::uword a = 0; a < m; ++a) {
    if (!wm.sampled[a]) continue;
    G.row(a) += (omega[a] / w_sum[a]) * kS.row(region[a]);
    C.row(a) -= omega[a] * kS.row(region[a]);
  }
  arma::mat w2G = G;
  w2G.each_col() %= s.w2;
  const arma::mat w2zz = s.Xw2X - s.w2x.t() * G - G.t() * s.w2x + G.t() * w2G;
  arma::mat S_D = S;
  S_D.each_col() /= D;
  const arma::mat M = sigma2_e * w2zz + sigma2_u * (C.t() * C) + regions.sigma2_v * (S_D.t() * S_D);
  const arma::mat phi = A_inv * M * A_inv.t();
  store_coefficients(wm, centre, intercept, beta, phi, Xmean, out);

  const arma::vec resid = ybar - xbar * beta;
  arma::vec v_sum(R, arma::fill::zeros);
  for (arma::uword a = 0; a < m; ++a) {
    if (wm.sampled[a]) v_sum[region[a]] += omega[a] * resid[a];
  }
  const arma::vec v = kappa % v_sum;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  out.v.set_size(R);
  for (int r = 0; r < R; ++r) out.v[r] = sampled_region[r] ? v[r] : nan;
  out.u.set_size(m);
  out.effect_mean.zeros(m);
  out.effect_sd.set_size(m);
  for (arma::uword a = 0; a < m; ++a) {
    const int r = region[a];
    if (wm.sampled[a]) {
      out.u[a] = gamma[a] * (resid[a] - v[r]);
      out.effect_mean[a] = v[r] + out.u[a];
    } else {
      out.u[a] = nan;
      if (sampled_region[r]) out.effect_mean[a] = v[r];
    }
    out.effect_sd[a] = std::sqrt(sigma2_e * effect_variance_ratio(
        gamma_u, gamma_v, wm.n_eff[a], sampled_region[r] ? D[r] : 0.0));
    out.eblup[a] += out.effect_mean[a];
  }
  // Given the weighted means, the effects are the BLUPs of the model of the means, whose
  // variances are the two-fold model's at the effective sizes.
  out.standardised_u.set_size(m);
  out.standardised_u.fill(nan);
  for (arma::uword a = 0; a < m; ++a) {
    if (!wm.sampled[a]) continue;
    const double var = area_blup_variance(sigma2_u, regions.sigma2_v, gamma[a], D[region[a]]);
    if (var > 0) out.standardised_u[a] = out.u[a] / std::sqrt(var);
  }
  out.standardised_v.set_size(R);
  out.standardised_v.fill(nan);
  for (int r = 0; r < R; ++r) {
    const double var = region_blup_variance(regions.sigma2_v, D[r]);
    if (sampled_region[r] && var > 0) out.standardised_v[r] = v[r] / std::sqrt(var);
  }
  return true;
}

PseudoEblup fit_pseudo_eblup(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                             const arma::Col<int>& area, int m, int intercept, double sigma2_u,
                             double sigma2_e, const arma::mat& Xmean, const arma::vec* scales,
                             const PseudoRegions* regions) {
  const arma::vec centre = covariate_centre(X, intercept);
  const WeightedSums s = sum_weighted_by_area(X, y, w, area, m, centre, scales);
  PseudoEblup out;
  if (regions != nullptr) {
    if (!solve_twofold_pseudo_eblup(s, centre, intercept, sigma2_u, sigma2_e, *regions, Xmean,
                                    out)) {
      fail("The weighted cross-product of the covariates is singular: the pseudo-EBLUP's "
           "coefficients are not identified.");
    }
    return out;
  }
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
                  double sigma2_e, Estimator estimator, const arma::vec* scales,
                  const PseudoRegions* regions)
      : X_(X), w_(w), area_(area), m_(m), intercept_(intercept), Xmean_(Xmean),
        sd_u_(std::sqrt(sigma2_u)), sd_e_(std::sqrt(sigma2_e)), estimator_(estimator), scales_(scales),
        regions_(regions),
        design_(build_sample_design(X, area, m, nullptr, scales)),
        centre_(covariate_centre(X, intercept)), eta_(X * beta),
        beta_centred_(design_.from_user * beta), truth_fixed_(Xmean * beta) {
    if (Xmean.n_rows != static_cast<arma::uword>(m)) {
      fail("The population means need one row per area and one column per covariate.");
    }
    if (regions != nullptr) {
      if (estimator == Estimator::henderson) {
        fail("Henderson's method III is not defined for the two-fold model.");
      }
      region_index_ = index_regions(design_, regions->area_region, regions->n_regions);
    }
  }

  int width() const override { return m_; }

  bool run(int, NormalStream& stream, double* out) const override {
    const int n = design_.n;
    arma::vec u_star(m_), e_star(n);
    // With regions the region effects come first, so that the areas' and units' draws follow
    // them in the stream.
    arma::vec v_star;
    if (regions_ != nullptr) {
      v_star.set_size(regions_->n_regions);
      stream.draw(v_star.memptr(), regions_->n_regions);
    }
    stream.draw(u_star.memptr(), m_);
    stream.draw(e_star.memptr(), n);
    u_star *= sd_u_;
    if (regions_ != nullptr) {
      const double sd_v = std::sqrt(regions_->sigma2_v);
      for (int a = 0; a < m_; ++a) u_star[a] += sd_v * v_star[regions_->area_region[a]];
    }
    // The refit reads y* - X beta, the drawn errors themselves, as the unweighted bootstrap's do.
    arma::vec v(n);
    for (int j = 0; j < n; ++j) {
      const double sd = scales_ != nullptr ? sd_e_ * (*scales_)[j] : sd_e_;
      v[j] = u_star[area_[j]] + sd * e_star[j];
    }
    FitData fit = design_.fit_template;
    design_.summarise_residuals(v, beta_centred_, fit);
    const arma::vec y_star = eta_ + v;
    const WeightedSums s = sum_weighted_by_area(X_, y_star, w_, area_, m_, centre_, scales_);
    PseudoEblup star;
    if (regions_ != nullptr) {
      const TwofoldVarianceFit vfit = estimate_twofold_components(
          fit, region_index_, estimator_ == Estimator::reml);
      if (!vfit.success) return false;
      const PseudoRegions refit{regions_->area_region, regions_->n_regions, vfit.sigma2_v};
      if (!solve_twofold_pseudo_eblup(s, centre_, intercept_, vfit.sigma2_u, vfit.sigma2_e, refit,
                                      Xmean_, star)) {
        return false;
      }
    } else {
      const VarianceFit vfit =
          estimator_ == Estimator::henderson
              ? fit_variance_at_moments(fit, solve_moment_equations(sum_weighted_henderson_moments(
                                                 design_, y_star, w_)))
              : estimate_variance_components(fit, estimator_ == Estimator::reml);
      if (!vfit.success) return false;
      if (!solve_pseudo_eblup(s, centre_, intercept_, vfit.sigma2_u, vfit.sigma2_e, Xmean_,
                              star)) {
        return false;
      }
    }
    // u_star holds v*_r + u*_a with regions.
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
  const PseudoRegions* regions_;
  SampleDesign design_;
  RegionIndex region_index_;
  arma::vec centre_, eta_, beta_centred_, truth_fixed_;
};

}  // namespace

ReplicateTotals bootstrap_pseudo_mse(const arma::mat& X, const arma::vec& w,
                                     const arma::Col<int>& area, int m, int intercept,
                                     const arma::mat& Xmean, const arma::vec& beta,
                                     double sigma2_u, double sigma2_e, Estimator estimator,
                                     const arma::vec* scales, uint64_t seed, int first, int count,
                                     int ncores, const PseudoRegions* regions) {
  const PseudoBootstrap task(X, w, area, m, intercept, Xmean, beta, sigma2_u, sigma2_e, estimator,
                             scales, regions);
  return run_replicates(task, seed, first, count, ncores);
}
