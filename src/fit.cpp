// fit.cpp: the fit of the nested-error model, its area effects and its EBLUPs.
#include "fit.h"

#include <cmath>
#include <limits>

#include "failure.h"

double predict_area_effect(const VarianceFit& vfit, arma::uword k) {
  return (vfit.ratio * vfit.eval.w(k)) * vfit.eval.resid(k);
}

// Every sampled area needs its row of Xmean and its population size.
static void check_population_rows(const SampleDesign& design, const arma::mat& Xmean,
                                  const arma::vec& Npop) {
  for (const int a : design.sampled_areas) {
    if (static_cast<arma::uword>(a) >= Xmean.n_rows || static_cast<arma::uword>(a) >= Npop.n_elem) {
      fail_out_of_bounds();
    }
  }
}

// The plain mean of the residuals y - X beta of sampled area k's units, from a FitData with
// scales.
static double plain_residual(const FitData& fit, const arma::vec& beta, arma::uword k) {
  double r = fit.rbar_units[k];
  for (int j = 0; j < fit.p; ++j) {
    r -= fit.xbar_units.at(k, j) * (beta[j] - fit.beta_ref[j]);
  }
  return r;
}

arma::vec predict_area_means(const SampleDesign& design, const FitData& fit,
                             const arma::vec& beta, const arma::vec& resid,
                             const arma::vec& effect, const arma::mat& Xmean,
                             const arma::vec& Npop) {
  arma::vec eblup = Xmean * beta;
  check_population_rows(design, Xmean, Npop);
  for (arma::uword k = 0; k < design.sampled_areas.size(); ++k) {
    const arma::uword a = design.sampled_areas[k];
    // With f = n_a / N_a this is f ybar_a + (1 - f)(Xr_a beta + u_a), Xr_a being the mean of the
    // covariates over the units outside the sample, written as Xmean_a beta + f resid_a +
    // (1 - f) u_a; an infinite or unknown N_a gives f = 0.
    // With scales, the observed part is the plain mean of the sample units' residuals, while
    // resid and u are precision-weighted.
    const double N = Npop[a];
    const double n = fit.has_scales() ? fit.units[k] : fit.nd[k];
    const double f = std::abs(N) <= std::numeric_limits<double>::max() ? n / N : 0.0;
    const double r = fit.has_scales() ? plain_residual(fit, beta, k) : resid[k];
    eblup[a] = (f * r + eblup[a]) + (1 - f) * effect[k];
  }
  return eblup;
}

arma::vec predict_area_means(const SampleDesign& design, const FitData& fit,
                             const VarianceFit& vfit, const arma::mat& Xmean,
                             const arma::vec& Npop) {
  arma::vec effect(design.sampled_areas.size());
  for (arma::uword k = 0; k < effect.n_elem; ++k) effect[k] = predict_area_effect(vfit, k);
  return predict_area_means(design, fit, vfit.eval.beta, vfit.eval.resid, effect, Xmean, Npop);
}

ModelFit fit_nested_error(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                          int m, bool reml, const arma::mat& Xmean, const arma::vec& Npop,
                          const arma::vec* scales) {
  const SampleDesign design = build_sample_design(X, area, m, &y, scales);
  return summarise_model_fit(design, estimate_variance_components(design.fit_template, reml),
                             Xmean, Npop);
}

ModelFit summarise_model_fit(const SampleDesign& design, const VarianceFit& vfit,
                             const arma::mat& Xmean, const arma::vec& Npop) {
  if (!vfit.success) fail("Estimation of the variance components failed.");
  const FitData& fit = design.fit_template;
  const int m = design.m;

  ModelFit out;
  out.u.set_size(m);
  out.u.fill(std::numeric_limits<double>::quiet_NaN());
  for (arma::uword k = 0; k < design.sampled_areas.size(); ++k) {
    out.u[design.sampled_areas[k]] = predict_area_effect(vfit, k);
  }

  // A^-1 = R^-1 R^-T from the Cholesky factor that the search already holds; the covariance of
  // beta = T beta~ is T (sigma2_e A^-1) T'.
  const arma::mat R_inv = arma::inv(arma::trimatu(vfit.eval.R));
  const arma::mat A_inv = R_inv * R_inv.t();
  out.vcov = design.to_user * (vfit.sigma2_e * A_inv) * design.to_user.t();
  out.eblup = predict_area_means(design, fit, vfit, design.centre_population_means(Xmean), Npop);
  out.beta = design.to_user * vfit.eval.beta;
  out.sigma2_u = vfit.sigma2_u;
  out.sigma2_e = vfit.sigma2_e;
  out.converged = vfit.converged;
  return out;
}
