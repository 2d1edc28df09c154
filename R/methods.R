# Methods for fitted nested-error models.

#' Methods for fitted nested-error models
#'
#' `print()` summarises the fit in words; `summary()` adds the coefficient table, the variance
#' components with the intra-class correlation, R², residual diagnostics and the first rows of
#' the area table. `predict()` and `as.data.frame()` give the area table, one row per area;
#' `predict()` with `newdata` predicts other areas, or the same ones under other population
#' means, from the fitted model. `fixef()` and `coef()` give the regression coefficients,
#' `ranef()` the predicted area effects, `vcov()` and `confint()` the coefficients' covariance
#' matrix and confidence intervals, `sigma()` the unit-level standard deviation, `logLik()`
#' the (restricted) log-likelihood, so that [stats::AIC()] and [stats::BIC()] work, and
#' `residuals()` and `fitted()` the unit-level residuals and fitted values. The area table is
#' the quality table of a small-area report: the direct estimate and the EBLUP side by side
#' with their CVs, and `summary()` adds how the CV gain spreads across areas. See
#' [plot.tavren_fit()] for the diagnostic plots.
#'
#' The log-likelihood is that of the nested-error model at the estimates, constants included:
#' for ML \eqn{-\frac12[n\log 2\pi + \log|V| + r'V^{-1}r]} with \eqn{r = y - X\hat\beta}; for
#' REML the restricted log-likelihood \eqn{-\frac12[(n-p)\log 2\pi + \log|V| +
#' \log|X'V^{-1}X| + r'V^{-1}r]} (Harville, 1977), the values that `lme4::lmer()` reports.
#' Its `df` counts the coefficients and the two variance components.
#'
#' `summary()`'s R² are those of Nakagawa and Schielzeth (2013, equations 26 and 30): with
#' \eqn{\sigma^2_f} the variance of \eqn{x_{ij}'\hat\beta} over the sample units, the marginal
#' \eqn{R^2 = \sigma^2_f / (\sigma^2_f + \sigma^2_u + \sigma^2_e)} and the conditional
#' \eqn{R^2 = (\sigma^2_f + \sigma^2_u) / (\sigma^2_f + \sigma^2_u + \sigma^2_e)}. The
#' intra-class correlation is \eqn{\sigma^2_u / (\sigma^2_u + \sigma^2_e)}; with regions
#' \eqn{\sigma^2_u} stands for \eqn{\sigma^2_u + \sigma^2_v} in both. With error scales `k`
#' (unit error variances \eqn{\sigma^2_e k_{ij}^2}), \eqn{\sigma^2_e} stands for the mean unit
#' error variance over the sample, \eqn{\sigma^2_e \overline{k^2}}, as Nakagawa, Johnson and
#' Schielzeth (2017) average observation-level variances, so that neither depends on the unit
#' in which `k` is given. Skewness,
#' kurtosis (3 under normality) and the Shapiro-Wilk test are computed for the conditional unit
#' residuals divided by \eqn{\hat\sigma_e} and for the predicted area effects divided by their
#' standard deviation \eqn{\sqrt{\gamma_i}\hat\sigma_u}, \eqn{\gamma_i = \hat\sigma^2_u /
#' (\hat\sigma^2_u + \hat\sigma^2_e / n_i)}, on at most 5,000 evenly spaced values. With
#' regions, the area's own effects \eqn{\hat u_{ri}} are divided by
#' \eqn{\sqrt{\gamma_i\hat\sigma^2_u - \gamma_i^2\hat\sigma^2_v / D_r}} and the region effects
#' \eqn{\hat v_r} (a row of their own) by \eqn{\sqrt{\hat\sigma^2_v (1 - 1/D_r)}}, with
#' \eqn{D_r = 1 + \hat\sigma^2_v / \hat\sigma^2_e \sum_{i \in r} n_i / (1 + n_i
#' \hat\sigma^2_u / \hat\sigma^2_e)}, their standard deviations under the two-fold model; the
#' region row needs at least three sampled regions. Tests and intervals of the
#' coefficients use the t distribution with \eqn{n - p} degrees of freedom, an approximation.
#'
#' @param x,object A `tavren_fit` from [bhf_fit()].
#' @param digits Significant digits to print.
#' @param newdata A data frame laid out as `pop_means` of [bhf_fit()]: the area column and the
#'   population means of the covariates. Sampled areas keep their predicted effect; others get
#'   the synthetic estimate. Omitted: the fit's own area table.
#' @param pop_sizes Population sizes of the areas of `newdata`, as in [bhf_fit()]; `NULL` (the
#'   default) for no finite-population correction.
#' @param level For `residuals()` and `fitted()`: `1` (the default) for the conditional
#'   values, which include the predicted area effects (\eqn{y - x'\hat\beta - \hat u}), `0`
#'   for the marginal ones (\eqn{y - x'\hat\beta}), as `level` in `nlme`. For `confint()`: the
#'   confidence level, between 0 and 1.
#' @param parm Coefficients for `confint()`: names or positions; all by default.
#' @param row.names,optional Ignored; part of the [as.data.frame()] generic.
#' @param ... Nothing: the methods refuse arguments they do not know with an error of class
#'   `tavren_error_input`.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.tavren_fit`; `coef()` and `fixef()` a named vector; `ranef()` a data frame with
#'   one row per sampled area (`area`, `u`); `vcov()` a matrix; `confint()` a matrix with one
#'   row per coefficient; `sigma()` and `nobs()` numbers; `logLik()` an object of class
#'   `logLik`; `residuals()` and `fitted()` one value per sample unit used; `formula()` the
#'   model formula; `model.matrix()` the sample's model matrix; `predict()` and
#'   `as.data.frame()` the quality table, one row per area: `area`, `n` (sample size), `N`
#'   (population size, `NA` where unknown), `direct`, `direct_se` and `direct_cv` (the direct
#'   estimate, its standard error and its CV in percent, see [bhf_fit()]), `eblup` and, after
#'   [bhf_mse()], `mse`, `rmse`, `cv` (in percent) and `cv_gain` (`direct_cv / cv`);
#'   `predict()` with `newdata` the columns `area`, `n`, `direct` and `eblup`.
#' @references D. A. Harville (1977), Maximum likelihood approaches to variance component
#'   estimation and to related problems. *Journal of the American Statistical Association*
#'   72(358), 320-338.
#'
#'   S. Nakagawa and H. Schielzeth (2013), A general and simple method for obtaining R² from
#'   generalized linear mixed-effects models. *Methods in Ecology and Evolution* 4(2), 133-142.
#'
#'   S. Nakagawa, P. C. D. Johnson and H. Schielzeth (2017), The coefficient of determination R²
#'   and intra-class correlation coefficient from generalized linear mixed-effects models
#'   revisited and expanded. *Journal of the Royal Society Interface* 14(134), 20170213.
#' @name tavren_fit-methods
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' summary(fit)
#' fixef(fit)
#' head(ranef(fit))
#' AIC(fit)
#' predict(fit, newdata = data.frame(county = c(3, 99), corn_pixels = c(300, 320),
#'                                   soybean_pixels = c(200, 180)))
NULL

