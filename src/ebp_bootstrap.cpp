// ebp_bootstrap.cpp: the EBP's bootstrap populations on the replicate engine: their draws, the
// refit of their samples, and the values the census walk reads.
#include "ebp_bootstrap.h"

#include "varfun.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "failure.h"
#include "pseudo.h"

// 2^32: a uniform on [0, 1) in steps of 2^-52 times it, floored, is a whole number below 2^32,
// the form of the seeds R hands over (combine_seed()).
static constexpr double kSeedRange = 4294967296.0;

// Throws Failure unless the model description and parameters fit together: n units with codes in
// 0..m-1, n scales, regions codes in 0..n_regions-1, p coefficients.
static void check_bootstrap_model(const UnitModel& model, const ModelParameters& params) {
  const arma::uword n = model.X.n_rows;
  if (model.m < 1 || model.area.n_elem != n || params.beta.n_elem != model.X.n_cols) {
    fail("The bootstrap needs one area code per sample unit and one coefficient per covariate.");
  }
  for (arma::uword j = 0; j < n; ++j) {
    if (model.area[j] < 0 || model.area[j] >= model.m) fail("Area codes must be in 0..m-1.");
  }
  if (model.scales != nullptr && model.scales->n_elem != n) {
    fail("The bootstrap needs one error scale per sample unit.");
  }
  if (model.has_regions()) {
    if (model.area_region->n_elem != static_cast<arma::uword>(model.m)) {
      fail("The bootstrap needs one region code per area.");
    }
    for (int a = 0; a < model.m; ++a) {
      const int r = (*model.area_region)[a];
      if (r < 0 || r >= model.n_regions) fail("Region codes must be in 0..n_regions-1.");
    }
  }
}

// draw_ebp_bootstrap() of a model description already checked.
static EbpBootstrapDraws draw_checked(const UnitModel& model, const ModelParameters& params,
                                      NormalStream& stream) {
  const int n = static_cast<int>(model.X.n_rows);
  EbpBootstrapDraws out{arma::vec(model.m), arma::vec(n), arma::vec(4)};
  arma::vec v;
  if (model.has_regions()) {
    v.set_size(model.n_regions);
    stream.draw(v.memptr(), model.n_regions);
    v *= std::sqrt(params.sigma2_v);
  }
  stream.draw(out.u.memptr(), model.m);
  out.u *= std::sqrt(params.sigma2_u);
  if (model.has_regions()) {
    for (int a = 0; a < model.m; ++a) out.u[a] += v[(*model.area_region)[a]];
  }
  stream.draw(out.e.memptr(), n);
  const double sd_e = std::sqrt(params.sigma2_e);
  for (int j = 0; j < n; ++j) {
    out.e[j] *= model.scales != nullptr ? sd_e * (*model.scales)[j] : sd_e;
  }
  for (int k = 0; k < 4; ++k) out.seeds[k] = std::floor(stream.uniform() * kSeedRange);
  return out;
}

EbpBootstrapDraws draw_ebp_bootstrap(const UnitModel& model, const ModelParameters& params,
                                     NormalStream& stream) {
  check_bootstrap_model(model, params);
  return draw_checked(model, params, stream);
}

namespace {

// Replicate b of the EBP's bootstrap (bootstrap_ebp_refits()).
class EbpBootstrap : public ReplicateTask {
 public:
  EbpBootstrap(const UnitModel& model, const ModelParameters& params, const arma::uvec& linked,
               const arma::vec* pseudo_weights, int intercept)
      : model_(model), params_(params), linked_(linked), pseudo_weights_(pseudo_weights),
        intercept_(intercept),
        layout_{static_cast<int>(model.X.n_cols), model.m, static_cast<int>(linked.n_elem),
                model.variance_Z != nullptr ? static_cast<int>(model.variance_Z->n_cols) : 0},
        eta_(model.X * params.beta), no_means_(model.m, model.X.n_cols, arma::fill::zeros) {
    check_bootstrap_model(model, params);
    for (const arma::uword j : linked) {
      if (j >= model.X.n_rows) fail("Linked sample units must be among the sample's units.");
    }
    if (pseudo_weights != nullptr && pseudo_weights->n_elem != model.X.n_rows) {
      fail("The bootstrap needs one design weight per sample unit.");
    }
  }

