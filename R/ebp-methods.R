# Methods for EBP results: print(), summary(), as.data.frame() and the Box-Cox profile
# likelihood interval they report.

#' Methods for EBP results
#'
#' `print()` states the transformation, the poverty line, the units dropped and the first
#' areas' EBPs. `as.data.frame()` sets every EBP beside the direct estimate of the same
#' indicator from the area's own sample units (see [direct_indicators()] and `pop_weights` of
#' [bhf_ebp()] for their weights) with their CVs. `summary()` adds the Box-Cox parameter with
#' its profile-likelihood interval, the model fitted to the transformed response (as [summary.tavren_fit()] reports it), how the CVs of
#' every indicator spread across areas, and the areas with the largest CVs. See
#' [plot.tavren_ebp()] for the plots.
#'
#' The interval of the Box-Cox parameter is the set of \eqn{\lambda} in \[-2, 2\] whose profile
#' (restricted) log-likelihood \eqn{\ell_p} is within \eqn{\chi^2_{1, 0.95} / 2} of its maximum
#' at \eqn{\hat\lambda}: \eqn{2(\ell_p(\hat\lambda) - \ell_p(\lambda)) \le \chi^2_{1, 0.95}}, the
#' likelihood-ratio interval of Box and Cox (1964, section 4). An end that lies beyond \[-2, 2\]
#' is reported as beyond it. A \eqn{\lambda} given to [bhf_ebp()] has no interval.
#'
#' @param x,object A `tavren_ebp` from [bhf_ebp()].
#' @param digits Significant digits to print.
#' @param form `"long"` (the default): one row per area and indicator, with the columns `area`,
#'   `n` (the sample size), `indicator`, `direct`, `direct_se`, `direct_cv` (the direct
#'   estimate, its standard error and its CV in percent; `NA` for custom indicators, in areas
#'   without sample units and, for the standard error and CV, in areas with one), `ebp` and,
#'   when [bhf_ebp()] ran with `B`, `mse`, `rmse`, `cv` (`100 * rmse / abs(ebp)`, in percent)
#'   and `cv_gain` (`direct_cv / cv`: above 1 where the EBP is the more precise).
#'   `"wide"`: one row per area with `area`, `n` and the census size `N`, then for every
#'   indicator its EBP in a column named as the indicator (`fgt0`) and the other columns of the
#'   long form named `<indicator>_<column>`: `fgt0_direct`, `fgt0_direct_se`, `fgt0_direct_cv`,
#'   `fgt0_mse`, `fgt0_rmse`, `fgt0_cv`, `fgt0_cv_gain`.
#' @param row.names,optional Ignored; part of the [as.data.frame()] generic.
#' @param ... Nothing: the methods refuse arguments they do not know with an error of class
#'   `tavren_error_input`.
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame; `summary()` an
#'   object of class `summary.tavren_ebp`: a list with `ebp` (the result), `transformation`
#'   (`type`, `shift`, `lambda`, `estimated`, and for an estimated Box-Cox parameter the
#'   `interval` and which of its ends are `beyond` \[-2, 2\]), `fit` (the [summary.tavren_fit()]
#'   of the model of the transformed response), `cvs` (one row per indicator: the number of
#'   `areas` with a CV, its `min`, quartiles `q1`, `median`, `q3` and `max` across them, and,
#'   with MSEs, the median CV of the direct estimates `direct_median` and the percentage of areas
#'   where the EBP has the smaller CV, `ebp_smaller`) and `largest_cvs` (the areas with the
#'   largest CVs: each area's least precise indicator). The CVs are those of the EBPs when
#'   [bhf_ebp()] ran with `B`, otherwise those of the direct estimates.
#' @references G. E. P. Box and D. R. Cox (1964), An analysis of transformations. *Journal of
#'   the Royal Statistical Society B* 26(2), 211-252.
#' @name tavren_ebp-methods
#' @examples
#' set.seed(1)
#' census <- data.frame(region = rep(1:20, each = 100), x = rnorm(2000))
#' income <- exp(2 + 0.5 * census$x + rep(rnorm(20, sd = 0.3), each = 100) +
#'                 rnorm(2000, sd = 0.5))
#' survey <- cbind(census, income = income)[sample(2000, 120), ]
#' ebp <- bhf_ebp(income ~ x, survey, area = "region", pop_data = census,
#'                transformation = "box_cox", L = 50, B = 50)
#' summary(ebp)
#' head(as.data.frame(ebp))
#' as.data.frame(ebp, form = "wide")[, c("area", "fgt0", "fgt0_cv", "fgt0_direct",
#'                                       "fgt0_direct_cv")]
NULL