#' @rdname tavren_fit-methods
#' @export
print.tavren_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(...)
  print_sample(x)
  cat("\nCoefficients:\n")
  print(x$coefficients, digits = digits)
  cat(sprintf("\nVariance components: %ssigma2_u = %s (areas), sigma2_e = %s (units)\n",
              format_region_variance(x, digits), format(signif(x$sigma2_u, digits)),
              format(signif(x$sigma2_e, digits))))
  if (!is.null(x$delta)) cat(format_variance_function(x, digits), "\n", sep = "")
  cat(format_convergence(x), "\n", sep = "")
  if (!is.null(x$bootstrap)) {
    cat(sprintf("Bootstrap MSE from %d of %d replicates.\n", x$bootstrap$used, x$bootstrap$B))
  }
  if (!is.null(x$benchmark)) cat(format_benchmark(x$benchmark), "\n", sep = "")
  invisible(x)
}

# The first lines of print() and summary(): the method, the call and the sample.
print_sample <- function(x) {
  cat("Nested-error model fitted by ", describe_variance_method(x), "\n", sep = "")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d sample units in %d sampled areas; %d areas predicted.\n", x$n,
              length(x$sample$labels), nrow(x$areas)))
  if (!is.null(x$regions)) {
    cat(sprintf("Areas nested in %d regions, %d of them sampled.\n", nrow(x$regions),
                sum(x$regions$areas > 0)))
  }
  if (!is.null(x$pseudo)) {
    cat("Pseudo-EBLUPs with survey weights (You and Rao 2002); variance components",
        if (x$method == "H3") "by the weighted moments.\n" else "unweighted.\n")
  }
  if (x$n_dropped > 0) {
    cat(sprintf("%d units with missing values were dropped.\n", x$n_dropped))
  }
}

