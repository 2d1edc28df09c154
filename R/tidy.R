# Tidy tables of fits and EBP results: the generics of the generics package (used by broom).

#' Tidy tables of fits and EBP results
#'
#' `tidy()` gives the regression coefficients, one row each, with their standard errors, test
#' statistics, p-values and confidence intervals: t on \eqn{n - p} degrees of freedom for a
#' nested-error fit, as `summary()` shows them; z for a Fay-Herriot fit, whose sampling
#' variances are known; for an EBP, those of its nested-error model of the transformed
#' response. `glance()` gives one row of fit statistics: the number of observations (sample
#' units, or areas with a direct estimate), of areas, the variance components, the intra-class
#' correlation \eqn{\sigma^2_u / (\sigma^2_u + \sigma^2_e)} of a nested-error model, the
#' (restricted) log-likelihood with AIC and BIC (see [logLik.tavren_fit()]), the method and
#' whether it converged; for an EBP also its transformation and Monte Carlo settings.
#' `augment()` follows broom's convention for every model: `.resid` is the raw residual, the
#' response less `.fitted`, and `.std.resid` the standardised one. For a nested-error fit it
#' gives one row per sample unit with its area, response, fitted value `.fitted`
#' (\eqn{x_{ij}'\hat\beta + \hat u_i}), marginal fitted value `.fixed`
#' (\eqn{x_{ij}'\hat\beta}), residual `.resid` (\eqn{\hat e_{ij} = y_{ij} - }`.fitted`) and
#' standardised residual `.std.resid` (\eqn{\hat e_{ij} / \hat\sigma_e}, or
#' \eqn{\hat e_{ij} / (\hat\sigma_e k_{ij})} with known error scales); for a Fay-Herriot fit
#' one row per area on the model scale with its direct estimate `y`, the EBLUP `.fitted`, the
#' synthetic estimate `.fixed`, the residual `.resid` (`y` less the EBLUP) and the standardised
#' residual `.std.resid` of [residuals.tavren_fh()] (both `NA` for areas out of the sample);
#' for an EBP the long table of `as.data.frame()`, one row per area and indicator.
#'
#' @param x A `tavren_fit` from [bhf_fit()] or [bhf_mse()], a `tavren_fh` from [fh_fit()] or
#'   [fh_mse()], or a `tavren_ebp` from [bhf_ebp()].
#' @param conf.int Whether to add the confidence intervals `conf.low` and `conf.high`.
#' @param conf.level Their level, between 0 and 1.
#' @param data For `augment()` of a nested-error fit: `NULL`, or a data frame with one row per
#'   sample unit used in the fit, in the fit's order, to which the columns are added.
#' @param ... Nothing: other arguments are refused.
#' @return A data frame: `tidy()` with `term`, `estimate`, `std.error`, `statistic`,
#'   `p.value` and, with `conf.int`, `conf.low` and `conf.high`; `glance()` with one row;
#'   `augment()` as described above.
#' @name tidy-methods
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' tidy(fit)
#' glance(fit)
#' head(augment(fit))
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tidy-methods
#' @export
tidy.tavren_fit <- function(x, conf.int = TRUE, conf.level = 0.95, ...) {
  check_dots_empty(...)
  tidy_coefficients(coefficient_table(x), x, conf.int, conf.level)
}

#' @rdname tidy-methods
#' @export
tidy.tavren_fh <- function(x, conf.int = TRUE, conf.level = 0.95, ...) {
  check_dots_empty(...)
  tidy_coefficients(fh_coefficient_table(x), x, conf.int, conf.level)
}

#' @rdname tidy-methods
#' @export
tidy.tavren_ebp <- function(x, conf.int = TRUE, conf.level = 0.95, ...) {
  check_dots_empty(...)
  tidy.tavren_fit(x$fit, conf.int, conf.level)
}

# The coefficient table of summary() as a data frame, with the intervals of confint(fit).
tidy_coefficients <- function(table, fit, conf.int, conf.level) {
  if (!isTRUE(conf.int) && !isFALSE(conf.int)) {
    stop_input(sprintf("`conf.int` must be TRUE or FALSE, not %s.", format_value(conf.int)),
               sys.call(-1L))
  }
  out <- data.frame(term = rownames(table), estimate = table[, 1L], std.error = table[, 2L],
                    statistic = table[, 3L], p.value = table[, 4L], row.names = NULL)
  if (!conf.int) return(out)
  interval <- stats::confint(fit, level = conf.level)
  cbind(out, conf.low = unname(interval[, 1L]), conf.high = unname(interval[, 2L]))
}

#' @rdname tidy-methods
#' @export
glance.tavren_fit <- function(x, ...) {
  check_dots_empty(...)
  out <- data.frame(nobs = x$n, n_areas = length(x$sample$labels), sigma2_u = x$sigma2_u,
                    sigma2_e = x$sigma2_e, icc = intraclass_correlation(x),
                    information_criteria(x), method = x$method, converged = x$converged)
  if (is.null(x$sigma2_v)) return(out)
  data.frame(out[1:2], sigma2_v = x$sigma2_v, out[-(1:2)])
}

#' @rdname tidy-methods
#' @export
glance.tavren_fh <- function(x, ...) {
  check_dots_empty(...)
  data.frame(nobs = nobs(x), n_areas = nrow(x$areas), sigma2_v = x$sigma2_v,
             information_criteria(x), method = x$method, converged = x$converged)
}

#' @rdname tidy-methods
#' @export
glance.tavren_ebp <- function(x, ...) {
  check_dots_empty(...)
  lambda <- if (x$transformation$type == "box_cox") x$transformation$lambda else NA_real_
  data.frame(glance.tavren_fit(x$fit), transformation = x$transformation$type, lambda = lambda,
             L = x$L, poverty_line = x$poverty_line)
}

information_criteria <- function(x) {
  ll <- stats::logLik(x)
  data.frame(logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll))
}

#' @rdname tidy-methods
#' @export
augment.tavren_fit <- function(x, data = NULL, ...) {
  check_dots_empty(...)
  units <- data.frame(area = x$sample$labels[x$sample$unit_area])
  units[[deparse(stats::formula(x)[[2L]])]] <- x$sample$y
  units$.fitted <- fitted(x)
  units$.fixed <- fitted(x, level = 0)
  units$.resid <- residuals(x)
  units$.std.resid <- standardised_unit_residuals(x)
  if (is.null(data)) return(units)
  check_data_frame(data, "data")
  if (nrow(data) != x$n) {
    stop_input(sprintf("`data` must have one row per sample unit used in the fit (%d), not %d.",
                       x$n, nrow(data)), sys.call())
  }
  cbind(data, units[c(".fitted", ".fixed", ".resid", ".std.resid")])
}

#' @rdname tidy-methods
#' @export
augment.tavren_fh <- function(x, ...) {
  check_dots_empty(...)
  m <- x$model
  standardised <- rep(NA_real_, length(m$y))
  standardised[m$in_sample] <- residuals(x)
  data.frame(area = x$areas$area, y = m$y, .fitted = m$eblup, .fixed = m$synthetic,
             .resid = ifelse(m$in_sample, m$y - m$eblup, NA_real_), .std.resid = standardised)
}

#' @rdname tidy-methods
#' @export
augment.tavren_ebp <- function(x, ...) {
  check_dots_empty(...)
  as.data.frame(x)
}
