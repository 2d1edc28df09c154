// model.cpp: the fit and the bootstrap of the unit-level model for any model description, composed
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

// The population of the model description, or none: no rows of means, infinite sizes.
static arma::mat population_means(const UnitModel& model) {
  // Without population means the fits still need a matrix of the right shape, m rows by p columns,
  // so zeros stand in; fit_model() then drops the EBLUPs computed from them.
  return model.Xmean != nullptr ? *model.Xmean
                                : arma::mat(model.m, model.X.n_cols, arma::fill::zeros);
}
static arma::vec population_sizes(const UnitModel& model) {
  // A missing Npop becomes infinity rather than 0 or a sentinel, so any finite sample count
  // divided by the size is exactly 0.
  if (model.Npop != nullptr) return *model.Npop;
  return arma::vec(model.m, arma::fill::value(std::numeric_limits<double>::infinity()));
}

// The size a_a of every area in the likelihood and the shrinkage: its unit count, or with scales
// the sum of its units' precisions k^-2 (statistics.h), summed as sum_by_area() sums.
static arma::vec area_sizes(const UnitModel& model) {
  const arma::uword n = model.X.n_rows;
  // A longer vector passes and its surplus entries are ignored; a shorter one must stop here,
  // before the loop below indexes it.
  if (model.scales != nullptr && model.scales->n_elem < n) fail_out_of_bounds();
  // With ones the sum by area is a plain unit count, so both cases share one path: two units give
  // 2 without scales, and with k = 1 and k = 2 they give 1 + 0.25 = 1.25.
  arma::mat precision(n, 1, arma::fill::ones);
  if (model.scales != nullptr) {
    for (arma::uword i = 0; i < n; ++i) {
      const double k = (*model.scales)[i];
      precision[i] = 1 / (k * k);
    }
  }
  return sum_by_area(precision, model.area, model.m);
}

// Sums in long double, term by term in order, as R's sum() adds: the log-likelihood then has the
// bits that R's own computation of it always gave.
double loglik_at_estimates(const UnitModel& model, double sigma2_u, double sigma2_v,
                           double sigma2_e, const arma::mat& vcov) {
  const double n = model.X.n_rows;
  // As n is already a double, the subtraction cannot wrap around as unsigned counts would. The
  // covariate count p is read from vcov: 100 units and 3 coefficients give nu = 97 under REML, 100
  // under ML.
  const double nu = model.reml() ? n - vcov.n_cols : n;
  // This call must come before the loop over the scales, since it is what checks that they have at
  // least n entries.
  const arma::vec a = area_sizes(model);
  const double gamma_u = sigma2_u / sigma2_e;
  long double log_det_K = 0, log_det_A = 0, log_det_R = 0;
  if (model.scales != nullptr) {
    for (arma::uword i = 0; i < model.X.n_rows; ++i) {
      const double k = (*model.scales)[i];
      log_det_K += std::log(k * k);
    }
  }
  // Empty without regions, so the region loop further down then adds nothing and gamma_v has no
  // effect.
  std::vector<long double> W(model.has_regions() ? model.n_regions : 0, 0.0L);
  if (model.has_regions() && model.area_region->n_elem < static_cast<arma::uword>(model.m)) {
    fail_out_of_bounds();
  }
  for (int i = 0; i < model.m; ++i) {
    // An area without sample adds log(1) = 0 and no weight to its region. Skipping it also means
    // its region code is not range-checked here.
    if (a[i] == 0) continue;
    log_det_A += std::log1p(gamma_u * a[i]);
    if (model.has_regions()) {
      const int r = (*model.area_region)[i];
      if (r < 0 || r >= model.n_regions) fail_out_of_bounds();
      // With gamma_u = 0.5 and a = 4, the area adds log 3 to log_det_A and 4 / 3 to its region's
      // W. The sum must be complete for a region before its logarithm is taken, hence the separate
      // loop over W.
      W[r] += a[i] / (1 + gamma_u * a[i]);
    }
  }
  const double gamma_v = sigma2_v / sigma2_e;
  for (const long double w : W) {
    // Regions without a sampled area have w = 0 and are passed over. The cast selects the double
    // version of log1p; the long double one could change the last bits of the result.
    if (w > 0) log_det_R += std::log1p(gamma_v * static_cast<double>(w));
  }
  // The factor of log(sigma2_e) is n under REML too, not nu: the p remaining powers enter through
  // vcov, which must therefore be the full covariance, with sigma2_e not divided out.
  const double log_det_V = n * std::log(sigma2_e) + static_cast<double>(log_det_K) +
                           static_cast<double>(log_det_A) + static_cast<double>(log_det_R);
  // The last nu stands in for the quadratic form of the residuals, so neither the response nor
  // beta is read, and the value holds for variances at which that form equals nu.
  double value = -0.5 * (nu * std::log(2 * M_PI) + log_det_V + nu);
  // With no covariates there is no determinant to add, and nu equals n.
  if (model.reml() && vcov.n_cols > 0) {
    double log_det_vcov = 0, sign = 0;
    arma::log_det(log_det_vcov, sign, vcov);
    value += 0.5 * log_det_vcov;
  }
  return value;
}

