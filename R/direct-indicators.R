# Direct estimates of the poverty and inequality indicators of every area, from its own sample
# units, with their standard errors: linearised for the Hajek ratios, bootstrap for the rest.

#' Direct estimates of poverty and inequality indicators
#'
#' Estimates the indicators of [bhf_ebp()] in every area from the area's own sample units alone,
#' with design weights when given, and their standard errors and CVs: the estimates that the EBPs
#' improve on, and the ones to compare them with.
#'
#' With equal weights every indicator is the one [bhf_ebp()] computes on a census: `mean`; the
#' quantiles `q10`, `q25`, `q50`, `q75`, `q90` (type 7 of [stats::quantile()]); the head-count
#' ratio `fgt0` and the poverty gap `fgt1` at the poverty line; the Gini coefficient `gini`; and
#' the quintile share ratio `qsr`. With weights \eqn{w_k}:
#' * `mean`, `fgt0` and `fgt1` are Hajek ratios \eqn{\sum_k w_k z_k / \sum_k w_k} of
#'   \eqn{z_k = y_k}, \eqn{1(y_k < t)} and \eqn{\max(t - y_k, 0) / t}, \eqn{t} the poverty line.
#' * Quantiles: the sorted values \eqn{y_{(k)}} sit at the midpoints
#'   \eqn{P_k = \sum_{l < k} w_{(l)} + w_{(k)}/2} of their shares of the area's total weight
#'   \eqn{W}, and the \eqn{p}-quantile is the linear interpolation between them at
#'   \eqn{P_1 + p (P_n - P_1)}. Equal weights put \eqn{y_{(k)}} at \eqn{(k - 1)/(n - 1)} of that
#'   range: type 7.
#' * Gini: \eqn{2 \sum_k w_{(k)} y_{(k)} P_k / (W \sum_k w_k y_k) - 1}, the weighted Gini of
#'   EU-SILC (Alfons and Templ 2013), which equal weights reduce to
#'   \eqn{2 \sum_k k\, y_{(k)} / (n \sum_k y_k) - (n + 1)/n}.
#' * `qsr`: the weighted total above the weighted 80 % quantile over the weighted total up to the
#'   20 % quantile.
#'
#' Standard errors: `mean`, `fgt0` and `fgt1` have the linearised variance of a Hajek ratio,
#' \eqn{\frac{n}{n-1} \sum_k w_k^2 (z_k - \bar z_w)^2 / W^2} (the direct estimate of
#' [bhf_fit()] without a finite-population correction; \eqn{s^2_z / n} with equal weights),
#' with the poverty line held fixed. The quantiles, `gini`, `qsr` and the custom indicators have
#' bootstrap standard errors: in each of `B` replicates, every area's \eqn{n} units are drawn
#' with replacement among its own, with their weights, and the indicators recomputed; the standard
#' error is the standard deviation of the `B` replicate values (Efron and Tibshirani 1993,
#' chapter 6). The replicates run on tavren's replicate engine, natively for the standard
#' indicators and in R for the custom ones: each draws its units from its own counter-based
#' random stream, seeded once from R's generator, so that [set.seed()] reproduces them and the
#' result is the same to the bit for any `ncores` and any [future::plan()]. Like the
#' linearisation, this bootstrap treats each area's units as drawn with replacement: it ignores
#' strata and clusters within areas and any finite-population correction. An area with one
#' sample unit gets no standard error.
#'
#' As in [bhf_ebp()], the Gini coefficient is defined only for values none of which is negative
#' and whose total is positive, the quintile share ratio only for values none of which is
#' negative and whose total up to the 20 % quantile is positive. Where an area's sample is outside
#' that domain, its estimate and standard error are `NA` (and its standard error alone where only
#' bootstrap replicates are), with one warning of class `tavren_warning_undefined_indicator`
#' that names the indicators and counts the areas. The results do not depend on the scale of
#' `y`: values as large as the largest double give the estimates and standard errors of the
#' same values in smaller units, scaled.
#'
#' @param y The response: the name of a numeric column of `data`, or a numeric vector with one
#'   value per row of `data`; finite and not missing.
#' @param data A data frame of the sample units, one row per unit.
#' @param area The area of each unit: the name of a column of `data`, or a vector with one value
#'   per row of `data`, not missing. The areas are reported sorted, or in the order of the
#'   levels of a factor.
#' @param weights Design weights: the name of a column of `data` or one positive number per row;
#'   `NULL` (the default) for equal weights. For the indicators of persons from a sample of
#'   households, the design weights times the household sizes (the `pop_weights` of
#'   [bhf_ebp()]).
#' @param poverty_line The poverty line of `fgt0` and `fgt1`, as in [bhf_ebp()]: `NULL` (the
#'   default) for 60 % of the median of `y` over all sample units, weighted by `weights` when
#'   given (the weighted median defined above; as in [bhf_ebp()]), a positive number, or a
#'   function of `y` that returns one.
#' @param custom_indicators A named list of further indicators: functions `f(y, line)` of an
#'   area's response vector and the poverty line that return one number, as in [bhf_ebp()]; with
#'   `weights`, functions `f(y, line, weights)` that also take the area's weights.
#' @param B The number of bootstrap replicates, a whole number of at least 2, or `NULL` for none
#'   (the quantiles, `gini`, `qsr` and custom indicators then have no standard error).
#' @param ncores Number of threads of the bootstrap's replicates, a whole number of at least 1;
#'   capped (with a warning of class `tavren_warning_ncores`) at the machine's cores and
#'   `OMP_THREAD_LIMIT`. The default is `getOption("tavren.ncores", 1L)`. Custom indicators are
#'   evaluated in this R session (or the future workers), one replicate after another.
#' @param use_future `TRUE` to split the bootstrap replicates in contiguous ranges across the
#'   workers of the current [future::plan()] (needs the package future), each running `ncores`
#'   threads; `FALSE` (the default) runs them in this R session. The result is the same either
#'   way.
#' @return A data frame with one row per area and indicator (areas within indicators, in the
#'   order above, custom indicators last): `area`, the sample size `n`, `indicator`, the
#'   estimate `direct`, its standard error `direct_se` and its CV in percent `direct_cv`
#'   (`100 * direct_se / abs(direct)`, `NA` where the estimate is 0). The poverty line is its
#'   attribute `"poverty_line"`.
#' @references A. Alfons and M. Templ (2013), Estimation of social exclusion indicators from
#'   complex surveys: the R package laeken. *Journal of Statistical Software* 54(15), 1-25.
#'
#'   B. Efron and R. J. Tibshirani (1993), *An Introduction to the Bootstrap*. Chapman & Hall,
#'   New York.
#'
#'   J. Foster, J. Greer and E. Thorbecke (1984), A class of decomposable poverty measures.
#'   *Econometrica* 52(3), 761-766.
#' @seealso [bhf_ebp()], whose [as.data.frame()] sets these estimates (unweighted, or weighted
#'   by the sample's column of its `pop_weights`) beside the EBPs.
#' @examples
#' set.seed(1)
#' survey <- data.frame(region = rep(1:5, each = 40), weight = runif(200, 10, 50),
#'                      income = rlnorm(200, meanlog = rep(c(2, 2.2, 2.1, 1.8, 2.4), each = 40)))
#' direct <- direct_indicators("income", survey, area = "region", weights = "weight", B = 50)
#' direct[direct$indicator == "fgt0", ]
#' attr(direct, "poverty_line")
#' @export
direct_indicators <- function(y, data, area, weights = NULL, poverty_line = NULL,
                              custom_indicators = NULL, B = 200L,
                              ncores = getOption("tavren.ncores", 1L), use_future = FALSE) {
  call <- sys.call()
  data <- check_data_frame(data, "data")
  y <- argument_value("y", data, call)
  area <- argument_value("area", data, call)
  weights <- argument_value("weights", data, call)
  y <- resolve_response(y, data, call)
  area <- resolve_area(area, data, call)
  if (anyNA(area$values)) stop_input("`area` must not be missing for any unit.", call)
  weights <- resolve_weights(weights, data, call)
  if (!is.null(B)) B <- check_bootstrap_size(B, call)
  ncores <- check_ncores(ncores, call)
  check_use_future(use_future, call)
  custom <- check_custom_indicators(custom_indicators, call)
  if (!is.null(weights)) check_weighted_custom_indicators(custom, call)
  line <- resolve_poverty_line(poverty_line, y, call, weights)
  areas <- index_areas(area$values, call)
  m <- length(areas$labels)
  # Areas sorted, or in the order of the levels of a factor.
  sorted <- if (is.factor(areas$labels)) seq_len(m) else order(areas$labels)
  labels <- areas$labels[sorted]
  codes <- match(areas$index, sorted)
  estimates <- estimate_direct_indicators(y, codes, m, weights, line, custom, B, labels, call,
                                          ncores, use_future)
  warn_undefined_indicators(estimates$undefined, undefined_advice[["direct"]], call)
  structure(direct_table(labels, tabulate(codes, m), estimates), poverty_line = line)
}