# "sigma2_v = ... (regions), " for a two-fold fit, "" otherwise.
format_region_variance <- function(x, digits) {
  if (is.null(x$sigma2_v)) return("")
  sprintf("sigma2_v = %s (regions), ", format(signif(x$sigma2_v, digits)))
}

# The log-linear variance function of a fit, in one line: its formula and delta.
format_variance_function <- function(x, digits) {
  sprintf("Unit variance sigma2_e exp(2 z'delta), %s, with delta: %s",
          paste(deparse(x$variance_function$formula), collapse = " "),
          paste(names(x$delta), format(signif(x$delta, digits)), sep = " = ", collapse = ", "))
}

# Whether the fit converged and whether sigma2_u is 0, in words about the `predictor` built on it.
format_convergence <- function(x, predictor = "EBLUP") {
  if (isFALSE(x$variance_function$converged)) {
    return(paste("The search for the variance function's delta stopped short of the maximum:",
                 "not converged."))
  }
  if (!x$converged) {
    if (!is.null(x$regions) && !length(capped_ratios(x))) {
      return(paste("The two-fold variance search stopped short of the likelihood's maximum:",
                   "not converged."))
    }
    return("The likelihood still rises at the largest variance ratio tried (1e8): not converged.")
  }
  if (identical(x$method, "H3")) {
    return(paste0("Moment estimates in closed form (method III)",
                  if (x$sigma2_u == 0) {
                    sprintf(", with the area-effect variance truncated at 0: %s.",
                            synthetic_note[[predictor]])
                  } else "."))
  }
  if (x$sigma2_u == 0) {
    return(sprintf("Converged, with the area-effect variance estimated as 0: %s.",
                   if (is.null(x$sigma2_v)) synthetic_note[[predictor]] else
                     "the areas share their region's effect"))
  }
  if (isTRUE(x$sigma2_v == 0)) {
    return("Converged, with the region-effect variance estimated as 0: areas outside the sample are synthetic.")
  }
  "The variance-ratio search converged."
}

#' @rdname tavren_fit-methods
#' @export
summary.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  s2 <- c(fixed = stats::var(fitted(object, level = 0)),
          u = object$sigma2_u + if (is.null(object$sigma2_v)) 0 else object$sigma2_v,
          e = unit_error_variance(object))
  structure(list(
    fit = object,
    coefficients = coefficient_table(object),
    variance = c(sigma2_v = object$sigma2_v, sigma2_u = object$sigma2_u,
                 sigma2_e = object$sigma2_e, icc = intraclass_correlation(object)),
    r_squared = c(marginal = unname(s2["fixed"] / sum(s2)),
                  conditional = unname((s2["fixed"] + s2["u"]) / sum(s2))),
    diagnostics = rbind(
      `unit residuals` = distribution_checks(standardised_unit_residuals(object)),
      `area effects` = distribution_checks(standardised_area_effects(object)),
      `region effects` = if (!is.null(object$regions)) {
        distribution_checks(object$standardised_effects$region)
      })),
    class = "summary.tavren_fit")
}

# Estimates, standard errors, t statistics and p-values on n - p degrees of freedom.
coefficient_table <- function(fit) {
  se <- sqrt(diag(fit$vcov))
  t <- fit$coefficients / se
  cbind(Estimate = fit$coefficients, `Std. Error` = se, `t value` = t,
        `Pr(>|t|)` = 2 * stats::pt(-abs(t), residual_df(fit)))
}

residual_df <- function(fit) fit$n - length(fit$coefficients)

# The predicted area effects of the sampled areas over their standard deviation under the
# model, sd(u_i) = sqrt(gamma_i sigma2_u) with gamma_i = sigma2_u / (sigma2_u + sigma2_e / n_i)
# (Rao and Molina, 2015, Small Area Estimation, section 7.1); none when sigma2_u is 0. With regions,
# the areas' own effects, which the native two-fold fit standardises (add_regions()).
standardised_area_effects <- function(x) {
  if (x$sigma2_u == 0) return(numeric(0))
  if (!is.null(x$regions)) return(x$standardised_effects$area)
  # A pseudo fit's effects gamma_iw (ybar_iw - xbar_iw' beta_w) have the variance gamma_iw sigma2_u.
  gamma <- if (is.null(x$pseudo)) {
    shrinkage_factors(x$sigma2_u, x$sigma2_e, shrinkage_sizes(x$sample))
  } else x$pseudo$sampled_gamma
  x$sampled_u / sqrt(gamma * x$sigma2_u)
}

