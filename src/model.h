// model.h: the one fit of the unit-level model for any description (unit_model.h): the variance
// components, coefficients, area (and region) effects, the conditional distribution of every
// area's effect given the sample, the EBLUPs and the log-likelihood at the estimates. It composes
// the one-fold fit (fit.h) and the two-fold one (twofold.h); everything a caller reports or
// simulates from comes from here.
#pragma once
#include <cstdint>

#include "arma.h"
#include "unit_model.h"

// A fit in the caller's parametrisation. Per-area vectors have m entries (area codes); per-region
// ones n_regions entries, empty without regions.
struct ModelResult {
  arma::vec beta;           // p coefficients
  arma::mat vcov;           // p x p covariance of beta
  double sigma2_u = 0;      // area variance
  double sigma2_v = 0;      // region variance (0 without regions)
  double sigma2_e = 0;      // unit variance (with scales, that of a unit with k = 1)
  arma::vec u;              // predicted area effects (with regions, v_r + u_ra); NaN unsampled
  arma::vec v;              // predicted region effects; NaN for regions without sample
  arma::vec effect_mean;    // mean of the area's whole effect given the sample (0 unsampled)
  arma::vec effect_sd;      // its standard deviation given the sample
  arma::vec eblup;          // EBLUPs of the areas of model.Xmean (empty without)
  arma::vec region_precision;  // with regions: W_r of twofold.h, NaN for regions without sample
  arma::vec standardised_u;    // with regions: the areas' own effects over their sd under the
  arma::vec standardised_v;    // model, and the regions' (NaN where undefined; twofold.h)
  double loglik = 0;        // (restricted) log-likelihood at the estimates, constants included
  bool converged = false;
};

// Fits the model that `model` describes by its estimator. Throws Failure "Estimation of the
// variance components failed." when the search fails, and as build_sample_design() on
// inconsistent input.
ModelResult fit_model(const UnitModel& model);

// The (restricted) log-likelihood of the model at estimates (sigma2_u, sigma2_v, sigma2_e) with
// the coefficients' covariance vcov, constants included (Harville 1977, eqs. 3.2 and 3.4,
// profiled in sigma2_e): with V = sigma2_e V0 and nu = n (ML) or n - p (REML), the quadratic form
// at the estimates is nu, so -2 loglik = nu log(2 pi) + log det V + nu, and REML adds
// -log det(X'V^-1 X) = log det(vcov). By the Woodbury identity, log det V0 = sum log k^2 +
// sum_a log(1 + gamma_u a_a) + sum_r log(1 + gamma_v W_r), with a_a the area's unit count (with
// scales its precision sum k^-2) and W_r = sum_{a in r} a_a / (1 + gamma_u a_a) (Marhuenda,
// Molina, Morales and Rao 2017, sec. 2). Throws Failure on inconsistent sizes.
double loglik_at_estimates(const UnitModel& model, double sigma2_u, double sigma2_v,
                           double sigma2_e, const arma::mat& vcov);

// The parameters a bootstrap draws its replicates from.
struct ModelParameters {
  arma::vec beta;  // p coefficients, caller's parametrisation
  double sigma2_u = 0, sigma2_v = 0, sigma2_e = 0;
};

struct DesignSummaries;
struct MseEstimate;
class NormalSource;
struct ReplicateTotals;

// Bootstrap MSE of the EBLUPs of the areas of model.Xmean (bootstrap.h) for the one-fold model
// with a common unit variance fitted by REML or ML, with parameters `params`, from the caller's
// generator `draws`: B replicates drawn unit by unit, or, given `summaries` (as summarise_design()
// gives them), from the sufficient statistics; refitted on `ncores` threads. Throws as the
// bootstrap it runs, and Failure for any other model description.
MseEstimate bootstrap_model_mse(const UnitModel& model, const ModelParameters& params, int B,
                                int ncores, NormalSource& draws,
                                const DesignSummaries* summaries = nullptr);

// The bootstrap of every other model description on the replicate engine: replicates first, ...,
// first + count - 1 under `seed` (replicate.h), drawn unit by unit or from `summaries` (for the
// model without scales) and refitted as `model` is fitted, on `ncores` threads
// (bootstrap_unit_replicates() and bootstrap_summary_replicates() of bootstrap.h). With scales,
// `rest_scale2` (m entries) is the mean k^2 of each area's units outside the sample; with
// `model.pseudo`, the pseudo-EBLUPs' bootstrap (bootstrap_pseudo_mse() of pseudo.h). Returns the
// block totals of the m squared errors. Throws as the bootstrap it runs, and Failure for the
// plain model description of bootstrap_model_mse() and for a combination that has no bootstrap.
ReplicateTotals bootstrap_model_replicates(const UnitModel& model, const ModelParameters& params,
                                           const DesignSummaries* summaries,
                                           const arma::vec* rest_scale2, uint64_t seed,
                                           int first, int count, int ncores);