#' @rdname tavren_ebp-methods
#' @export
as.data.frame.tavren_ebp <- function(x, row.names = NULL, optional = FALSE,
                                     form = c("long", "wide"), ...) {
  if (!is.null(...names()) && "wide" %in% ...names()) {
    stop_input(paste("`wide` is not an argument of as.data.frame() for EBP results: use",
                     '`form = "wide"` for one row per area.'), sys.call())
  }
  check_dots_empty(...)
  form <- check_choice(form, c("long", "wide"), "form")
  long <- ebp_long_table(x)
  if (form == "long") return(long)
  widen_ebp_table(long, x$estimates)
}

# One row per area and indicator: the direct estimate beside the EBP and, with the bootstrap,
# its MSE, CV and the CV gain.
ebp_long_table <- function(x) {
  est <- x$estimates
  indicators <- setdiff(names(est), c("area", "n", "N"))
  areas <- nrow(est)
  # The values of `values(i)` for every indicator i in turn; NA where an indicator has none.
  stack <- function(values) {
    unlist(lapply(indicators, function(i) {
      v <- values(i)
      if (length(v)) v else rep(NA_real_, areas)
    }), use.names = FALSE)
  }
  long <- data.frame(area = rep(est$area, length(indicators)), n = rep(est$n, length(indicators)),
                     indicator = rep(indicators, each = areas))
  for (column in c("direct", "direct_se", "direct_cv")) {
    long[[column]] <- stack(function(i) x$direct[[column]][x$direct$indicator == i])
  }
  long$ebp <- stack(function(i) est[[i]])
  if (is.null(x$mse)) return(long)
  long$mse <- stack(function(i) x$mse[[i]])
  long$rmse <- sqrt(long$mse)
  long$cv <- 100 * long$rmse / abs(long$ebp)
  long$cv_gain <- long$direct_cv / long$cv
  long
}

# The long table as one row per area of `estimates`: `area`, `n`, `N`, then per indicator its
# EBP named as the indicator and every other column named <indicator>_<column>.
widen_ebp_table <- function(long, estimates) {
  measures <- setdiff(names(long), c("area", "n", "indicator"))
  parts <- lapply(unique(long$indicator), function(i) {
    rows <- long[long$indicator == i, measures, drop = FALSE]
    names(rows) <- ifelse(measures == "ebp", i, paste(i, measures, sep = "_"))
    rows[c(i, setdiff(names(rows), i))]
  })
  wide <- do.call(cbind, c(list(estimates[c("area", "n", "N")]), parts))
  rownames(wide) <- NULL
  wide
}

#' @rdname tavren_ebp-methods
#' @export
print.tavren_ebp <- function(x, digits = 4, ...) {
  check_dots_empty(...)
  cat(sprintf("EBPs of %d areas from %d Monte Carlo censuses.\n", nrow(x$estimates), x$L))
  if (!is.null(x$fit$pseudo)) {
    cat("Survey-weighted: pseudo-EBPs (Guadarrama, Molina and Rao 2018).\n")
  }
  cat(format_transformation(x$transformation), "\n", sep = "")
  cat(sprintf("Poverty line: %s.\n", format(signif(x$poverty_line, digits))))
  if (!is.null(x$pop_weights)) {
    cat(sprintf('Indicators weighted by the population weights "%s".\n', x$pop_weights))
  }
  cat(format_dropped(x$dropped))
  print(utils::head(x$estimates), digits = digits, row.names = FALSE)
  if (nrow(x$estimates) > 6L) cat(sprintf("... %d more areas\n", nrow(x$estimates) - 6L))
  cat(format_bootstrap(x$bootstrap))
  if (!is.null(x$benchmark)) cat(format_benchmark(x$benchmark, "EBPs"), "\n", sep = "")
  cat("Direct estimates beside the EBPs: as.data.frame().\n")
  invisible(x)
}

