# Parametric bootstrap MSE of the EBPs of the standard and custom indicators (Gonzalez-Manteiga,
# Lombardia, Molina, Morales and Santamaria 2008, Section 4), on the scale of the transformed
# response with the transformation and the poverty line held fixed.

# The B bootstrap populations of the model fitted with `params` (`beta`, `sigma2_u`,
# `sigma2_e`) to the sample with model matrix X and 0-based area codes among m census areas, on
# the replicate engine (src/ebp_bootstrap.h; `ncores` and `use_future` as for
# run_replicate_values()). Population b draws, from its own stream: area effects u*_a ~ N(0,
# sigma2_u) for every census area; the sample's transformed responses x_i'beta + u*_a + e*_i; and
# the seeds of its census and of its EBP's Monte Carlo censuses. The model is refitted to its
# sample; replicates whose refit fails are left out. Returns the replicates kept, each with its
# effects `u`, its seeds and its refit: all that the walk over the census needs of them. When the
# census is linked to the sample, the bootstrap census holds the bootstrap sample at the linked
# units (`linked`, the sample units in the order of the census), so each replicate keeps their
# responses `z_linked`.
#
# With `regions` (census_region_codes()), population b first draws the region effects
# v*_r ~ N(0, sigma2_v) of every census region, which its areas' effects include, and its refit
# is the two-fold model's.
# With design `weights`, every refit is the weighted one of the point estimates
# (pseudo_effect_parameters()), as Guadarrama, Molina and Rao (2018) bootstrap their pseudo-EBP.
# With error `scales` k (heteroscedastic errors), unit errors have sd sigma_e k and the refits
# are heteroscedastic. With the covariates `Z` of a log-linear variance function that gave the
# scales, every refit estimates its delta again and fits at its own scales exp(z'delta), which
# its EBPs also give the census units (its `delta`); a replicate whose search fails is left out.
bootstrap_replicates <- function(params, X, codes, m, method, B, linked = NULL,
                                 regions = NULL, weights = NULL, scales = NULL, Z = NULL,
                                 ncores = 1L, use_future = FALSE) {
  run_range <- ebp_bootstrap_range(params, X, codes, m, method, linked, regions, weights, scales,
                                   Z, ncores)
  runs <- run_replicate_values(run_range, B, use_future)
  p <- ncol(X)
  n_linked <- length(linked)
  # The layout of a replicate's values: EbpBootstrapLayout of src/ebp_bootstrap.h.
  at <- function(offset, count) offset + seq_len(count)
  lapply(which(runs$ok), function(b) {
    v <- runs$values[, b]
    refit <- list(beta = v[at(0L, p)], sigma2_e = v[[p + 1L]],
                  effects = list(mean = v[at(p + 1L, m)], sd = v[at(p + 1L + m, m)]))
    if (!is.null(Z)) refit$delta <- v[at(p + 5L + 3L * m + n_linked, ncol(Z))]
    list(u = v[at(p + 1L + 2L * m, m)], seed_census = v[at(p + 1L + 3L * m, 2L)],
         seed_ebp = v[at(p + 3L + 3L * m, 2L)], z_linked = v[at(p + 5L + 3L * m, n_linked)],
         refit = refit)
  })
}

# The function of run_replicate_values() that runs a range of the EBP's bootstrap
# (bootstrap_replicates()); made here, so that what it carries to the future workers is its
# arguments alone.
ebp_bootstrap_range <- function(params, X, codes, m, method, linked, regions, weights, scales,
                                Z, ncores) {
  model <- unit_model(X, numeric(0), codes, m, method, scales, regions, weights = weights)
  model$variance_Z <- Z
  params <- params[c("beta", "sigma2_u", "sigma2_e", if (!is.null(regions)) "sigma2_v")]
  linked <- if (is.null(linked)) integer(0) else as.integer(linked) - 1L
  pseudo_weights <- if (is.null(weights)) numeric(0) else scale_free_weights(weights)
  intercept <- intercept_column(X)
  function(seed, first, count) {
    ebp_bootstrap_cpp(model, params, linked, pseudo_weights, intercept, seed, first, count, ncores)
  }
}

# The squared errors, summed over the replicates settings$boot, of the EBPs (standard, then
# custom indicators) of the census areas `areas` (consecutive indices, laid out by `layout` as in
# predict_areas()), whose units have model matrix X and linear predictors `eta` = X beta.
# Replicate b's true indicators are those of one census x_j'beta + u*_a + e*_j, transformed back;
# its EBPs are those of its refit, averaged over L censuses as the point estimates are. With a
# census linked to the sample, both keep the replicate's sample responses at the linked units
# and simulate the others. Returns `sum_sq` and, for the indicators settings$benchmark names,
# every replicate's EBPs `boot_ebp` and true values `boot_truth`: one column per indicator,
# replicate after replicate, which benchmarked_squared_errors() benchmarks once all areas are in.
# With heteroscedastic errors, `scales` holds the units' error scales k; with a log-linear
# variance function, `Z` holds their covariates, from which a refit's EBPs take its own scales.
bootstrap_squared_errors <- function(X, eta, areas, layout, settings, scales = NULL, Z = NULL) {
  s <- settings
  sum_sq <- matrix(0, length(areas), length(indicator_names) + length(s$custom),
                   dimnames = list(NULL, c(indicator_names, names(s$custom))))
  boot_ebp <- boot_truth <- if (length(s$benchmark)) {
    matrix(0, length(areas), length(s$benchmark) * length(s$boot))
  }
  for (b in seq_along(s$boot)) {
    r <- s$boot[[b]]
    observed <- if (!is.null(s$observed)) {
      list(z = r$z_linked, start = s$observed$start, w = s$observed$w)
    }
    # One census with the drawn effects themselves: a zero spread around u*_a.
    truth <- simulate_indicators(areas, eta, layout, observed,
                                 list(mean = r$u[areas], sd = numeric(length(areas))),
                                 s$sd_e, scales, 1L, r$seed_census, s)
    refit_scales <- if (!is.null(r$refit$delta)) exp(drop(Z %*% r$refit$delta)) else scales
    ebp <- simulate_indicators(areas, drop(X %*% r$refit$beta), layout, observed,
                               list(mean = r$refit$effects$mean[areas],
                                    sd = r$refit$effects$sd[areas]),
                               sqrt(r$refit$sigma2_e), refit_scales, s$L, r$seed_ebp, s)
    sum_sq <- sum_sq + (ebp - truth)^2
    if (length(s$benchmark)) {
      columns <- (b - 1L) * length(s$benchmark) + seq_along(s$benchmark)
      boot_ebp[, columns] <- ebp[, s$benchmark]
      boot_truth[, columns] <- truth[, s$benchmark]
    }
  }
  list(sum_sq = sum_sq, boot_ebp = boot_ebp, boot_truth = boot_truth)
}
