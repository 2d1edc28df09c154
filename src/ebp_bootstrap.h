// ebp_bootstrap.h: the bootstrap populations of the EBP's MSE (Gonzalez-Manteiga, Lombardia,
// Molina, Morales and Santamaria 2008, Section 4) as a task of the replicate engine: each
// replicate draws its population's area effects and sample from its own stream (replicate.h) and
// refits the model, and the census walk in R (R/ebp-mse.R) simulates its census and EBPs from
// what the replicate returns.
//
// Replicate b draws, in this order, from its stream: with regions, the n_regions region effects
// v*_r ~ N(0, sigma2_v); the m census areas' effects u*_a ~ N(0, sigma2_u), to which their
// region's v*_r is added; the n sample units' errors e*_j ~ N(0, sigma2_e k_j^2) (k_j the error
// scales of the model description, or 1); and, as uniforms, the two seeds (two whole numbers in
// [0, 2^32) each) of its census truth and of its EBP's Monte Carlo censuses. Its bootstrap sample
// is z*_j = x_j'beta + u*_a(j) + e*_j.
#pragma once
#include <cstdint>

#include "arma.h"
#include "model.h"
#include "replicate.h"
#include "rng.h"
#include "unit_model.h"

// What replicate b draws from its stream.
struct EbpBootstrapDraws {
  arma::vec u;      // m whole area effects u*_a (with regions, v*_r + u*_ra)
  arma::vec e;      // n unit errors e*_j, with their spread sigma_e k_j
  arma::vec seeds;  // 4: the census truth's seed, then the EBP's, two whole numbers each
};

// The draws of a replicate from `stream`, for the model of `model` with parameters `params`
// (sigma2_v read with regions only). Throws Failure on inconsistent sizes or codes.
EbpBootstrapDraws draw_ebp_bootstrap(const UnitModel& model, const ModelParameters& params,
                                     NormalStream& stream);

// The values of one replicate, column by column, as ebp_bootstrap_layout() lays them out:
// the refit's p coefficients, its sigma2_e, the conditional means and standard deviations of the
// m areas' effects given the bootstrap sample, the drawn u* (m), the 4 seeds, and the bootstrap
// sample's responses at the `linked` sample units, and with a log-linear variance function the
// refit's q coefficients delta.
struct EbpBootstrapLayout {
  int p, m, linked, q;
  int beta() const { return 0; }
  int sigma2_e() const { return p; }
  int effect_mean() const { return p + 1; }
  int effect_sd() const { return p + 1 + m; }
  int u() const { return p + 1 + 2 * m; }
  int seeds() const { return p + 1 + 3 * m; }
  int z_linked() const { return p + 5 + 3 * m; }
  int delta() const { return p + 5 + 3 * m + linked; }
  int width() const { return p + 5 + 3 * m + linked + q; }
};

// Runs replicates first, ..., first + count - 1 of the EBP's bootstrap under `seed` on up to
// `ncores` threads (run_replicate_values()). Each refits its bootstrap sample by the
// model description's estimator (fit_model(), with its regions, scales and the weights of
// Henderson's method III; with the covariates of a log-linear variance function, its delta
// estimated again first and the model fitted at the replicate's own scales, varfun.h); with `pseudo_weights` (n design weights) the coefficients and the
// area effects' distributions are then the pseudo-EBP's (Guadarrama, Molina and Rao 2018,
// Section 3) at the refit's variance components, `intercept` being the 0-based intercept column
// of X or -1 (fit_pseudo_eblup()). `linked` holds 0-based sample units. A replicate whose refit
// fails (Failure of the fit, or a pseudo-EBLUP without identified coefficients) is flagged and
// its column is NaN. Throws Failure on inconsistent sizes or codes, and as run_replicate_values().
ReplicateValues bootstrap_ebp_refits(const UnitModel& model, const ModelParameters& params,
                                     const arma::uvec& linked, const arma::vec* pseudo_weights,
                                     int intercept, uint64_t seed, int first, int count,
                                     int ncores);