# The transformation in words; with the interval of an estimated Box-Cox parameter when `tr`
# has it (summary()).
format_transformation <- function(tr) {
  text <- switch(tr$type,
                 none = "Transformation: none.",
                 log = sprintf("Transformation: log, shift %s.", format(tr$shift)),
                 box_cox = sprintf("Transformation: Box-Cox, shift %s, lambda %s%s.",
                                   format(tr$shift), format(signif(tr$lambda, 4L)),
                                   if (isFALSE(tr$estimated)) " (given)" else ""))
  if (is.null(tr$interval)) return(text)
  ends <- vapply(signif(tr$interval, 3L), format, "")
  ends[tr$beyond] <- c("-2 or below", "2 or above")[tr$beyond]
  sprintf("%s\n  %g %% profile-likelihood interval of lambda: %s to %s.", text, 100 * tr$level,
          ends[1L], ends[2L])
}

# "Dropped: ..." for the sample units with missing values and the census units left out, when
# there are any (`dropped`: a list with `sample` and `census`, or NULL).
format_dropped <- function(dropped) {
  parts <- c(if (isTRUE(dropped$sample > 0)) {
    sprintf("%d sample units with missing values", dropped$sample)
  }, if (isTRUE(dropped$census > 0)) sprintf("%d census units", dropped$census))
  if (!length(parts)) return(character(0))
  sprintf("Dropped: %s.\n", paste(parts, collapse = " and "))
}

format_bootstrap <- function(bootstrap) {
  if (is.null(bootstrap)) return(character(0))
  sprintf("Bootstrap MSEs from %d of %d replicates.\n", bootstrap$used, bootstrap$B)
}

#' @rdname tavren_ebp-methods
#' @export
summary.tavren_ebp <- function(object, ...) {
  check_dots_empty(...)
  table <- as.data.frame(object)
  # The CVs of the EBPs once there are MSEs, otherwise those of the direct estimates.
  table$shown_cv <- if (is.null(table$cv)) table$direct_cv else table$cv
  structure(list(
    ebp = object,
    transformation = c(object$transformation, box_cox_summary(object)),
    fit = summary(object$fit),
    cvs = cv_distribution(table),
    largest_cvs = largest_cvs(table, largest_cv_areas)),
    class = "summary.tavren_ebp")
}
largest_cv_areas <- 5L

# The profile-likelihood interval of an estimated Box-Cox parameter: `interval` and which ends
# lie `beyond` the range searched; nothing for another transformation or a given lambda.
box_cox_summary <- function(x) {
  tr <- x$transformation
  if (tr$type != "box_cox" || isFALSE(tr$estimated)) return(list())
  box_cox_interval(ebp_profile(x), tr$lambda)
}

# The profile log-likelihood of the Box-Cox parameter of the model of `x`, a function of lambda:
# box_cox_profile() of the sample response under the fit's whole model (its regions and known
# scales, or its alpha model refitted at every lambda), as estimate_box_cox() maximised it.
ebp_profile <- function(x) {
  model <- fitted_unit_model(x$fit)
  model$y <- x$response
  model$Xmean <- model$Npop <- NULL
  model$transformation <- list(type = "box_cox", shift = x$transformation$shift, lambda = NULL)
  if (!is.null(x$alpha_design)) {
    model$alpha_Z <- x$alpha_design
    model$scales <- NULL
  }
  function(lambda) box_cox_profile(lambda, model)
}

