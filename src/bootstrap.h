// bootstrap.h: parametric bootstrap estimates of the mean squared error of the EBLUPs
// (Gonzalez-Manteiga, Lombardia, Molina, Morales and Santamaria 2008).
//
// Every random number comes from a NormalSource that the caller supplies, and is drawn on the
// calling thread only, in a fixed order; the refits run on up to `ncores` threads. The result does
// not depend on `ncores`.
#pragma once
#include "arma.h"
#include "statistics.h"

// The caller's generator: normal deviates N(0, sd^2) and chi-squared deviates. Only the thread
// that called the bootstrap draws from it. An invalid parameter gives NaN (never a throw), as R's
// rnorm() and rchisq() do.
class NormalSource {
 public:
  virtual ~NormalSource() = default;
  virtual double normal(double sd) = 0;
  virtual double chi_squared(double df) = 0;
};

// The bootstrap MSE of the m area means and the number B of replicates used; NaN MSEs when none.
struct MseEstimate {
  arma::vec mse;
  int B = 0;
};

// Bootstrap MSE of the EBLUPs of the m area means under the nested-error model with parameters
// beta, sigma2_u and sigma2_e: B replicates, each drawing its area effects and its n unit errors
// from `draws`, refitted by REML (`reml`) or ML. With `scales` (n known scales k), the unit errors
// are N(0, sigma2_e k^2), drawn so and refitted by the heteroscedastic fit, and `rest_scale2` (m
// entries, finite and >= 0; required with `scales` and only with them) gives the mean k^2 of each
// area's units outside the sample. With `variance_covariates` too (n x q, the covariates Z of
// a log-linear variance function whose estimate gave `scales`, varfun.h), every replicate
// re-estimates delta before refitting the model at its scales, so that the MSE includes the
// uncertainty of delta; a replicate whose search fails is left out. Throws Failure and
// Armadillo's errors on inconsistent input, and Interrupted when the user interrupts (checked
// after every batch).
MseEstimate bootstrap_mse(const arma::mat& X, const arma::Col<int>& area, int m,
                          const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                          double sigma2_u, double sigma2_e, int B, bool reml, int ncores,
                          NormalSource& draws, const arma::vec* scales = nullptr,
                          const arma::vec* rest_scale2 = nullptr,
                          const arma::mat* variance_covariates = nullptr);

// Bootstrap MSE of the EBLUPs of the two-fold model (twofold.h), areas in the regions
// `area_region` (m codes in 0..n_regions-1): each replicate draws n_regions region effects
// v* ~ N(0, sigma2_v) before its area effects, unit errors and mean errors outside the sample, in
// that order, and refits the two-fold model. With `scales` and `rest_scale2`, as bootstrap_mse(),
// the unit errors are N(0, sigma2_e k^2) and the refits heteroscedastic. Fails as
// bootstrap_mse(), and with Failure for a region code out of range.
MseEstimate bootstrap_twofold_mse(const arma::mat& X, const arma::Col<int>& area, int m,
                                  const arma::Col<int>& area_region, int n_regions,
                                  const arma::mat& Xmean, const arma::vec& Npop,
                                  const arma::vec& beta, double sigma2_u, double sigma2_v,
                                  double sigma2_e, int B, bool reml, int ncores,
                                  NormalSource& draws, const arma::vec* scales = nullptr,
                                  const arma::vec* rest_scale2 = nullptr);

// The same bootstrap with replicates drawn from the sufficient statistics of a refit instead of
// the units: O(m + p) draws and O(m + d p + p^3) work per replicate whatever n. The design comes
// as summarise_design() gives it. Same result, failures and interrupts as bootstrap_mse(), but its
// own random stream; throws Failure also when the summaries do not match or XtX is not finite.
MseEstimate bootstrap_mse_from_summaries(const DesignSummaries& summaries, const arma::mat& Xmean,
                                         const arma::vec& Npop, const arma::vec& beta,
                                         double sigma2_u, double sigma2_e, int B, bool reml,
                                         int ncores, NormalSource& draws);

// The two-fold bootstrap of bootstrap_twofold_mse() drawn from the summaries as
// bootstrap_mse_from_summaries() draws them, the region effects first in each replicate.
MseEstimate bootstrap_twofold_mse_from_summaries(
    const DesignSummaries& summaries, const arma::Col<int>& area_region, int n_regions,
    const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta, double sigma2_u,
    double sigma2_v, double sigma2_e, int B, bool reml, int ncores, NormalSource& draws);

// The bootstraps of bootstrap_mse() (homoscedastic) and bootstrap_mse_from_summaries() for a fit
// by Henderson's method III: the same draws, each replicate refitted by method III (henderson.h).
// Fail as those.
MseEstimate bootstrap_henderson_mse(const arma::mat& X, const arma::Col<int>& area, int m,
                                    const arma::mat& Xmean, const arma::vec& Npop,
                                    const arma::vec& beta, double sigma2_u, double sigma2_e,
                                    int B, int ncores, NormalSource& draws);

MseEstimate bootstrap_henderson_mse_from_summaries(const DesignSummaries& summaries,
                                                   const arma::mat& Xmean, const arma::vec& Npop,
                                                   const arma::vec& beta, double sigma2_u,
                                                   double sigma2_e, int B, int ncores,
                                                   NormalSource& draws);
