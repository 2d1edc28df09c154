# Methods for fitted nested-error models.

#' Methods for fitted nested-error models
#'
#' `print()` summarises the fit in words; `summary()` adds the coefficient table, the area
#' table and the spread of the CV gain across areas; `coef()` and `vcov()` give the regression
#' coefficients and their estimated covariance matrix; `predict()` and `as.data.frame()` give
#' the area table, one row per area, with the direct estimate and the EBLUP side by side. See
#' [plot.tavren_fit()] for the diagnostic plots.
#'
#' @param x,object A `tavren_fit` from [bhf_fit()].
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.tavren_fit`; `coef()` a named vector; `vcov()` a matrix; `predict()` and
#'   `as.data.frame()` a data frame with the columns `area`, `n` (sample size), `N`
#'   (population size, `NA` where unknown), `direct`, `direct_se` and `direct_cv` (the direct
#'   estimate, its standard error and its CV in percent, see [bhf_fit()]), `eblup` and, after
#'   [bhf_mse()], `mse`, `rmse`, `cv` (in percent) and `cv_gain` (`direct_cv / cv`).
#' @name tavren_fit-methods
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' summary(fit)
#' coef(fit)
NULL

#' @rdname tavren_fit-methods
#' @export
print.tavren_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Nested-error model fitted by ", x$method, "\n", sep = "")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n"), "\n\n", sep = "")
  areas <- x$areas
  cat(sprintf("%d sample units in %d sampled areas; %d areas predicted.\n", x$n,
              sum(areas$n > 0), nrow(areas)))
  if (x$n_dropped > 0) {
    cat(sprintf("%d units with missing values were dropped.\n", x$n_dropped))
  }
  cat("\nCoefficients:\n")
  print(x$coefficients, digits = digits)
  cat(sprintf("\nVariance components: sigma2_u = %s (areas), sigma2_e = %s (units)\n",
              format(signif(x$sigma2_u, digits)), format(signif(x$sigma2_e, digits))))
  cat(format_convergence(x), "\n", sep = "")
  if (!is.null(x$bootstrap)) {
    cat(sprintf("Bootstrap MSE from %d of %d replicates.\n", x$bootstrap$used, x$bootstrap$B))
  }
  invisible(x)
}

format_convergence <- function(x) {
  if (!x$converged) {
    return("The likelihood still rises at the largest variance ratio tried (1e8): not converged.")
  }
  if (x$sigma2_u == 0) {
    return("Converged, with the area-effect variance estimated as 0: the EBLUPs are synthetic.")
  }
  "The variance-ratio search converged."
}

#' @rdname tavren_fit-methods
#' @export
summary.tavren_fit <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  coefficients <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(fit = object, coefficients = coefficients), class = "summary.tavren_fit")
}

#' @export
print.summary.tavren_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$fit, digits = digits)
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat("\nAreas:\n")
  print_quality(x$fit, digits)
  invisible(x)
}

#' @rdname tavren_fit-methods
#' @export
coef.tavren_fit <- function(object, ...) object$coefficients

#' @rdname tavren_fit-methods
#' @export
vcov.tavren_fit <- function(object, ...) object$vcov

#' @rdname tavren_fit-methods
#' @export
as.data.frame.tavren_fit <- function(x, ...) quality_table(x)

#' @rdname tavren_fit-methods
#' @export
predict.tavren_fit <- function(object, ...) as.data.frame(object)