// The conditional distribution of the one-fold area effects given the sample (Molina and Rao
// 2010, sec. 3): N(u_a, sigma2_u (1 - gamma_a)) in sampled areas, gamma_a the shrinkage factor
// of the area's size a_a, and N(0, sigma2_u) elsewhere.
static void distribute_one_fold_effects(const UnitModel& model, ModelResult& out) {
  // Reads u, sigma2_u and sigma2_e from the result, so the caller must have filled them in first.
  const arma::vec gamma = shrinkage_factors(area_sizes(model), out.sigma2_u / out.sigma2_e);
  out.effect_mean.zeros(model.m);
  out.effect_sd.set_size(model.m);
  for (int a = 0; a < model.m; ++a) {
    // A NaN marks an area without sample; its mean stays at 0 while out.u keeps the NaN for the
    // caller.
    if (!std::isnan(out.u[a])) out.effect_mean[a] = out.u[a];
    // For example, sigma2_u = 2 and gamma_a = 0.75 leave a variance of 0.5, an sd of about 0.71.
    out.effect_sd[a] = std::sqrt(out.sigma2_u * (1 - gamma[a]));
  }
}

ModelResult fit_model(const UnitModel& model) {
  const arma::mat Xmean = population_means(model);
  const arma::vec Npop = population_sizes(model);
  const bool reml = model.reml();
  ModelResult out;
  // Refused up front because neither branch below could honour it: the two-fold fit is not told
  // the estimator, and the Henderson fit takes no scales.
  if (model.estimator == Estimator::henderson && (model.has_regions() || model.scales != nullptr)) {
    fail("Henderson's method III is defined for the one-fold model with a common unit variance.");
  }
  if (model.has_regions()) {
    // The two-fold fit supplies the conditional means and sds of the effects itself, so
    // distribute_one_fold_effects() is needed in the other branch alone.
    TwofoldModelFit fit = fit_twofold(model.X, model.y, model.area, model.m, *model.area_region,
                                      model.n_regions, reml, Xmean, Npop, model.scales);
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
    // The design weights reach just the Henderson fit, and the scales just the likelihood fit; a
    // REML or ML fit here ignores model.weights.
    ModelFit fit = model.estimator == Estimator::henderson
                       ? fit_nested_error_henderson(model.X, model.y, model.area, model.m, Xmean,
                                                    Npop, model.weights)
                       : fit_nested_error(model.X, model.y, model.area, model.m, reml, Xmean, Npop,
                                          model.scales);
    out.beta = std::move(fit.beta);
    out.vcov = std::move(fit.vcov);
    out.sigma2_u = fit.sigma2_u;
    out.sigma2_e = fit.sigma2_e;
    out.u = std::move(fit.u);
    out.eblup = std::move(fit.eblup);
    out.converged = fit.converged;
    distribute_one_fold_effects(model, out);
  }
  if (model.Xmean == nullptr) out.eblup.reset();
  // Comes last because it needs the variances and vcov already moved into the result. It is
  // computed whether or not the fit converged; without regions sigma2_v is still 0.
  out.loglik = loglik_at_estimates(model, out.sigma2_u, out.sigma2_v, out.sigma2_e, out.vcov);
  return out;
}

// The plain bootstrap, on R's generator: the one-fold model with a common unit variance (no
// scales, no variance function) fitted by REML or ML.
static bool plain_bootstrap(const UnitModel& model) {
  // This one test divides the work: bootstrap_model_mse() demands it and
  // bootstrap_model_replicates() refuses it, so no model description is accepted by both.
  return !model.has_regions() && model.scales == nullptr && model.variance_Z == nullptr &&
         model.estimator != Estimator::henderson && !model.pseudo;
}