# The unit residuals over their standard deviation under the model, sigma_e, or sigma_e k_ij with
# known error scales k_ij (Rao and Molina, 2015, Small Area Estimation, section 7.1).
standardised_unit_residuals <- function(x) {
  scales <- if (is.null(x$sample$scales)) 1 else x$sample$scales
  residuals(x) / (sqrt(x$sigma2_e) * scales)
}

# Skewness, kurtosis and the Shapiro-Wilk p-value of standardised values; the test on at most
# 5,000 evenly spaced values (its limit), chosen without drawing random numbers so that the
# user's random stream is left alone.
distribution_checks <- function(z) {
  z <- z[is.finite(z)]
  if (length(z) < 3L || stats::sd(z) == 0) {
    return(c(skewness = NA_real_, kurtosis = NA_real_, `Shapiro-Wilk p` = NA_real_))
  }
  centred <- z - mean(z)
  m2 <- mean(centred^2)
  subsample <- z[unique(round(seq(1, length(z), length.out = min(length(z), 5000L))))]
  c(skewness = mean(centred^3) / m2^1.5, kurtosis = mean(centred^4) / m2^2,
    `Shapiro-Wilk p` = stats::shapiro.test(subsample)$p.value)
}

#' @export
print.summary.tavren_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(...)
  fit <- x$fit
  print_sample(fit)
  cat(format_convergence(fit), "\n", sep = "")
  if (!is.null(fit$bootstrap)) {
    cat(sprintf("Bootstrap MSE from %d of %d replicates.\n", fit$bootstrap$used, fit$bootstrap$B))
  }
  print_model_summary(x, digits)
  print_quality(fit, digits, rows = 10L)
  invisible(x)
}

# The model part of a fit's summary `x`: coefficients, variance components, R-squared and the
# distribution checks of the residuals and area effects.
print_model_summary <- function(x, digits) {
  cat(sprintf("\nCoefficients (t tests on %d degrees of freedom):\n", residual_df(x$fit)))
  stats::printCoefmat(x$coefficients, digits = digits)
  v <- x$variance
  cat(sprintf("\nVariance components: %ssigma2_u = %s (areas), sigma2_e = %s (units); intra-class correlation %s\n",
              format_region_variance(x$fit, digits), format(signif(v[["sigma2_u"]], digits)), format(signif(v[["sigma2_e"]], digits)),
              format(round(v[["icc"]], 3L), nsmall = 3L)))
  if (!is.null(x$fit$delta)) cat(format_variance_function(x$fit, digits), "\n", sep = "")
  cat(sprintf("R-squared (Nakagawa and Schielzeth): marginal %s, conditional %s\n",
              format(round(x$r_squared[["marginal"]], 3L), nsmall = 3L),
              format(round(x$r_squared[["conditional"]], 3L), nsmall = 3L)))
  cat(if (is.null(x$fit$regions)) "\nStandardised residuals and area effects:\n" else
    "\nStandardised residuals, area and region effects:\n")
  print(round(x$diagnostics, 3L))
}

#' @rdname tavren_fit-methods
#' @export
coef.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  object$coefficients
}

#' @rdname tavren_fit-methods
#' @importFrom nlme fixef
#' @method fixef tavren_fit
#' @export
fixef.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  object$coefficients
}

#' @rdname tavren_fit-methods
#' @importFrom nlme ranef
#' @method ranef tavren_fit
#' @export
ranef.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  if (!is.null(object$regions)) return(twofold_effects(object))
  data.frame(area = object$sample$labels, u = object$sampled_u)
}

#' @export
nlme::fixef

#' @export
nlme::ranef

#' @rdname tavren_fit-methods
#' @export
vcov.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  object$vcov
}