  int width() const override { return layout_.width(); }

  bool run(int, NormalStream& stream, double* out) const override {
    const EbpBootstrapDraws draws = draw_checked(model_, params_, stream);
    const arma::uword n = model_.X.n_rows;
    arma::vec z(n);
    for (arma::uword j = 0; j < n; ++j) z[j] = eta_[j] + draws.u[model_.area[j]] + draws.e[j];
    // The fit's own model description on the bootstrap sample; the census walk needs no EBLUPs.
    UnitModel refit_model(model_.X, z, model_.area, model_.m);
    refit_model.estimator = model_.estimator;
    refit_model.scales = model_.scales;
    refit_model.weights = model_.weights;
    refit_model.area_region = model_.area_region;
    refit_model.n_regions = model_.n_regions;
    ModelResult refit;
    VarianceFunctionFit variance;
    try {
      if (model_.variance_Z != nullptr) {
        variance = fit_log_linear_variance(model_.X, z, model_.area, model_.m, model_.reml(),
                                           *model_.variance_Z);
        refit_model.scales = &variance.scales;
      }
      refit = fit_model(refit_model);
    } catch (const std::runtime_error&) {
      // A refit that fails (Failure, or a numerical error of Armadillo) counts the replicate
      // out; errors of logic (bounds) still stop the run.
      return false;
    }
    arma::vec beta = refit.beta, effect_mean = refit.effect_mean, effect_sd = refit.effect_sd;
    if (pseudo_weights_ != nullptr) {
      // The pseudo-EBP's coefficients and pseudo-conditional effects at the refit's variance
      // components, as the point estimates have them.
      // With regions, the two-fold pseudo-EBLUP's distributions of v_r + u_ra.
      PseudoEblup pseudo;
      try {
        const PseudoRegions regions{model_.has_regions() ? *model_.area_region : model_.area,
                                    model_.n_regions, refit.sigma2_v};
        pseudo = fit_pseudo_eblup(model_.X, z, *pseudo_weights_, model_.area, model_.m, intercept_,
                                  refit.sigma2_u, refit.sigma2_e, no_means_, refit_model.scales,
                                  model_.has_regions() ? &regions : nullptr);
      } catch (const std::runtime_error&) {
        return false;
      }
      beta = pseudo.beta;
      if (model_.has_regions()) {
        effect_mean = pseudo.effect_mean;
        effect_sd = pseudo.effect_sd;
      } else {
        pseudo_effect_distributions(pseudo, refit.sigma2_u, effect_mean, effect_sd);
      }
    }
    const EbpBootstrapLayout& l = layout_;
    std::copy(beta.begin(), beta.end(), out + l.beta());
    out[l.sigma2_e()] = refit.sigma2_e;
    std::copy(effect_mean.begin(), effect_mean.end(), out + l.effect_mean());
    std::copy(effect_sd.begin(), effect_sd.end(), out + l.effect_sd());
    std::copy(draws.u.begin(), draws.u.end(), out + l.u());
    std::copy(draws.seeds.begin(), draws.seeds.end(), out + l.seeds());
    for (int k = 0; k < l.linked; ++k) out[l.z_linked() + k] = z[linked_[k]];
    std::copy(variance.delta.begin(), variance.delta.end(), out + l.delta());
    return true;
  }

 private:
  const UnitModel& model_;
  const ModelParameters& params_;
  const arma::uvec& linked_;
  const arma::vec* pseudo_weights_;
  int intercept_;
  EbpBootstrapLayout layout_;
  arma::vec eta_;
  arma::mat no_means_;
};

}  // namespace

ReplicateValues bootstrap_ebp_refits(const UnitModel& model, const ModelParameters& params,
                                     const arma::uvec& linked, const arma::vec* pseudo_weights,
                                     int intercept, uint64_t seed, int first, int count,
                                     int ncores) {
  const EbpBootstrap task(model, params, linked, pseudo_weights, intercept);
  return run_replicate_values(task, seed, first, count, ncores);
}
