# Heteroscedastic unit errors e_ij ~ N(0, sigma2_e k_ij^2): known scales k and the alpha model
# of Elbers, Lanjouw and Lanjouw (2003) that estimates them.

# The scales k of the units of `data`: NULL, a column name of `data` or one value per row, each
# positive and finite with a finite precision k^-2 (the weight the fit gives the unit).
resolve_scales <- function(k, data, call) {
  if (is.null(k)) return(NULL)
  k <- column_or_rows(k, "k", data, call, "a column name or one number", numeric = TRUE)$values
  check_scales(as.double(k), "k", "row", call)
}

# Scales (`what` names the units: "row" of the sample, "census unit") must be positive and finite,
# and so must their precisions k^-2: an error names the first offending units.
check_scales <- function(k, arg, what, call) {
  bad <- which(is.na(k) | !is.finite(k) | !(k > 0) | !is.finite(1 / k^2))
  if (length(bad)) {
    stop_input(sprintf(paste("`%s` must hold positive finite error scales; %d %s%s missing,",
                             "infinite, zero, negative or too small to square (first: %s).",
                             "Remove those units or give them a scale."),
                       arg, length(bad), what, if (length(bad) == 1L) " is" else "s are",
                       paste(utils::head(bad, 5L), collapse = ", ")), call)
  }
  k
}

# The mean k^2 of each of the m areas' units outside the sample, which the bootstrap's true area
# means need: the sample's mean k^2 in the area (the units outside the sample are taken to be like
# the sample's), and the whole sample's in areas without sample units. `area` holds the 0-based
# codes of the sample units.
rest_scale2 <- function(scales, area, m) {
  k2 <- scales^2
  n <- tabulate(area + 1L, m)
  sums <- as.vector(sum_by_area_cpp(matrix(k2), area, m))
  ifelse(n > 0, sums / pmax(n, 1L), mean(k2))
}

# The alpha model of the unit variance (Elbers, Lanjouw and Lanjouw 2003, their first-stage
# model of the household-level variance), fitted in the core (src/alpha.h) to the unit-level
# residuals e = y - x'beta - u_hat of a homoscedastic fit with covariates Z (a model matrix):
# log(e^2 / (A - e^2)) = z'alpha + r, A = 1.05 max e^2, by least squares, residuals of exactly 0
# left out. Returns alpha, A and sigma2_r, the regression's residual variance, from which
# alpha_model_variance() gives each unit's variance, and the sample units' `scales` with the mean
# variance `norm` that normalises them to a mean square of 1.
fit_alpha_model <- function(residuals, Z, call) {
  fit <- alpha_model_cpp(as.double(residuals), Z)
  if (fit$rank < ncol(Z)) stop_alpha_collinear(call)
  fit
}

stop_alpha_collinear <- function(call) {
  stop_input(paste("The covariates of `heteroscedasticity` must not be collinear, nor constant",
                   "beside an intercept; remove the redundant ones."), call)
}

# The variances sigma2_e k^2 of units with covariates Z (a model matrix) under the alpha model
# `alpha` (fit_alpha_model()): with B = exp(z'alpha), the second-order (delta method)
# approximation A B / (1 + B) + sigma2_r / 2 * A B (1 - B) / (1 + B)^3 (src/alpha.h).
alpha_model_variance <- function(alpha, Z) {
  alpha_model_variance_cpp(alpha, Z)
}

# The MSE of a fit with scales is the unit-level bootstrap's: the analytic approximation and the
# draws from summaries assume a common unit variance.
check_scaled_mse <- function(fit, method, draws, call) {
  if (is.null(fit$sample$scales)) return(invisible())
  if (method == "analytic" || draws == "summaries") {
    stop_input(paste("A fit with error scales `k` has bootstrap MSEs drawn unit by unit only;",
                     'use `method = "bootstrap"` and `draws = "units"`.'), call)
  }
}

# ---- the EBP's error scales ---------------------------------------------------------------------

# What bhf_ebp() knows of the unit variance: NULL for a common variance; list(k =, column =) for
# known scales, a column of both `data` and `pop_data`; list(formula =, type =) for the
# `variance_function` of `heteroscedasticity`, "alpha" or "exp".
check_variance_model <- function(k, heteroscedasticity, data, pop_data, call,
                                 variance_function = "alpha") {
  if (is.null(k) && is.null(heteroscedasticity)) return(NULL)
  if (!is.null(k) && !is.null(heteroscedasticity)) {
    stop_input("Give either `k` or `heteroscedasticity`, not both.", call)
  }
  if (!is.null(k)) {
    if (!is.character(k) || length(k) != 1L || is.na(k) || !k %in% names(pop_data)) {
      stop_input(sprintf(paste("`k` must name a column of both `data` and `pop_data`, so that",
                               "every census unit has its scale, not %s."), format_value(k)), call)
    }
    return(list(k = resolve_scales(k, data, call), column = k))
  }
  check_heteroscedasticity(heteroscedasticity, list(data = data, pop_data = pop_data), call)
  list(formula = heteroscedasticity, type = variance_function)
}

# `heteroscedasticity` must be a one-sided formula whose variables are columns of each data frame
# of `frames` (named by their arguments).
check_heteroscedasticity <- function(heteroscedasticity, frames, call) {
  if (!inherits(heteroscedasticity, "formula") || length(heteroscedasticity) != 2L) {
    stop_input(sprintf(paste("`heteroscedasticity` must be a one-sided formula such as",
                             "`~ x1 + x2`, not %s."), format_value(heteroscedasticity)), call)
  }
  for (arg in names(frames)) {
    absent <- setdiff(all.vars(heteroscedasticity), names(frames[[arg]]))
    if (length(absent)) {
      stop_input(sprintf("`%s` must have the covariates of `heteroscedasticity`; %s.", arg,
                         format_labels_with(absent, "is missing", "are missing")), call)
    }
  }
}