MseEstimate bootstrap_model_mse(const UnitModel& model, const ModelParameters& params, int B,
                                int ncores, NormalSource& draws,
                                const DesignSummaries* summaries) {
  if (!plain_bootstrap(model)) {
    fail("Only the one-fold model with a common unit variance, fitted by REML or ML, has a "
         "bootstrap on the caller's generator; the others run on the replicate engine.");
  }
  const arma::mat Xmean = population_means(model);
  const arma::vec Npop = population_sizes(model);
  // From here X and the area codes are not passed on: the design enters through the summaries
  // alone, which must therefore describe the same sample as the model.
  if (summaries != nullptr) {
    return bootstrap_mse_from_summaries(*summaries, Xmean, Npop, params.beta, params.sigma2_u,
                                        params.sigma2_e, B, model.reml(), ncores, draws);
  }
  return bootstrap_mse(model.X, model.area, model.m, Xmean, Npop, params.beta, params.sigma2_u,
                       params.sigma2_e, B, model.reml(), ncores, draws);
}

ReplicateTotals bootstrap_model_replicates(const UnitModel& model, const ModelParameters& params,
                                           const DesignSummaries* summaries,
                                           const arma::vec* rest_scale2, uint64_t seed,
                                           int first, int count, int ncores) {
  if (plain_bootstrap(model)) {
    fail("The one-fold model with a common unit variance, fitted by REML or ML, has its "
         "bootstrap on the caller's generator (bootstrap_model_mse()).");
  }
  const arma::mat Xmean = population_means(model);
  const arma::vec Npop = population_sizes(model);
  // Handled before the checks below, which thus do not apply to it: regions, scales and either
  // estimator are passed on, while summaries and rest_scale2 are not used.
  if (model.pseudo) {
    if (model.weights == nullptr) fail("A pseudo-EBLUP needs the design weights of the sample.");
    // The structure is filled even without regions, with the area codes as a filler, but a null
    // pointer is then passed in its place.
    const PseudoRegions regions{model.has_regions() ? *model.area_region : model.area,
                                model.n_regions, params.sigma2_v};
    return bootstrap_pseudo_mse(model.X, *model.weights, model.area, model.m, model.intercept,
                                Xmean,
                                params.beta, params.sigma2_u, params.sigma2_e, model.estimator,
                                model.scales, seed, first, count, ncores,
                                model.has_regions() ? &regions : nullptr);
  }
  const bool reml = model.reml();
  const bool henderson = model.estimator == Estimator::henderson;
  // The summary bootstrap has no parameter for scales, so without this stop they would be dropped
  // silently; the same holds for variance_Z in the next check.
  if (model.scales != nullptr && summaries != nullptr) {
    fail("A model with error scales has a bootstrap drawn unit by unit only.");
  }
  if (model.variance_Z != nullptr && (model.has_regions() || summaries != nullptr)) {
    fail("A variance function is re-estimated in the bootstrap of the one-fold model drawn unit by "
         "unit only.");
  }
  if (henderson && (model.has_regions() || model.scales != nullptr)) {
    fail("Henderson's method III is defined for the one-fold model with a common unit variance.");
  }
  // A null two_fold means the one-fold model. The lambda captures by reference, which is sound
  // because it is called just within this function.
  const auto run = [&](const RegionModel* two_fold) {
    if (summaries != nullptr) {
      return bootstrap_summary_replicates(*summaries, Xmean, Npop, params.beta, params.sigma2_u,
                                          params.sigma2_e, reml, henderson, two_fold, seed, first,
                                          count, ncores);
    }
    return bootstrap_unit_replicates(model.X, model.area, model.m, Xmean, Npop, params.beta,
                                     params.sigma2_u, params.sigma2_e, reml, henderson, two_fold,
                                     model.scales, rest_scale2, model.variance_Z, seed, first,
                                     count, ncores);
  };
  if (!model.has_regions()) return run(nullptr);
  // Kept as a local so that the pointer handed to run() stays valid until the replicates are done.
  const RegionModel regions{*model.area_region, model.n_regions, params.sigma2_v};
  return run(&regions);
}