# The response of direct_indicators(): a column of `data` or a vector, numeric and finite.
resolve_response <- function(y, data, call) {
  if (is.character(y) && length(y) == 1L) {
    if (!y %in% names(data)) {
      stop_input(sprintf('`y` must name a column of `data`; there is no column "%s".', y), call)
    }
    y <- data[[y]]
  }
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) != nrow(data)) {
    stop_input(sprintf(paste("`y` must be the name of a numeric column or one number per row of",
                             "`data` (%d), not %s."), nrow(data), format_value(y)), call)
  }
  bad <- !is.finite(y)
  if (any(bad)) {
    stop_input(sprintf(paste("`y` must be finite and not missing; %d units are not (first: row",
                             "%d). Remove them or impute their values."),
                       sum(bad), which(bad)[1L]), call)
  }
  as.double(y)
}

# A bootstrap needs two replicates for a standard deviation.
check_bootstrap_size <- function(B, call) {
  B <- check_whole_number(B, "B", call)
  if (B < 2L) stop_input(sprintf("`B` must be at least 2 (or NULL for none), not %d.", B), call)
  B
}

# With weights (the argument `arg`: `weights` here, `pop_weights` in bhf_ebp()), each custom
# indicator is called as f(y, line, weights): it must take a third argument (or `...`). Primitives
# have no formals to check.
check_weighted_custom_indicators <- function(custom, call, arg = "weights") {
  narrow <- Filter(function(f) {
    args <- names(formals(f))
    !is.primitive(f) && length(args) < 3L && !"..." %in% args
  }, custom)
  if (length(narrow)) {
    stop_input(sprintf(paste("With `%s`, the functions of `custom_indicators` must take the",
                             "weights as a third argument, f(y, line, weights); %s."),
                       arg, format_labels_with(names(narrow), "does not", "do not")), call)
  }
}