#' @rdname tavren_fit-methods
#' @export
confint.tavren_fit <- function(object, parm, level = 0.95, ...) {
  check_dots_empty(...)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) {
    stop_input(sprintf("`level` must be a number between 0 and 1, not %s.", format_value(level)),
               sys.call())
  }
  beta <- object$coefficients
  if (missing(parm)) parm <- names(beta)
  chosen <- if (is.numeric(parm)) parm else match(parm, names(beta))
  if (anyNA(chosen) || any(chosen < 1 | chosen > length(beta))) {
    stop_input(sprintf("`parm` must name coefficients of the fit, not %s.", format_value(parm)),
               sys.call())
  }
  se <- sqrt(diag(object$vcov))[chosen]
  q <- stats::qt((1 + level) / 2, residual_df(object))
  interval <- cbind(beta[chosen] - q * se, beta[chosen] + q * se)
  dimnames(interval) <- list(names(beta)[chosen],
                             sprintf("%s %%", format(100 * c(1 - level, 1 + level) / 2, trim = TRUE)))
  interval
}

#' @rdname tavren_fit-methods
#' @export
sigma.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  sqrt(object$sigma2_e)
}

#' @rdname tavren_fit-methods
#' @export
nobs.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  object$n
}

#' @rdname tavren_fit-methods
#' @export
logLik.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  # The core's log-likelihood of the model fitted; for pseudo-EBLUPs, that of the unweighted fit
  # whose variance components they use.
  value <- object$loglik
  structure(value, df = length(object$coefficients) + 2L + (!is.null(object$sigma2_v)) +
                       length(object$delta),
            nobs = object$n, class = "logLik")
}

# The share of a unit's variance that its area shares with the other units of the area: with
# regions, the region and area effects together; the unit variance is unit_error_variance().
intraclass_correlation <- function(x) {
  between <- x$sigma2_u + if (is.null(x$sigma2_v)) 0 else x$sigma2_v
  between / (between + unit_error_variance(x))
}

# The variance of the unit errors of a fit, sigma2_e, or with error scales k (Var(e_ij) =
# sigma2_e k_ij^2) their mean over the sample units, sigma2_e mean(k^2), as Nakagawa, Johnson and
# Schielzeth (2017, sec. 2) average the observation-level variances: unchanged when k is given in
# other units, which sigma2_e takes up.
unit_error_variance <- function(x) {
  x$sigma2_e * if (is.null(x$sample$scales)) 1 else mean(x$sample$scales^2)
}

#' @rdname tavren_fit-methods
#' @export
residuals.tavren_fit <- function(object, level = 1, ...) {
  check_dots_empty(...)
  object$sample$y - fitted(object, level = level)
}

#' @rdname tavren_fit-methods
#' @export
fitted.tavren_fit <- function(object, level = 1, ...) {
  check_dots_empty(...)
  if (!identical(level, 0) && !identical(level, 1) && !identical(level, 0L) && !identical(level, 1L)) {
    stop_input(sprintf("`level` must be 0 (marginal) or 1 (conditional), not %s.",
                       format_value(level)), sys.call())
  }
  marginal <- drop(object$design$X %*% object$coefficients)
  if (level == 0) return(marginal)
  marginal + object$sampled_u[object$sample$unit_area]
}

#' @rdname tavren_fit-methods
#' @export
formula.tavren_fit <- function(x, ...) {
  check_dots_empty(...)
  stats::formula(x$terms)
}

#' @rdname tavren_fit-methods
#' @export
model.matrix.tavren_fit <- function(object, ...) {
  check_dots_empty(...)
  object$design$X
}

#' @rdname tavren_fit-methods
#' @export
as.data.frame.tavren_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(...)
  quality_table(x)
}

#' @rdname tavren_fit-methods
#' @export
predict.tavren_fit <- function(object, newdata, pop_sizes = NULL, ...) {
  check_dots_empty(...)
  if (missing(newdata)) return(as.data.frame(object))
  call <- sys.call()
  if (!is.null(object$regions)) {
    stop_input(paste("`newdata` cannot be predicted from a fit with regions; refit with the new",
                     "population tables in bhf_fit()."), call)
  }
  sample <- c(object$sample, list(X = object$design$X))
  pop <- match_populations(newdata, pop_sizes, object$area_key, sample, call,
                           pop_arg = "newdata", subset = TRUE)
  res <- fit_native(sample, pop, object$method, call, weighted = !is.null(object$pseudo))
  if (!is.null(object$pseudo)) res <- pseudo_eblup_result(res, sample, pop)
  area_table(res, sample, pop)[c("area", "n", "direct", "eblup")]
}

