# Parametric bootstrap MSE of the EBPs of the standard and custom indicators (Gonzalez-Manteiga,
# Lombardia, Molina, Morales and Santamaria 2008, Section 4), on the scale of the transformed
# response with the transformation and the poverty line held fixed.

# The B bootstrap populations of the model fitted with `params` (`beta`, `sigma2_u`,
# `sigma2_e`) to the sample with model matrix X and 0-based area codes among m census areas.
# Population b draws, from R's generator: area effects u*_a ~ N(0, sigma2_u) for every census
# area; the sample's transformed responses x_i'beta + u*_a + e*_i; and the seeds of its census
# and of its EBP's Monte Carlo censuses. The model is refitted to its sample; replicates whose
# refit fails are left out. Returns the replicates kept, each with its effects `u`, its seeds and
# its refit: all that the walk over the census needs of them. When the census is linked to the
# sample, the bootstrap census holds the bootstrap sample at the linked units (`linked`, the
# sample units in the order of the census), so each replicate keeps their responses `z_linked`.
#
# With `regions` (census_region_codes()), population b first draws the region effects
# v*_r ~ N(0, sigma2_v) of every census region, which its areas' effects include, and its refit
# is the two-fold model's.
# With design `weights`, every refit is the weighted one of the point estimates
# (pseudo_effect_parameters()), as Guadarrama, Molina and Rao (2018) bootstrap their pseudo-EBP.
# With error `scales` k (heteroscedastic errors), unit errors have sd sigma_e k and the refits
# are heteroscedastic.
bootstrap_replicates <- function(params, X, codes, m, method, B, linked = NULL,
                                 regions = NULL, weights = NULL, scales = NULL) {
  sd_e <- unit_spreads(sqrt(params$sigma2_e), scales)  # heteroscedastic errors: sd sigma_e k
  eta_sample <- drop(X %*% params$beta)
  replicates <- lapply(seq_len(B), function(b) {
    if (!is.null(regions)) v <- stats::rnorm(regions$n, 0, sqrt(params$sigma2_v))
    u <- stats::rnorm(m, 0, sqrt(params$sigma2_u))
    if (!is.null(regions)) u <- u + v[regions$area_region + 1L]
    z <- eta_sample + u[codes + 1L] + stats::rnorm(length(eta_sample), 0, sd_e)
    list(u = u, z = z, seed_census = floor(stats::runif(2L) * 2^32),
         seed_ebp = floor(stats::runif(2L) * 2^32))
  })
  kept <- lapply(replicates, function(r) {
    refit <- refit_sample(X, r$z, codes, m, method, regions, weights, scales)
    if (!is.null(refit)) {
      c(r[c("u", "seed_census", "seed_ebp")], list(z_linked = r$z[linked], refit = refit))
    }
  })
  Filter(Negate(is.null), kept)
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
# With heteroscedastic errors, `scales` holds the units' error scales k.
bootstrap_squared_errors <- function(X, eta, areas, layout, settings, scales = NULL) {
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
    ebp <- simulate_indicators(areas, drop(X %*% r$refit$beta), layout, observed,
                               list(mean = r$refit$effects$mean[areas],
                                    sd = r$refit$effects$sd[areas]),
                               sqrt(r$refit$sigma2_e), scales, s$L, r$seed_ebp, s)
    sum_sq <- sum_sq + (ebp - truth)^2
    if (length(s$benchmark)) {
      columns <- (b - 1L) * length(s$benchmark) + seq_along(s$benchmark)
      boot_ebp[, columns] <- ebp[, s$benchmark]
      boot_truth[, columns] <- truth[, s$benchmark]
    }
  }
  list(sum_sq = sum_sq, boot_ebp = boot_ebp, boot_truth = boot_truth)
}

# The native fit of the transformed responses z of a bootstrap sample: coefficients, sigma2_e
# and the conditional distributions of the area effects (pseudo-conditional ones with design
# `weights`); NULL when the fit fails.
refit_sample <- function(X, z, codes, m, method, regions = NULL, weights = NULL, scales = NULL) {
  res <- tryCatch(fit_sample_native(X, z, codes, m, method, regions, scales, weights),
                  error = function(e) NULL)
  if (is.null(res)) return(NULL)
  if (!is.null(weights)) {
    weighted <- pseudo_effect_parameters(X, z, weights, codes, m, res$sigma2_u, res$sigma2_e,
                                         scales, regions, res$sigma2_v)
    return(list(beta = weighted$beta, sigma2_e = res$sigma2_e, effects = weighted$effects))
  }
  list(beta = drop(res$beta), sigma2_e = res$sigma2_e,
       effects = effect_distributions(res))
}