# The direct estimates (`estimate`) and standard errors (`se`) of the standard indicators, then
# the custom ones, in areas 1..m (`codes` are the 1-based areas of the units; areas without units
# get NA): two m-row matrices, one named column per indicator; and the sentences of
# mark_undefined() on the indicators undefined for the sample's values, which are NA, for the
# caller's warning (warn_undefined_indicators()). `labels` name the areas in the custom
# indicators' errors. The bootstrap runs on `ncores` threads, and with `use_future` across the
# future workers (run_replicates()).
estimate_direct_indicators <- function(y, codes, m, weights, line, custom, B, labels, call,
                                       ncores = 1L, use_future = FALSE) {
  n <- tabulate(codes, m)
  # The units grouped by area and sorted within it, and their weights divided by the first
  # unit's of each area: every indicator is free of the weights' scale, and equal weights become
  # exactly 1, so that the Hajek ratios are those of the unweighted definitions (the others
  # detect equal weights themselves). Custom indicators see the weights as given.
  order <- order(codes, y, method = "radix")
  # The standard indicators are computed on y / scale, a power of 2 near the largest |y|, with
  # the line on the same scale: the values are then those of y to the bit (a power of 2 scales
  # every product and sum exactly), while the squares of the variances cannot overflow. The
  # mean and the quantiles, and their standard errors, are scaled back; the others are ratios.
  scale <- power_of_two(y)
  units <- list(y = y[order] / scale, scale = scale, weights = weights[order],
                codes = codes[order], m = m, labels = as.character(labels),
                weighted = !is.null(weights))
  w <- if (is.null(weights)) rep(1, length(y)) else units$weights
  units$w <- w / w[(cumsum(n) - n + 1L)[units$codes]]
  hajek <- hajek_indicators(units, line / scale)
  others <- cbind(spread_indicators(units), evaluate_custom(units, custom, line, call))
  se <- if (is.null(B)) {
    matrix(NA_real_, m, ncol(others), dimnames = dimnames(others))
  } else {
    bootstrap_standard_errors(units, custom, line, call, B, others, ncores, use_future)
  }
  estimate <- cbind(hajek$estimate, others)
  se <- cbind(hajek$se, se)
  on_scale <- c("mean", "q10", "q25", "q50", "q75", "q90")
  estimate[, on_scale] <- estimate[, on_scale] * scale
  se[, on_scale] <- se[, on_scale] * scale
  se[n <= 1L, ] <- NA_real_
  marked <- mark_undefined(estimate, se, "direct")
  estimate <- marked$estimate
  se <- marked$error
  se[!is.finite(estimate) | !is.finite(se)] <- NA_real_
  columns <- c(indicator_names, names(custom))
  list(estimate = estimate[, columns, drop = FALSE], se = se[, columns, drop = FALSE],
       undefined = marked$sentences)
}