# The alpha model `formula` on the sample units (`sample`, the rows of `data` it kept): its terms,
# frame and model matrix Z, checked to be finite and of full rank.
sample_alpha_design <- function(formula, sample, data, call) {
  terms <- stats::terms(formula)
  frame <- stats::model.frame(terms, data[kept_data_rows(sample, data), , drop = FALSE],
                              na.action = stats::na.pass)
  Z <- alpha_design(terms, frame, "data", call)
  if (qr(Z)$rank < ncol(Z)) stop_alpha_collinear(call)
  list(terms = terms, frame = frame, Z = Z)
}

# The alpha model of `design` (sample_alpha_design()) fitted to the unit-level residuals
# y - x'beta - u_hat of the homoscedastic fit of the response `y` of the units of `sample`, with
# the 0-based area codes `codes` among m areas (with `regions` (native_regions()), of the
# homoscedastic two-fold fit, y - x'beta - v_hat - u_hat): the model (fit_alpha_model(), with the
# sample's scales and their norm) and the design.
fit_residual_alpha_model <- function(design, y, sample, codes, m, method, call, regions = NULL) {
  res <- tryCatch(fit_sample_native(sample$X, y, codes, m, method, regions),
                  error = function(e) stop_fit(e, call))
  effect <- if (is.null(regions)) res$u else res$effect_mean  # v + u of each sampled area
  residuals <- as.vector(y - sample$X %*% res$beta) - drop(effect)[codes + 1L]
  c(fit_alpha_model(residuals, design$Z, call), design[c("terms", "frame")])
}

# The error scales of the sample units (`sample`, kept rows of `data`: with known scales, its own
# `scales`, which na.action subset with the units) and of the census units in
# the grouping of `census` (read_census()), from a variance model of check_variance_model() (for
# the alpha model, with its sample `design`, sample_alpha_design()). The alpha model is fitted to
# the unit-level residuals of the homoscedastic fit of the transformed response `z` (with
# `regions`, the two-fold fit's), as the profile likelihood of lambda fits it, and its scales are
# normalised to a mean square of 1 over the sample. The log-linear variance function is fitted
# jointly with the model of `z` (its fit is returned as `variance_function`), and its scales are
# exp(z'delta), sigma2_e the variance at z = 0.
ebp_scales <- function(model, sample, z, data, census, pop_data, method, call, design = NULL,
                       regions = NULL) {
  if (!is.null(model$k)) {
    return(list(sample = sample$scales, census = census_scales(pop_data[[model$column]], census,
                                                          "k", call)))
  }
  if (model$type == "exp") {
    varfun <- fit_sample_variance_function(model$formula, z, sample, census$codes, census$m, data,
                                           method, call)
    on_census <- census_variance_function(varfun, census, pop_data, call)
    varfun$census_Z <- on_census$Z
    return(list(sample = varfun$scales, census = on_census$scales, variance_function = varfun))
  }
  fitted <- fit_residual_alpha_model(design, z, sample, census$codes, census$m, method, call,
                                     regions)
  census_frame <- stats::model.frame(fitted$terms, pop_data, na.action = stats::na.pass,
                                     xlev = stats::.getXlevels(fitted$terms, fitted$frame))
  v_census <- alpha_model_variance(fitted, alpha_design(fitted$terms, census_frame, "pop_data",
                                                        call, census$incomplete))
  list(sample = fitted$scales,
       census = census_scales(sqrt(v_census / fitted$norm), census, "heteroscedasticity", call))
}

# The model matrix of the alpha model's covariates on `frame` (rows of `arg`), whose rows must be
# finite but those `ignored` (census units left out).
alpha_design <- function(terms, frame, arg, call, ignored = FALSE) {
  Z <- stats::model.matrix(terms, frame)
  bad <- which(rowSums(!is.finite(Z)) > 0 & !ignored)
  if (length(bad)) {
    stop_input(sprintf(paste("The covariates of `heteroscedasticity` must be finite for every unit",
                             "of `%s`; %d %s not (first: %s)."), arg, length(bad),
                       if (length(bad) == 1L) "row is" else "rows are",
                       paste(utils::head(bad, 5L), collapse = ", ")), call)
  }
  Z
}

# The scales `v` of the census rows, checked on the rows the census uses (those not left out
# for missing covariates) and put in its grouping of units by area.
census_scales <- function(v, census, arg, call) {
  v <- as.double(v)
  checked <- v
  checked[census$incomplete] <- 1
  check_scales(checked, arg, "census unit", call)
  grouped_by_area(v, census)
}

# The sizes that shrink the sampled areas' effects in a model sample (model_sample(), a fit's
# `sample`): their unit counts, or with error scales k their precisions a_i = sum_j k_ij^-2.
shrinkage_sizes <- function(sample) {
  if (is.null(sample$scales)) return(sample$counts)
  area_sizes(sample$unit_area - 1L, length(sample$labels), sample$scales)
}

# The sizes that shrink the area effects: the unit counts of the m areas (0-based `codes` of the
# sample units), or with error scales k the precisions a_i = sum_j k_ij^-2.
area_sizes <- function(codes, m, scales = NULL) {
  if (is.null(scales)) return(tabulate(codes + 1L, m))
  as.vector(sum_by_area_cpp(matrix(1 / scales^2), codes, m))
}

# The error spread of every simulated unit: sd_e, or sd_e k with error scales k.
unit_spreads <- function(sd_e, scales = NULL) {
  if (is.null(scales)) sd_e else sd_e * scales
}
