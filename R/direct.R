# Direct estimators of the area means, from each area's own sample units, with their variances.

# The direct estimate of every area's mean (areas 1..m; `codes` are the 1-based areas of the
# units), its standard error, its CV in percent and, where one of them cannot be formed, the
# reason. `N` are the population sizes (Inf: unknown), `weights` the design weights (NULL: equal).
#
# The estimator is the Hajek mean ybar_w = sum(w y) / sum(w) with the linearised variance
#   v(ybar_w) = (1 - n/N) n / (n - 1) sum(w_j^2 (y_j - ybar_w)^2) / (sum w_j)^2
# (Sarndal, Swensson and Wretman, 1992, Model Assisted Survey Sampling, section 5.7, with the
# with-replacement approximation), the factor (1 - n/N) left out where N is unknown. Equal
# weights give the sample mean and exactly the variance s^2 / n (1 - n/N) of simple random
# sampling without replacement, so both designs share this one formula.
direct_estimates <- function(y, codes, m, N, weights = NULL) {
  # y and the weights divided by powers of 2 near their largest values, which is exact, so that
  # no sum of squares overflows or underflows where the mean and its SE are representable.
  y_scale <- power_of_two(y)
  y <- y / y_scale
  w <- if (is.null(weights)) rep(1, length(y)) else scale_free_weights(weights)
  n <- tabulate(codes, m)
  sums <- group_sums(cbind(w, w * y), codes, m)
  w_sum <- sums[, 1L]
  mean <- sums[, 2L] / w_sum
  residual_sq <- group_sums((w * (y - mean[codes]))^2, codes, m)[, 1L]
  # A sample of equal values has residuals 0, which the rounding of an unequally weighted mean
  # would make some 1e-16 of the mean: compared with the area's first unit, they are exactly 0.
  first <- match(seq_len(m), codes)
  residual_sq[group_sums(as.double(y != y[first[codes]]), codes, m)[, 1L] == 0] <- 0
  fpc <- ifelse(is.finite(N), 1 - n / N, 1)
  se <- y_scale * sqrt(fpc * n / (n - 1) * residual_sq / w_sum^2)
  mean <- y_scale * mean
  # A sample of the whole population (n = N) knows the mean exactly, one unit included.
  enumerated <- n > 0 & fpc == 0
  note <- rep(NA_character_, m)
  note[n == 1 & !enumerated] <- "one sample unit: no variance estimate"
  note[n == 0] <- "no sample units"
  se[n <= 1] <- NA_real_
  se[enumerated] <- 0
  mean[n == 0] <- NA_real_
  cv <- 100 * se / abs(mean)
  note[is.na(note) & mean == 0] <- "direct estimate 0: no CV"
  cv[!is.finite(cv)] <- NA_real_
  data.frame(direct = mean, direct_se = se, direct_cv = cv, direct_note = note)
}

# Sums of the columns of `x` (a vector or a matrix) over the units of each area 1..m, 0 for an
# area without units: an m-row matrix. Natively, in one pass: rowsum() would hash the codes.
group_sums <- function(x, codes, m) {
  sum_by_area_cpp(as.matrix(x), codes - 1L, m)
}

# The design weight of every row of `data`, from a column name or a vector; NULL for none.
resolve_weights <- function(weights, data, call) {
  if (is.null(weights)) return(NULL)
  weights <- column_or_rows(weights, "weights", data, call, "a column name or one number",
                            numeric = TRUE)$values
  bad <- is.na(weights) | !is.finite(weights) | weights <= 0
  if (any(bad)) {
    rows <- which(bad)
    stop_input(sprintf(paste("`weights` must be positive finite design weights; %d units have a",
                             "weight that is missing, infinite, zero or negative (first: %s %s)."),
                       sum(bad), if (length(rows) == 1L) "row" else "rows",
                       paste(utils::head(rows, 5L), collapse = ", ")), call)
  }
  as.double(weights)
}

