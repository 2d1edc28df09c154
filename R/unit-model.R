# The model description: one description of a unit-level model (its sample, areas and regions,
# unit error variance, estimator and the population predicted) that the fit, the predictions and
# every bootstrap hand to the core as they are.

# The description of the model of the responses `y` of the sample units with model matrix X and
# 0-based area codes `codes` among m areas, estimated by `method` ("REML", "ML" or "H3", which
# weighs its moment equations by the design `weights` when given): with the known
# unit error `scales` k, with the `regions` of census_region_codes() or fit_twofold() (their
# 0-based `area_region` codes of every area and their number `n`), and predicting the areas of
# `Xmean` with population sizes `Npop` (none: no EBLUPs). For the profile likelihood of a Box-Cox
# parameter (estimate_box_cox()), `y` is the response on its own scale, `transformation` (as
# resolve_transform() gives it, `lambda` NULL when it is to be estimated) says how the fit's
# response comes from it, and `alpha_Z`, the sample's model matrix of the alpha model's
# covariates (alpha_design()), has the scales refitted at every lambda; the fit itself takes `y`
# and `scales` as they are. Storage types are those the core reads.
unit_model <- function(X, y, codes, m, method, scales = NULL, regions = NULL, Xmean = NULL,
                       Npop = NULL, weights = NULL, transformation = NULL, alpha_Z = NULL) {
  list(X = X, y = y, area = codes, m = m, method = method, scales = scales, weights = weights,
       area_region = regions$area_region, n_regions = regions$n, Xmean = Xmean, Npop = Npop,
       transformation = transformation, alpha_Z = alpha_Z)
}

# The model description of a fit's sample and population tables (match_populations()), as `method`
# estimates it, `weighted` by the sample's design weights or not.
sample_unit_model <- function(sample, pop, method, regions = NULL, weighted = FALSE) {
  unit_model(sample$X, sample$y, pop$codes - 1L, pop$m, method, sample$scales, regions,
             pop$Xmean, pop$Npop, if (weighted) sample$weights)
}

# The native fit of a model description: coefficients, their covariance, variance components, area
# (and region) effects, the conditional distributions of the area effects given the sample
# (`effect_mean`, `effect_sd`), the EBLUPs of its population and the log-likelihood at the
# estimates (`loglik`). Throws when the variance search fails.
fit_unit_model <- function(model) {
  model_fit_cpp(model)
}

# The model description of a fit (new_tavren_fit()), for the computations that start from it.
fitted_unit_model <- function(fit) {
  d <- fit$design
  regions <- if (!is.null(d$area_region)) list(area_region = d$area_region, n = d$n_regions)
  model <- unit_model(d$X, fit$sample$y, d$area, d$m, fit$method, fit$sample$scales, regions,
                     d$Xmean, d$Npop)
  if (!is.null(fit$pseudo)) {
    # The pseudo-EBLUP of the design weights, divided exactly by a power of 2 as its sums are.
    model$weights <- scale_free_weights(fit$sample$weights)
    model$pseudo <- TRUE
    model$intercept <- intercept_column(d$X)
  }
  model
}