# `mean`, `fgt0` and `fgt1` of the grouped `units` (y on their scale, and so `line`): the Hajek
# ratios of y, 1(y < line) and max(line - y, 0) / line, with the linearised variance of
# direct_estimates(), without a finite-population correction (the bootstrap of the other
# indicators has none either).
hajek_indicators <- function(units, line) {
  y <- units$y
  z <- list(mean = y, fgt0 = as.double(y < line), fgt1 = pmax(line - y, 0) / line)
  parts <- lapply(z, direct_estimates, codes = units$codes, m = units$m, N = rep(Inf, units$m),
                  weights = units$w)
  list(estimate = bind_columns(lapply(parts, `[[`, "direct"), units$m),
       se = bind_columns(lapply(parts, `[[`, "direct_se"), units$m))
}

# A named list of vectors of length m as the columns of an m-row matrix.
bind_columns <- function(columns, m) {
  matrix(unlist(columns, use.names = FALSE), m, length(columns),
         dimnames = list(NULL, names(columns)))
}

# The quantiles, Gini coefficient and quintile share ratio of every area of `units` (y grouped
# by area and sorted within it, with positive weights w when they are `weighted`), as
# direct_indicators() defines them: an m-row matrix, NA for areas without units and NaN where the
# Gini coefficient or the ratio is undefined (mark_undefined()). They are the EBP's own
# definitions, weighted or not, computed natively area by area
# (compute_weighted_sorted_indicators() in src/ebp.cpp).
spread_indicators <- function(units) {
  n <- tabulate(units$codes, units$m)
  values <- sorted_indicators_by_area_cpp(units$y, c(0L, cumsum(n)), 1,
                                          if (units$weighted) units$w else numeric(0))
  values[n == 0L, ] <- NA_real_
  colnames(values) <- indicator_names
  values[, c("q10", "q25", "q50", "q75", "q90", "gini", "qsr"), drop = FALSE]
}

# The custom indicators of every area of `units`: f(y, line), or f(y, line, weights) when the
# units have weights; an m-row matrix, NA for areas without units.
evaluate_custom <- function(units, custom, line, call) {
  m <- units$m
  if (!length(custom)) return(matrix(numeric(0), m, 0L))
  groups <- split(seq_along(units$y), factor(units$codes, seq_len(m)))
  values <- vapply(seq_len(m), function(a) {
    k <- groups[[a]]
    if (!length(k)) return(rep(NA_real_, length(custom)))
    more <- list(line)
    if (!is.null(units$weights)) more[[2L]] <- units$weights[k]
    vapply(names(custom), function(name) {
      custom_indicator_values(custom, name, list(units$y[k] * units$scale), more,
                              units$labels[a], call)
    }, numeric(1))
  }, numeric(length(custom)))
  matrix(values, m, length(custom), byrow = TRUE, dimnames = list(NULL, names(custom)))
}

