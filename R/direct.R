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
  if (is.character(weights) && length(weights) == 1L) {
    if (!weights %in% names(data)) {
      stop_input(sprintf('`weights` must name a column of `data`; there is no column "%s".',
                         weights), call)
    }
    weights <- data[[weights]]
  }
  if (!is.numeric(weights) || length(weights) != nrow(data)) {
    stop_input(sprintf(paste("`weights` must be a column name or one number per row of `data`",
                             "(%d), not %s."), nrow(data), format_value(weights)), call)
  }
  bad <- is.na(weights) | !is.finite(weights) | weights <= 0
  if (any(bad)) {
    stop_input(sprintf(paste("`weights` must be positive finite design weights; %d units have a",
                             "weight that is missing, infinite, zero or negative (first: row %d)."),
                       sum(bad), which(bad)[1L]), call)
  }
  as.double(weights)
}
