// bootstrap.h: parametric bootstrap estimates of the mean squared error of the EBLUPs
// (Gonzalez-Manteiga, Lombardia, Molina, Morales and Santamaria 2008).
//
// The plain bootstrap (one-fold model, common unit variance, REML or ML), drawn unit by unit or
// from the summaries, draws every random number from a NormalSource that the caller supplies (R's
// generator), on the calling thread only, in a fixed order; the refits run on up to `ncores`
// threads. Every other model's bootstrap runs on the replicate engine (replicate.h), each
// replicate drawing the same quantities in the same order from its own stream. Neither result
// depends on `ncores`.
#pragma once
#include <cstdint>

#include "arma.h"
#include "replicate.h"
#include "statistics.h"

// A generator of normal deviates N(0, sd^2) and chi-squared deviates: the caller's (R's), which
// only the thread that called the bootstrap draws from, or a replicate's own stream. An invalid
// parameter gives NaN (never a throw), as R's rnorm() and rchisq() do.
class NormalSource {
 public:
  virtual ~NormalSource() = default;
  virtual double normal(double sd) = 0;
  virtual double chi_squared(double df) = 0;
  // n deviates N(0, sd^2), or N(0, sd[i]^2), into out[0..n-1]: those of n calls of normal() in
  // order, which a source may draw at once.
  virtual void normals(double sd, double* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = normal(sd);
  }
  virtual void normals(const double* sd, double* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = normal(sd[i]);
  }
};

// The bootstrap MSE of the m area means and the number B of replicates used; NaN MSEs when none.
struct MseEstimate {
  arma::vec mse;
  int B = 0;
};

// Bootstrap MSE of the EBLUPs of the m area means under the nested-error model with parameters
// beta, sigma2_u and sigma2_e: B replicates, each drawing from `draws` its m area effects, its n
// unit errors and the m mean errors of the units outside the sample, refitted by REML (`reml`)
// or ML. Throws Failure and Armadillo's errors on inconsistent input, and Interrupted when the
// user interrupts (checked after every batch).
MseEstimate bootstrap_mse(const arma::mat& X, const arma::Col<int>& area, int m,
                          const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                          double sigma2_u, double sigma2_e, int B, bool reml, int ncores,
                          NormalSource& draws);

// The same bootstrap with replicates drawn from the sufficient statistics of a refit instead of
// the units: O(m + p) draws and O(m + d p + p^3) work per replicate whatever n. The design comes
// as summarise_design() gives it. Same result, failures and interrupts as bootstrap_mse(), but its
// own random stream; throws Failure also when the summaries do not match or XtX is not finite.
MseEstimate bootstrap_mse_from_summaries(const DesignSummaries& summaries, const arma::mat& Xmean,
                                         const arma::vec& Npop, const arma::vec& beta,
                                         double sigma2_u, double sigma2_e, int B, bool reml,
                                         int ncores, NormalSource& draws);

// The regions of the two-fold model (twofold.h) in a bootstrap: the region code of every area
// (m codes in 0..n_regions-1) and the region variance sigma2_v.
struct RegionModel {
  const arma::Col<int>& area_region;
  int n_regions;
  double sigma2_v;
};

// Replicates first, ..., first + count - 1 (replicate.h) of the bootstraps above, drawn unit by
// unit, for every other model: replicate b draws from its own stream, in this order, with
// `regions` the n_regions region effects v* ~ N(0, sigma2_v), then the m area effects, the n unit
// errors (N(0, sigma2_e k^2) with `scales` k) and the m mean errors outside the sample, and
// refits by REML or ML (heteroscedastic with scales; the two-fold model with regions), or by
// Henderson's method III (`henderson`, henderson.h; one-fold, no scales). `rest_scale2` (m
// entries, finite and >= 0; required with `scales` and only with them) gives the mean k^2 of
// each area's units outside the sample. With `variance_covariates` too (n x q, the covariates Z
// of a log-linear variance function whose estimate gave `scales`, varfun.h), every replicate
// re-estimates delta before refitting the model at its scales, so that the MSE includes the
// uncertainty of delta. A replicate whose search fails is counted out. Returns the block totals
// of its squared errors; the result does not depend on ncores. Throws as bootstrap_mse(), with
// Failure for a region code out of range, and as run_replicates().
ReplicateTotals bootstrap_unit_replicates(const arma::mat& X, const arma::Col<int>& area, int m,
                                          const arma::mat& Xmean, const arma::vec& Npop,
                                          const arma::vec& beta, double sigma2_u,
                                          double sigma2_e, bool reml, bool henderson,
                                          const RegionModel* regions, const arma::vec* scales,
                                          const arma::vec* rest_scale2,
                                          const arma::mat* variance_covariates, uint64_t seed,
                                          int first, int count, int ncores);

// The replicates of bootstrap_mse_from_summaries() for the other models without scales, on the
// engine as bootstrap_unit_replicates() runs them: replicate b draws from its stream the region
// effects (with `regions`), the m area effects, the d sampled areas' mean errors, the r entries
// of w, q* ~ sigma2_e chi2(n - d - r) (chi_squared() of rng.h, when n - d - r > 0) and the m mean
// errors outside the sample, and refits as bootstrap_unit_replicates() does. Throws as
// bootstrap_mse_from_summaries() and run_replicates().
ReplicateTotals bootstrap_summary_replicates(const DesignSummaries& summaries,
                                             const arma::mat& Xmean, const arma::vec& Npop,
                                             const arma::vec& beta, double sigma2_u,
                                             double sigma2_e, bool reml, bool henderson,
                                             const RegionModel* regions, uint64_t seed, int first,
                                             int count, int ncores);
