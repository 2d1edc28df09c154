// model.cpp: the fit and the bootstrap of the unit-level model for any specification, composed
// from the one-fold and two-fold fits.
#include "model.h"

#include <cmath>
#include <limits>
#include <vector>

#include "bootstrap.h"
#include "failure.h"
#include "fit.h"
#include "henderson.h"
#include "pseudo.h"
#include "statistics.h"
#include "twofold.h"
#include "variance.h"

// The population of the specification, or none: no rows of means, infinite sizes.
static arma::mat population_means(const ModelSpec& spec) {
  return spec.Xmean != nullptr ? *spec.Xmean : arma::mat(spec.m, spec.X.n_cols, arma::fill::zeros);
}
static arma::vec population_sizes(const ModelSpec& spec) {
  if (spec.Npop != nullptr) return *spec.Npop;
  return arma::vec(spec.m, arma::fill::value(std::numeric_limits<double>::infinity()));
}

// The size a_a of every area in the likelihood and the shrinkage: its unit count, or with scales
// the sum of its units' precisions k^-2 (statistics.h), summed as sum_by_area() sums.
static arma::vec area_sizes(const ModelSpec& spec) {
  const arma::uword n = spec.X.n_rows;
  if (spec.scales != nullptr && spec.scales->n_elem < n) fail_out_of_bounds();
  arma::mat precision(n, 1, arma::fill::ones);
  if (spec.scales != nullptr) {
    for (arma::uword i = 0; i < n; ++i) {
      const double k = (*spec.scales)[i];
      precision[i] = 1 / (k * k);
    }
  }
  return sum_by_area(precision, spec.area, spec.m);
}

// Sums in long double, term by term in order, as R's sum() adds: the log-likelihood then has the
// bits that R's own computation of it always gave.
double loglik_at_estimates(const ModelSpec& spec, double sigma2_u, double sigma2_v,
                           double sigma2_e, const arma::mat& vcov) {
  const double n = spec.X.n_rows;
  const double nu = spec.reml() ? n - vcov.n_cols : n;
  const arma::vec a = area_sizes(spec);
  const double gamma_u = sigma2_u / sigma2_e;
  long double log_det_K = 0, log_det_A = 0, log_det_R = 0;
  if (spec.scales != nullptr) {
    for (arma::uword i = 0; i < spec.X.n_rows; ++i) {
      const double k = (*spec.scales)[i];
      log_det_K += std::log(k * k);
    }
  }
  std::vector<long double> W(spec.has_regions() ? spec.n_regions : 0, 0.0L);
  if (spec.has_regions() && spec.area_region->n_elem < static_cast<arma::uword>(spec.m)) {
    fail_out_of_bounds();
  }
  for (int i = 0; i < spec.m; ++i) {
    if (a[i] == 0) continue;
    log_det_A += std::log1p(gamma_u * a[i]);
    if (spec.has_regions()) {
      const int r = (*spec.area_region)[i];
      if (r < 0 || r >= spec.n_regions) fail_out_of_bounds();
      W[r] += a[i] / (1 + gamma_u * a[i]);
    }
  }
  const double gamma_v = sigma2_v / sigma2_e;
  for (const long double w : W) {
    if (w > 0) log_det_R += std::log1p(gamma_v * static_cast<double>(w));
  }
  const double log_det_V = n * std::log(sigma2_e) + static_cast<double>(log_det_K) +
                           static_cast<double>(log_det_A) + static_cast<double>(log_det_R);
  double value = -0.5 * (nu * std::log(2 * M_PI) + log_det_V + nu);
  if (spec.reml() && vcov.n_cols > 0) {
    double log_det_vcov = 0, sign = 0;
    arma::log_det(log_det_vcov, sign, vcov);
    value += 0.5 * log_det_vcov;
  }
  return value;
}

// The conditional distribution of the one-fold area effects given the sample (Molina and Rao
// 2010, sec. 3): N(u_a, sigma2_u (1 - gamma_a)) in sampled areas, gamma_a the shrinkage factor
// of the area's size a_a, and N(0, sigma2_u) elsewhere.
static void distribute_one_fold_effects(const ModelSpec& spec, ModelResult& out) {
  const arma::vec gamma = shrinkage_factors(area_sizes(spec), out.sigma2_u / out.sigma2_e);
  out.effect_mean.zeros(spec.m);
  out.effect_sd.set_size(spec.m);
  for (int a = 0; a < spec.m; ++a) {
    if (!std::isnan(out.u[a])) out.effect_mean[a] = out.u[a];
    out.effect_sd[a] = std::sqrt(out.sigma2_u * (1 - gamma[a]));
  }
}