# Bootstrap standard errors of spread_indicators() and the custom indicators of `units` on the
# replicate engine: in each of B replicates every area's n units are drawn with replacement among
# its own (resample_within_areas() of src/direct.h), with their weights. The replicates' values
# enter as differences d from the estimates `centre` (an m-row matrix of these indicators; 0
# where one is not finite), whose sums and sums of squares give the variance
# (sum d^2 - (sum d)^2 / B) / (B - 1) without the cancellation of raw moments.
bootstrap_standard_errors <- function(units, custom, line, call, B, centre, ncores,
                                      use_future = FALSE) {
  centre[!is.finite(centre)] <- 0
  run_range <- direct_bootstrap_range(units, custom, line, call, centre, ncores)
  totals <- run_replicates(run_range, B, use_future)
  # The native indicators' d then d^2, then the custom ones'.
  cells <- units$m * c(spread = 7L, custom = length(custom))
  native <- seq_len(2L * cells[["spread"]])
  sums <- list(native = matrix(totals$sums[native], ncol = 2L),
               custom = matrix(totals$sums[-native], ncol = 2L))
  d <- c(sums$native[, 1L], sums$custom[, 1L])
  d2 <- c(sums$native[, 2L], sums$custom[, 2L])
  se <- sqrt(pmax(d2 - d^2 / B, 0) / (B - 1L))
  matrix(se, units$m, ncol(centre), dimnames = dimnames(centre))
}

# The function of run_replicates() that runs a range of the direct bootstrap: the spread
# indicators natively on `ncores` threads, then the custom ones of the same resampled units (from
# the same streams) in R, one replicate after another, summed in the blocks of the engine. The
# custom indicators are the user's R functions, which no worker thread of the core may call: the
# loop only evaluates them on the units the core resampled.
direct_bootstrap_range <- function(units, custom, line, call, centre, ncores) {
  n <- tabulate(units$codes, units$m)
  start <- c(0L, cumsum(n))
  spread <- seq_len(7L)
  w <- if (units$weighted) units$w else numeric(0)
  function(seed, first, count) {
    native <- direct_bootstrap_cpp(units$y, start, w, centre[, spread, drop = FALSE], seed,
                                   first, count, ncores)
    if (!length(custom)) return(native)
    extra <- matrix(0, 2L * units$m * length(custom), ncol(native$sums))
    for (b in first + seq_len(count) - 1L) {
      k <- resample_units_cpp(start, seed, b)
      replicate <- list(y = units$y[k], scale = units$scale, weights = units$weights[k],
                        codes = units$codes, m = units$m, labels = units$labels,
                        weighted = units$weighted)
      d <- evaluate_custom(replicate, custom, line, call) - centre[, -spread, drop = FALSE]
      block <- (b - first) %/% replicate_block + 1L
      extra[, block] <- extra[, block] + c(d, d^2)
    }
    list(sums = rbind(native$sums, extra), used = native$used)
  }
}

# The long table of the direct estimates: one row per area (`labels`, sample sizes `n`) and
# indicator, areas within indicators.
direct_table <- function(labels, n, estimates) {
  estimate <- estimates$estimate
  se <- estimates$se
  cv <- 100 * se / abs(estimate)
  cv[!is.finite(cv)] <- NA_real_
  k <- ncol(estimate)
  data.frame(area = rep(labels, k), n = rep(n, k),
             indicator = rep(colnames(estimate), each = length(labels)),
             direct = as.vector(estimate), direct_se = as.vector(se), direct_cv = as.vector(cv))
}

# The direct estimates of the standard indicators in every census area (`labels`) from the
# responses `y` of the sample units of bhf_ebp() and their census areas `codes` (1-based, as the
# census reader matched them), unweighted or with `weights` (sample_direct_weights()), with
# ebp_direct_B bootstrap replicates on `ncores` threads: `table`, that of direct_table(), with n = 0 and NA estimates
# in areas without sample units, and the sentences on the indicators `undefined` for the sample
# (mark_undefined()), which bhf_ebp() adds to its own warning.
ebp_direct_estimates <- function(y, codes, labels, line, call = sys.call(-1L), weights = NULL,
                                 ncores = 1L) {
  m <- length(labels)
  estimates <- estimate_direct_indicators(y, codes, m, weights, line, list(), ebp_direct_B,
                                          labels, call, ncores)
  list(table = direct_table(labels, tabulate(codes, m), estimates),
       undefined = estimates$undefined)
}
# 200 replicates put the bootstrap standard errors within about 5 % (1 / sqrt(2 B)) of their
# limit, for a cost well under that of the EBPs themselves.
ebp_direct_B <- 200L