#' Direct estimates of area means from a unit-level sample
#'
#' Turns a unit-level sample into the area table of an area-level model: for every area its
#' sample size, the direct estimate of its mean and the estimate's sampling variance, by the
#' direct estimator of [bhf_fit()]'s quality table. That is the Hájek mean \eqn{\bar y_w = \sum
#' w_j y_j / \sum w_j} with the linearised variance \eqn{(1 - n/N)\frac{n}{n-1}\sum w_j^2
#' (y_j - \bar y_w)^2 / (\sum w_j)^2} (Särndal, Swensson and Wretman, 1992, Section 5.7), which
#' with equal weights is the sample mean with the variance \eqn{(1 - n/N)s^2/n} of simple random
#' sampling; the factor \eqn{1 - n/N} is left out where the population size is not given. An
#' area with one sample unit gets `vardir = NA` and is then predicted synthetically by
#' [fh_fit()], as its variance cannot be estimated. So is an area sampled but not in full whose
#' units all have the same value: its variance estimate, 0, would have [fh_fit()] take its
#' direct estimate as exact. A warning of class `tavren_warning_zero_variance` names such areas;
#' to keep them in the model, give them a smoothed (generalised) variance or, for a proportion
#' (a response of 0s and 1s), fit `transformation = "arcsin"` with the effective sample sizes
#' as `n_eff`. An area sampled in full (\eqn{n = N}) has its mean known exactly: it gets
#' `vardir = 0`, and [fh_fit()] keeps its direct estimate as its EBLUP, with MSE 0, with a
#' warning of class `tavren_warning_exact` that names these areas, as it cannot tell where a 0
#' came from; silence it with `suppressWarnings(fh_fit(...), classes = "tavren_warning_exact")`.
#'
#' @param data A data frame with one row per sample unit.
#' @param response The column of `data` with the variable whose area means are estimated: a
#'   name, as text (`"income"`). Units where it is `NA` are left out; `Inf` and `NaN` are
#'   errors.
#' @param area The area of every unit: a column name of `data`, as text.
#' @param weights Design weights: `NULL` (equal weights, the default), a column name of `data`
#'   or one positive number per row. Their scale does not matter.
#' @param pop_sizes Population sizes for the finite-population correction, as in [bhf_fit()]:
#'   `NULL` (none, the default), a vector named by the area labels, or a data frame with the
#'   area column and one column of sizes, with a size for every sampled area of at least its
#'   sample size \eqn{n}; `Inf` or `NA` for no correction in an area.
#' @return A data frame with one row per sampled area, in the order of first appearance (sorted
#'   for numbers and factors): the area column (named as `area`), `n`, `direct` and `vardir`,
#'   ready to be merged with area-level covariates and passed to [fh_fit()].
#' @references C.-E. Särndal, B. Swensson and J. Wretman (1992), *Model Assisted Survey
#'   Sampling*. Springer.
#' @examples
#' areas <- fh_direct(cornsoy, "corn_hectares", area = "county")
#' areas <- merge(areas, data.frame(county = cornsoy_counties$county,
#'                                  pixels = cornsoy_counties$mean_corn_pixels))
#' fit <- fh_fit(direct ~ pixels, areas, vardir = "vardir", area = "county")
#' @export
fh_direct <- function(data, response, area, weights = NULL, pop_sizes = NULL) {
  call <- sys.call()
  data <- check_data_frame(data, "data")
  response <- argument_value("response", data, call)
  area <- argument_value("area", data, call)
  weights <- argument_value("weights", data, call)
  for (arg in c("response", "area")) {
    column <- get(arg)
    if (!is.character(column) || length(column) != 1L || !column %in% names(data)) {
      stop_input(sprintf("`%s` must name a column of `data`, not %s.", arg, format_value(column)),
                 call)
    }
  }
  y <- data[[response]]
  if (!is.numeric(y)) {
    stop_input(sprintf('`response` must name a numeric column; "%s" is %s.', response,
                       describe_type(y)), call)
  }
  w <- resolve_weights(weights, data, call)
  kept <- !is.na(y)
  if (anyNA(data[[area]][kept])) {
    stop_input(sprintf("`area` must not be missing for a unit with a response (first: row %d).",
                       which(kept & is.na(data[[area]]))[1L]), call)
  }
  unknown <- is.nan(y) | is.infinite(y)
  if (any(unknown)) {
    stop_input(sprintf(paste("`response` must be a finite number or NA (left out) for every unit;",
                             "%s. Set such values to NA or correct them."),
                       format_labels_with(unique(data[[area]][unknown]), "has a unit with Inf or NaN",
                                          "have units with Inf or NaN")), call)
  }
  areas <- index_areas(data[[area]][kept], call)
  m <- length(areas$labels)
  n <- tabulate(areas$index, m)
  N <- population_sizes(pop_sizes, area, areas$labels, n, call)
  direct <- direct_estimates(as.double(y[kept]), areas$index, m, N, w[kept])
  se <- direct$direct_se
  vardir <- se^2
  unrepresentable <- !is.na(se) & se > 0 & !(is.finite(vardir) & vardir > 0)
  if (any(unrepresentable)) {
    stop_input(sprintf(paste("`response` must be of a magnitude whose sampling variances are",
                             "numbers in double precision; those of %s overflow or underflow.",
                             "Rescale it (to thousands, say, or to units)."),
                       format_labels(areas$labels[unrepresentable])), call)
  }
  # A fully enumerated area keeps its variance 0. A variance estimate of 0 from a sample (n < N)
  # says only that the sampled values are all equal, not that the mean is known: such an area has
  # no variance estimate, as one of a single unit has none.
  enumerated <- !is.na(N) & N == n
  equal_values <- !enumerated & !is.na(vardir) & vardir == 0
  if (any(equal_values)) warn_equal_values(areas$labels[equal_values], call)
  vardir[equal_values] <- NA_real_
  table <- data.frame(areas$labels, n = n, direct = direct$direct, vardir = vardir)
  names(table)[1L] <- area
  table
}

# The classed warning of fh_direct() for the areas `labels`, sampled but not in full, whose
# sampled values are all equal: their variance estimates, 0, are left out.
warn_equal_values <- function(labels, call) {
  one <- length(labels) == 1L
  warning(warningCondition(
    sprintf(paste("`response` does not vary within the %s of %s. A variance estimate of 0 from a",
                  "sample does not make a mean exact (only an area sampled in full, n = N by",
                  "`pop_sizes`, has one): `vardir` is NA there, and fh_fit() predicts %s",
                  "synthetically. To keep %s in the model, give %s a smoothed (generalised)",
                  "variance, or fit proportions with `transformation = \"arcsin\"` and the",
                  "effective sample sizes (n over the design effect) as `n_eff`."),
            if (one) "sample" else "samples", format_labels(labels),
            if (one) "this area" else "these areas", if (one) "it" else "them",
            if (one) "it" else "them"),
    class = c("tavren_warning_zero_variance", "tavren_warning"), call = call))
}