ModelResult fit_model(const ModelSpec& spec) {
  const arma::mat Xmean = population_means(spec);
  const arma::vec Npop = population_sizes(spec);
  const bool reml = spec.reml();
  ModelResult out;
  if (spec.estimator == Estimator::henderson && (spec.has_regions() || spec.scales != nullptr)) {
    fail("Henderson's method III is defined for the one-fold model with a common unit variance.");
  }
  if (spec.has_regions()) {
    TwofoldModelFit fit = fit_twofold(spec.X, spec.y, spec.area, spec.m, *spec.area_region,
                                      spec.n_regions, reml, Xmean, Npop, spec.scales);
    out.beta = std::move(fit.beta);
    out.vcov = std::move(fit.vcov);
    out.sigma2_u = fit.sigma2_u;
    out.sigma2_v = fit.sigma2_v;
    out.sigma2_e = fit.sigma2_e;
    out.u = std::move(fit.u);
    out.v = std::move(fit.v);
    out.effect_mean = std::move(fit.effect_mean);
    out.effect_sd = std::move(fit.effect_sd);
    out.eblup = std::move(fit.eblup);
    out.converged = fit.converged;
    out.region_precision = std::move(fit.region_precision);
    out.standardised_u = std::move(fit.standardised_u);
    out.standardised_v = std::move(fit.standardised_v);
  } else {
    ModelFit fit = spec.estimator == Estimator::henderson
                       ? fit_nested_error_henderson(spec.X, spec.y, spec.area, spec.m, Xmean,
                                                    Npop, spec.weights)
                       : fit_nested_error(spec.X, spec.y, spec.area, spec.m, reml, Xmean, Npop,
                                          spec.scales);
    out.beta = std::move(fit.beta);
    out.vcov = std::move(fit.vcov);
    out.sigma2_u = fit.sigma2_u;
    out.sigma2_e = fit.sigma2_e;
    out.u = std::move(fit.u);
    out.eblup = std::move(fit.eblup);
    out.converged = fit.converged;
    distribute_one_fold_effects(spec, out);
  }
  if (spec.Xmean == nullptr) out.eblup.reset();
  out.loglik = loglik_at_estimates(spec, out.sigma2_u, out.sigma2_v, out.sigma2_e, out.vcov);
  return out;
}

// The plain bootstrap, on R's generator: the one-fold model with a common unit variance (no
// scales, no variance function) fitted by REML or ML.
static bool plain_bootstrap(const ModelSpec& spec) {
  return !spec.has_regions() && spec.scales == nullptr && spec.variance_Z == nullptr &&
         spec.estimator != Estimator::henderson && !spec.pseudo;
}

MseEstimate bootstrap_model_mse(const ModelSpec& spec, const ModelParameters& params, int B,
                                int ncores, NormalSource& draws,
                                const DesignSummaries* summaries) {
  if (!plain_bootstrap(spec)) {
    fail("Only the one-fold model with a common unit variance, fitted by REML or ML, has a "
         "bootstrap on the caller's generator; the others run on the replicate engine.");
  }
  const arma::mat Xmean = population_means(spec);
  const arma::vec Npop = population_sizes(spec);
  if (summaries != nullptr) {
    return bootstrap_mse_from_summaries(*summaries, Xmean, Npop, params.beta, params.sigma2_u,
                                        params.sigma2_e, B, spec.reml(), ncores, draws);
  }
  return bootstrap_mse(spec.X, spec.area, spec.m, Xmean, Npop, params.beta, params.sigma2_u,
                       params.sigma2_e, B, spec.reml(), ncores, draws);
}

ReplicateTotals bootstrap_model_replicates(const ModelSpec& spec, const ModelParameters& params,
                                           const DesignSummaries* summaries,
                                           const arma::vec* rest_scale2, uint64_t seed,
                                           int first, int count, int ncores) {
  if (plain_bootstrap(spec)) {
    fail("The one-fold model with a common unit variance, fitted by REML or ML, has its "
         "bootstrap on the caller's generator (bootstrap_model_mse()).");
  }
  const arma::mat Xmean = population_means(spec);
  const arma::vec Npop = population_sizes(spec);
  if (spec.pseudo) {
    if (spec.weights == nullptr) fail("A pseudo-EBLUP needs the design weights of the sample.");
    const PseudoRegions regions{spec.has_regions() ? *spec.area_region : spec.area,
                                spec.n_regions, params.sigma2_v};
    return bootstrap_pseudo_mse(spec.X, *spec.weights, spec.area, spec.m, spec.intercept, Xmean,
                                params.beta, params.sigma2_u, params.sigma2_e, spec.estimator,
                                spec.scales, seed, first, count, ncores,
                                spec.has_regions() ? &regions : nullptr);
  }
  const bool reml = spec.reml();
  const bool henderson = spec.estimator == Estimator::henderson;
  if (spec.scales != nullptr && summaries != nullptr) {
    fail("A model with error scales has a bootstrap drawn unit by unit only.");
  }
  if (spec.variance_Z != nullptr && (spec.has_regions() || summaries != nullptr)) {
    fail("A variance function is re-estimated in the bootstrap of the one-fold model drawn unit by "
         "unit only.");
  }
  if (henderson && (spec.has_regions() || spec.scales != nullptr)) {
    fail("Henderson's method III is defined for the one-fold model with a common unit variance.");
  }
  const auto run = [&](const RegionModel* two_fold) {
    if (summaries != nullptr) {
      return bootstrap_summary_replicates(*summaries, Xmean, Npop, params.beta, params.sigma2_u,
                                          params.sigma2_e, reml, henderson, two_fold, seed, first,
                                          count, ncores);
    }
    return bootstrap_unit_replicates(spec.X, spec.area, spec.m, Xmean, Npop, params.beta,
                                     params.sigma2_u, params.sigma2_e, reml, henderson, two_fold,
                                     spec.scales, rest_scale2, spec.variance_Z, seed, first,
                                     count, ncores);
  };
  if (!spec.has_regions()) return run(nullptr);
  const RegionModel regions{*spec.area_region, spec.n_regions, params.sigma2_v};
  return run(&regions);
}