# The likelihood-ratio interval of lambda at `level` around its estimate `lambda_hat`: the
# lambdas in box_cox_range where 2 (profile(lambda_hat) - profile(lambda)) <= qchisq(level, 1)
# (Box and Cox 1964, section 4), each end found by root finding between the estimate and the
# range's bound. An end beyond the range is the bound, flagged in `beyond`. Fits that fail have a
# profile of -Inf, capped so that the root finder sees finite values.
box_cox_interval <- function(profile, lambda_hat, level = 0.95) {
  top <- profile(lambda_hat)
  excess <- function(lambda) min(2 * (top - profile(lambda)) - stats::qchisq(level, 1), 1e10)
  end <- function(bound) {
    if (excess(bound) <= 0) return(bound)
    stats::uniroot(excess, sort(c(lambda_hat, bound)), tol = 1e-6)$root
  }
  interval <- c(end(box_cox_range[1L]), end(box_cox_range[2L]))
  list(interval = interval, beyond = interval == box_cox_range, level = level)
}

# Per indicator, the distribution of `shown_cv` across the areas that have one and, once the
# EBPs have CVs, the direct estimates' median CV and the share of areas where the EBP's is the
# smaller.
cv_distribution <- function(table) {
  indicators <- unique(table$indicator)
  rows <- lapply(indicators, function(i) {
    rows <- table[table$indicator == i, ]
    cv <- rows$shown_cv[is.finite(rows$shown_cv)]
    spread <- if (length(cv)) {
      stats::quantile(cv, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
    } else rep(NA_real_, 5L)
    out <- data.frame(areas = length(cv), min = spread[1L], q1 = spread[2L],
                      median = spread[3L], q3 = spread[4L], max = spread[5L])
    if (is.null(rows$cv)) return(out)
    gain <- rows$cv_gain[is.finite(rows$cv_gain)]
    cbind(out, direct_median = stats::median(rows$direct_cv, na.rm = TRUE),
          ebp_smaller = if (length(gain)) 100 * mean(gain > 1) else NA_real_)
  })
  structure(do.call(rbind, rows), row.names = indicators)
}

# The `k` areas with the largest `shown_cv`, each with its least precise indicator.
largest_cvs <- function(table, k) {
  table <- table[is.finite(table$shown_cv), ]
  table <- table[order(table$shown_cv, decreasing = TRUE), ]
  worst <- utils::head(table[!duplicated(as.character(table$area)), ], k)
  columns <- intersect(c("area", "n", "indicator", "ebp", "cv", "direct", "direct_cv"),
                       names(worst))
  worst <- worst[columns]
  rownames(worst) <- NULL
  worst
}

#' @export
print.summary.tavren_ebp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(...)
  ebp <- x$ebp
  fit <- ebp$fit
  cat(sprintf("EBPs of %d areas (%d with sample units) from %d Monte Carlo censuses.\n",
              nrow(ebp$estimates), sum(ebp$estimates$n > 0), ebp$L))
  cat("Call: ", paste(deparse(ebp$call, width.cutoff = 70L), collapse = "\n"), "\n", sep = "")
  cat(format_transformation(x$transformation), "\n", sep = "")
  cat(sprintf("Poverty line: %s.\n", format(signif(ebp$poverty_line, digits))))
  cat(format_dropped(ebp$dropped))
  cat(format_bootstrap(ebp$bootstrap))
  cat(sprintf("\nNested-error model of the transformed response, fitted by %s to %d units:\n",
              fit$method, fit$n))
  cat(format_convergence(fit, "EBP"), "\n", sep = "")
  print_model_summary(x$fit, digits)
  source <- if (is.null(ebp$mse)) "direct estimates (no MSEs: run bhf_ebp() with B)" else "EBPs"
  cat(sprintf("\nCVs (%%) of the %s across areas:\n", source))
  print(x$cvs, digits = digits)
  cat(sprintf("\nAreas with the largest CVs (%%) of the %s:\n",
              if (is.null(ebp$mse)) "direct estimates" else "EBPs"))
  print(x$largest_cvs, digits = digits, row.names = FALSE)
  invisible(x)
}
