# Thin wrappers around the native routines. They pass their arguments on unchanged: the caller
# prepares storage types, 0-based area codes and sizes.

bhf_fit_cpp <- function(X, y, area, m, reml, Xmean, Npop) {
  .Call(`_tavren_bhf_fit_cpp`, X, y, area, m, reml, Xmean, Npop)
}

pbmse_bhf_cpp <- function(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml, ncores) {
  .Call(`_tavren_pbmse_bhf_cpp`, X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml, ncores)
}

model_fit_cpp <- function(model) {
  .Call(`_tavren_model_fit_cpp`, model)
}

model_bootstrap_cpp <- function(model, params, B, ncores) {
  .Call(`_tavren_model_bootstrap_cpp`, model, params, B, ncores)
}

box_cox_lambda_cpp <- function(model) {
  .Call(`_tavren_box_cox_lambda_cpp`, model)
}

box_cox_cpp <- function(y, lambda) {
  .Call(`_tavren_box_cox_cpp`, y, lambda)
}

box_cox_profile_cpp <- function(model, lambdas) {
  .Call(`_tavren_box_cox_profile_cpp`, model, lambdas)
}

alpha_model_cpp <- function(residuals, Z) {
  .Call(`_tavren_alpha_model_cpp`, residuals, Z)
}

alpha_model_variance_cpp <- function(model, Z) {
  .Call(`_tavren_alpha_model_variance_cpp`, model, Z)
}

twofold_loglik_cpp <- function(X, y, area, m, area_region, n_regions, gamma_u, gamma_v, reml) {
  .Call(`_tavren_twofold_loglik_cpp`, X, y, area, m, area_region, n_regions, gamma_u, gamma_v,
        reml)
}

bhf_fit_varexp_cpp <- function(X, y, area, m, reml, Z) {
  .Call(`_tavren_bhf_fit_varexp_cpp`, X, y, area, m, reml, Z)
}

bhf_design_summaries_cpp <- function(X, area, m) {
  .Call(`_tavren_bhf_design_summaries_cpp`, X, area, m)
}

sum_by_area_cpp <- function(x, area, m) {
  .Call(`_tavren_sum_by_area_cpp`, x, area, m)
}

chunk_summary_cpp <- function(data, rows, offset, sizes, beta, intercept) {
  .Call(`_tavren_chunk_summary_cpp`, data, rows, offset, sizes, beta, intercept)
}

# Empty `weights` and `observed_weights` for the unweighted indicators. The unit errors have the
# common spread `sd_e` (one number), or with heteroscedastic errors the spreads `sd_units` (one
# per unit of eta; empty for none), which then take its place.
ebp_point_cpp <- function(eta, start, observed, observed_start, mu_u, sd_u, sd_e, type, shift,
                          lambda, line, L, seed, first_area, ncores, weights = numeric(0),
                          observed_weights = numeric(0), sd_units = numeric(0)) {
  .Call(`_tavren_ebp_point_cpp`, eta, start, observed, observed_start, mu_u, sd_u, sd_e, type,
        shift, lambda, line, L, seed, first_area, ncores, weights, observed_weights, sd_units)
}

# A list of the L replicates' vectors of simulated responses of the area, each followed by the
# back-transformed observed ones; `sd_e` and `sd_units` as for ebp_point_cpp().
ebp_draw_area_cpp <- function(eta, observed, mu_u, sd_u, sd_e, type, shift, lambda, L, seed,
                              area_index, sd_units = numeric(0)) {
  .Call(`_tavren_ebp_draw_area_cpp`, eta, observed, mu_u, sd_u, sd_e, type, shift, lambda, L, seed,
        area_index, sd_units)
}

ebp_steps_cpp <- function(eta, start, mu_u, sd_u, sd_e, type, shift, lambda, line, L, seed,
                          steps) {
  .Call(`_tavren_ebp_steps_cpp`, eta, start, mu_u, sd_u, sd_e, type, shift, lambda, line, L, seed,
        steps)
}

indicators_cpp <- function(y, line) {
  .Call(`_tavren_indicators_cpp`, y, line)
}

weighted_indicators_cpp <- function(y, w, line) {
  .Call(`_tavren_weighted_indicators_cpp`, y, w, line)
}

# Empty `w` for the unweighted indicators.
sorted_indicators_by_area_cpp <- function(y, start, line, w = numeric(0)) {
  .Call(`_tavren_sorted_indicators_by_area_cpp`, y, start, line, w)
}

shrinkage_cpp <- function(counts, ratio) {
  .Call(`_tavren_shrinkage_cpp`, counts, ratio)
}

threefry4x64_cpp <- function(key, counter) {
  .Call(`_tavren_threefry4x64_cpp`, key, counter)
}

# Empty `scales` for homoscedastic errors; `intercept` the 0-based intercept column of X or -1;
# empty `area_region` (0-based region codes of the areas) for the model without regions.
pseudo_eblup_cpp <- function(X, y, w, area, m, intercept, sigma2_u, sigma2_e, Xmean,
                             scales = numeric(0), area_region = integer(0), n_regions = 0L,
                             sigma2_v = 0) {
  .Call(`_tavren_pseudo_eblup_cpp`, X, y, w, area, m, intercept, sigma2_u, sigma2_e, Xmean, scales,
        area_region, n_regions, sigma2_v)
}

direct_bootstrap_cpp <- function(y, start, w, shift, seed, first, count, ncores) {
  .Call(`_tavren_direct_bootstrap_cpp`, y, start, w, shift, seed, first, count, ncores)
}

resample_units_cpp <- function(start, seed, replicate) {
  .Call(`_tavren_resample_units_cpp`, start, seed, replicate)
}

# `linked`: 0-based sample units; `pseudo_weights` empty for none.
ebp_bootstrap_cpp <- function(model, params, linked, pseudo_weights, intercept, seed, first, count,
                              ncores) {
  .Call(`_tavren_ebp_bootstrap_cpp`, model, params, linked, pseudo_weights, intercept, seed, first,
        count, ncores)
}

ebp_bootstrap_draws_cpp <- function(model, params, seed, replicate) {
  .Call(`_tavren_ebp_bootstrap_draws_cpp`, model, params, seed, replicate)
}

model_bootstrap_replicates_cpp <- function(model, params, seed, first, count, ncores) {
  .Call(`_tavren_model_bootstrap_replicates_cpp`, model, params, seed, first, count, ncores)
}
