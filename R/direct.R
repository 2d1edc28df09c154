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
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  n <- tabulate(codes, m)
  sums <- group_sums(cbind(w, w * y), codes, m)
  w_sum <- sums[, 1L]
  mean <- sums[, 2L] / w_sum
  residual_sq <- group_sums((w * (y - mean[codes]))^2, codes, m)[, 1L]
  fpc <- ifelse(is.finite(N), 1 - n / N, 1)
  se <- sqrt(fpc * n / (n - 1) * residual_sq / w_sum^2)
  note <- rep(NA_character_, m)
  note[n == 1] <- "one sample unit: no variance estimate"
  note[n == 0] <- "no sample units"
  se[n <= 1] <- NA_real_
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
#' area with one sample unit, or whose units all have the same value, gets `vardir = NA` and is
#' then predicted synthetically by [fh_fit()], as its variance cannot be estimated.
#'
#' @param data A data frame with one row per sample unit.
#' @param response The column of `data` with the variable whose area means are estimated: a
#'   name. Units where it is missing are left out.
#' @param area The area of every unit: a column name of `data`.
#' @param weights Design weights: `NULL` (equal weights, the default), a column name of `data`
#'   or one positive number per row.
#' @param pop_sizes Population sizes for the finite-population correction: `NULL` (none, the
#'   default) or a vector named by the area labels with one positive size (or `Inf`) for every
#'   sampled area.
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
  areas <- index_areas(data[[area]][kept], call)
  m <- length(areas$labels)
  N <- direct_pop_sizes(pop_sizes, areas$labels, call)
  direct <- direct_estimates(as.double(y[kept]), areas$index, m, N, w[kept])
  vardir <- direct$direct_se^2
  vardir[!is.finite(vardir) | vardir <= 0] <- NA_real_
  table <- data.frame(areas$labels, n = tabulate(areas$index, m), direct = direct$direct,
                      vardir = vardir)
  names(table)[1L] <- area
  table
}

# The population size of every area in `labels`, Inf without `pop_sizes`.
direct_pop_sizes <- function(pop_sizes, labels, call) {
  if (is.null(pop_sizes)) return(rep(Inf, length(labels)))
  N <- if (is.numeric(pop_sizes) && !is.null(names(pop_sizes))) {
    unname(pop_sizes[as.character(labels)])
  }
  if (is.null(N) || anyNA(N) || any(N <= 0)) {
    absent <- if (is.null(N)) labels else labels[is.na(N) | N <= 0]
    stop_input(sprintf(paste("`pop_sizes` must be a numeric vector named by the area labels with",
                             "a positive size for every sampled area; %s."),
                       format_labels_with(absent, "has none", "have none")), call)
  }
  N
}
