# Benchmarking: small area estimates adjusted so that their share-weighted mean meets a known
# national or regional value exactly (Rao and Molina 2015, Section 6.3), one meaning of `target`
# and `shares` for fits, EBPs and Fay-Herriot fits.

#' Benchmark small area estimates to known national or regional values
#'
#' Adjusts the estimates \eqn{\hat\theta_i} of the areas so that their share-weighted mean
#' equals a known value \eqn{t_g}, national or one per group \eqn{g} of areas (regions, say),
#' exactly: with the shares \eqn{w_i = s_i / \sum_{j \in g} s_j} normalised within the group,
#' \deqn{\sum_{i \in g} w_i \theta^b_i = t_g.} The target is thus the published value of the
#' aggregate, the national or regional mean say, and the shares are the areas' population
#' shares; as they are normalised within every group, population sizes \eqn{N_i} give the same
#' result as shares \eqn{N_i / N}. They default to the population sizes.
#' * `"ratio"`: \eqn{\theta^b_i = \hat\theta_i\, t_g / \bar\theta_g}, with
#'   \eqn{\bar\theta_g = \sum_{j \in g} w_j\hat\theta_j} the share-weighted mean of the group:
#'   every estimate of a group scaled by one factor;
#' * `"difference"`: \eqn{\theta^b_i = \hat\theta_i + t_g - \bar\theta_g}, every estimate of a
#'   group shifted by one amount;
#' * `"raking"`: to several classifications of the areas at once (`by` a data frame or list
#'   of them, `target` a list of values, one vector per classification): ratio adjustments to
#'   each classification in turn, repeated until all hold (iterative proportional fitting,
#'   Deming and Stephan, 1940). With one classification it is the ratio adjustment.
#'
#' Areas of share 0 take no part: their estimates are left as they are, whatever they are, and
#' the shares of the other areas of their group are normalised without them. A bootstrap of the
#' benchmarked estimates leaves their replicates as they are too, so that their MSEs are those of
#' the unbenchmarked estimates.
#'
#' Areas known exactly are held fixed by every type: those of sampling variance 0 in a
#' Fay-Herriot fit (an area sampled in full, see [fh_direct()]), and those sampled in full
#' (\eqn{n_i = N_i}) in a unit-level fit that knows the population sizes (not pseudo-EBLUPs,
#' which have no finite-population correction) or in an EBP of a census linked to the sample
#' (`link`). Their estimates are exact, with MSE 0, and stay so: they count in the
#' share-weighted mean of their group with their shares, but are not adjusted, and the other
#' areas of the group absorb the whole adjustment. With \eqn{F_g = \sum w_i\hat\theta_i}
#' over the fixed areas of the group, \eqn{W_g} their share and
#' \eqn{M_g = \sum_{j \in g} w_j\hat\theta_j}, the other areas become
#' \eqn{\hat\theta_i (t_g - F_g) / (M_g - F_g)} (ratio) or
#' \eqn{\hat\theta_i + (t_g - M_g) / (1 - W_g)} (difference), and raking adjusts them alone to
#' the margins less the fixed areas' part; the constraint holds exactly all the same. A group
#' whose areas of positive share are all known exactly is left as it is where its target is
#' what they give (to rounding), and is an error otherwise, as the target contradicts them. A
#' bootstrap of the benchmarked estimates holds them fixed in every replicate, so that their MSEs
#' stay 0.
#'
#' A known total \eqn{T_g} is met through its mean: for estimates of area means, give the
#' population sizes as shares (the default where the result knows them) and
#' \eqn{T_g / N_g}, the total over the group's population size, as `target`; for estimates
#' that are area totals themselves, give equal shares (`shares = rep(1, m)`) and
#' \eqn{T_g / m_g}, the total over the number \eqn{m_g} of areas of the group, so that the
#' totals of the areas add up to \eqn{T_g}.
#'
#' These are the ratio and difference benchmarks of Rao and Molina (2015, Section 6.3).
#' The MSEs of a fit (from [bhf_mse()] or [fh_mse()]) stay those of the unbenchmarked
#' estimates, an approximation that ignores the adjustment (small where the adjustment is), and
#' `print()` says so; the CVs are recomputed for the benchmarked estimates. For an EBP,
#' `bhf_ebp(benchmark = )` benchmarks the estimates and, in its parametric bootstrap, every
#' replicate's EBPs the same way, to the replicate population's own share-weighted mean of the
#' indicator: its MSEs are those of the benchmarked EBPs. `benchmark()` of an EBP with MSEs
#' keeps the unbenchmarked MSEs, with the same note.
#'
#' Only indicators that are means over the units of an area (`mean`, the head count `fgt0`
#' and the poverty gap `fgt1`, and custom indicators, at the user's judgement) can be
#' benchmarked: the share-weighted mean of the areas' values is then the national value, which
#' it is not for quantiles, the Gini coefficient or the quintile share ratio.
#'
#' @param x A fit from [bhf_fit()] or [bhf_mse()], an EBP from [bhf_ebp()], or an area-level fit
#'   from [fh_fit()] or [fh_mse()].
#' @param target The known value: one number, or, with `by`, a numeric vector named by the
#'   groups with a value for every group; for raking, a list with one such vector per
#'   classification. For an EBP, a named list (or named numeric vector) with one such target
#'   per indicator to benchmark, such as `list(mean = 21000, fgt0 = 0.18)`.
#' @param shares The share \eqn{s_i} of every area: finite, non-negative numbers with a
#'   positive sum in every group, normalised within each group. Named by area label, they are
#'   matched to the areas by name (every area needs one, and every name must be an area's);
#'   unnamed, they are taken in the order of the areas of `x`'s table (`x$areas$area` of a fit,
#'   `x$estimates$area` of an EBP). `NULL` (the default) takes the population sizes: the `N` of
#'   an EBP's census (with `pop_weights`, the sum of the population weights of each area, its
#'   persons say) or the fit's `pop_sizes` (an error where one is unknown); an area-level fit,
#'   which knows no population sizes, needs `shares`. Every area of a positive share needs a
#'   finite estimate; an area of share 0 takes no part, and its estimate is left as it is.
#' @param type `"ratio"` (the default), `"difference"` or `"raking"`.
#' @param by `NULL` (one target for all areas), a vector giving the group of every area or,
#'   for raking, a data frame or list of such vectors. A vector named by area label is matched
#'   to the areas by name, as `shares` are (every area needs a group, and every name must be an
#'   area's); unnamed, it is taken in the order of the areas of `x`'s table, as `shares` are.
#' @param ... Nothing; other arguments are an error.
#' @return `x` with its estimates replaced by the benchmarked ones, the unbenchmarked ones kept
#'   (`eblup_unbenchmarked` in the area table of a fit; `estimates_unbenchmarked` beside an
#'   EBP's `estimates`), and `benchmark` (`type`, `target`, whether the MSEs are of the
#'   benchmarked estimates, and `fixed`, the areas known exactly that it held fixed).
#' @references W. E. Deming and F. F. Stephan (1940), On a least squares adjustment of a sampled
#'   frequency table when the expected marginal totals are known. *Annals of Mathematical
#'   Statistics* 11(4), 427-444.
#'
#'   D. Pfeffermann (2013), New important developments in small area estimation. *Statistical
#'   Science* 28(1), 40-68.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#'
#'   J. Wang, W. A. Fuller and Y. Qu (2008), Small area estimation under a restriction. *Survey
#'   Methodology* 34(1), 29-36.
#' @seealso [fh_benchmark()], which benchmarks a Fay-Herriot fit in the same way and can give the
#'   bootstrap MSE of its benchmarked EBLUPs.
#' @examples
#' set.seed(1)
#' census <- data.frame(region = rep(1:8, each = 100), x = rnorm(800))
#' census$income <- exp(2 + 0.5 * census$x + rep(rnorm(8, sd = 0.4), each = 100) +
#'                      rnorm(800, sd = 0.6))
#' survey <- census[sample(800, 120), ]
#' census$income <- NULL
#' ebp <- bhf_ebp(income ~ x, survey, area = "region", pop_data = census,
#'                transformation = "log", L = 20)
#' national <- benchmark(ebp, target = list(mean = 12, fgt0 = 0.2))
#' weighted.mean(national$estimates$mean, national$estimates$N)
#' # Benchmarked in the bootstrap too:
#' ebp <- bhf_ebp(income ~ x, survey, area = "region", pop_data = census,
#'                transformation = "log", L = 20, B = 10,
#'                benchmark = list(target = list(mean = 12)))
#' @export
benchmark <- function(x, target, shares = NULL, type = c("ratio", "difference", "raking"),
                      by = NULL, ...) {
  UseMethod("benchmark")
}

#' @export
benchmark.default <- function(x, target, shares = NULL, type = c("ratio", "difference", "raking"),
                              by = NULL, ...) {
  stop_input(sprintf("`x` must be a result of bhf_fit(), bhf_mse(), bhf_ebp(), fh_fit() or fh_mse(), not %s.",
                     describe_type(x)), sys.call())
}

#' @rdname benchmark
#' @export
benchmark.tavren_fit <- function(x, target, shares = NULL,
                                 type = c("ratio", "difference", "raking"), by = NULL, ...) {
  call <- sys.call()
  check_dots_empty(..., call = call)
  setting <- benchmark_setting(target, shares, type, by, quality_table(x)$N, x$areas$area,
                               known_exactly(x), call)
  benchmark_area_table(x, setting, "x", call)
}

#' @rdname benchmark
#' @export
benchmark.tavren_fh <- function(x, target, shares = NULL,
                                type = c("ratio", "difference", "raking"), by = NULL, ...) {
  call <- sys.call()
  check_dots_empty(..., call = call)
  setting <- benchmark_setting(target, shares, type, by, NULL, x$areas$area, known_exactly(x),
                               call)
  benchmark_area_table(x, setting, "x", call)
}

#' @rdname benchmark
#' @export
benchmark.tavren_ebp <- function(x, target, shares = NULL,
                                 type = c("ratio", "difference", "raking"), by = NULL, ...) {
  call <- sys.call()
  check_dots_empty(..., call = call)
  sizes <- if (is.null(x$population_totals)) x$estimates$N else x$population_totals
  settings <- ebp_benchmark_settings(setdiff(names(x$estimates), c("area", "n", "N")),
                                     sizes, x$estimates$area, target, shares, type, by,
                                     known_exactly(x), call)
  benchmark_ebp(x, settings, mse_benchmarked = FALSE, call)
}

#' Benchmark the EBLUPs of a Fay-Herriot fit to known national or regional values
#'
#' Adjusts the EBLUPs \eqn{\tilde\theta_i} so that their share-weighted mean
#' \eqn{\sum_{i \in g} w_i\theta^b_i}, with the shares \eqn{w_i = s_i / \sum_{j \in g} s_j}
#' normalised within each group \eqn{g}, equals a known value \eqn{t_g}, national or one per
#' group of areas (regions, say), exactly, by the ratio, difference or raking adjustments that
#' [benchmark()] describes: `target` and `shares` mean what they mean there, the published
#' mean of the aggregate and the population shares (or sizes) of the areas, and
#' `fh_benchmark(fit, ...)` gives the estimates of `benchmark(fit, ...)`. A known total is met
#' through its mean, as [benchmark()] explains; areas of share 0 are left as they are, and so
#' are areas known exactly (of sampling variance 0), whose share of the adjustment the other
#' areas of their group take, as [benchmark()] explains.
#'
#' These are the ratio and difference benchmarks of Rao and Molina (2015, Section 6.3). By
#' default (`mse = "unbenchmarked"`) the MSEs reported stay those of the unbenchmarked EBLUPs,
#' an approximation that ignores the adjustment (small where the adjustment is), and the fit's
#' print-out says so; the CVs are recomputed for the benchmarked estimates.
#'
#' `mse = "bootstrap"` estimates the MSE of the benchmarked EBLUPs by the parametric bootstrap
#' of [fh_mse()], each replicate's (back-transformed) EBLUPs benchmarked in the same way before
#' their errors are taken. A replicate's target is what the known value is in the real world, the
#' share-weighted mean \eqn{\sum_{i \in g} w_i\theta^*_i} of its own true area values (on the
#' scale of the direct estimates, per group of every classification), not `target` itself, which
#' belongs to the real areas: the bootstrap thus treats the target as exact (a census count or
#' register total), and the MSE includes what the benchmark gains from it. For a target that is
#' itself a survey estimate with an error of its own this understates the MSE. The random numbers are
#' drawn as in [fh_mse()], so the result is reproducible with [set.seed()] for any `ncores`.
#'
#' @param fit A `tavren_fh` from [fh_fit()] or [fh_mse()].
#' @param target The known value: one number, or, with `by`, a numeric vector named by the
#'   groups with a value for every group; for raking, a list with one such vector per
#'   classification.
#' @param shares The share \eqn{s_i} of every area, as in [benchmark()]: finite, non-negative
#'   numbers with a positive sum in every group, normalised within each group; named by area
#'   label, matched to the areas by name, unnamed, in the order of `fit$areas$area`. An
#'   area-level fit knows no population sizes, so `shares` must be given (without it, a classed
#'   error says so).
#' @param type `"ratio"` (the default), `"difference"` or `"raking"`.
#' @param by `NULL` (one target for all areas), a vector giving the group of every area or,
#'   for raking, a data frame or list of such vectors; named by area label, matched to the areas
#'   by name, unnamed, in the order of `fit$areas$area`.
#' @param mse `"unbenchmarked"` (the default) to keep the MSEs of `fit`, or `"bootstrap"` for
#'   the bootstrap MSE of the benchmarked EBLUPs (see Details).
#' @param B,ncores As in [fh_mse()]: the number of bootstrap replicates and of processes that
#'   refit them; used by `mse = "bootstrap"` only.
#' @return `fit` with `eblup` (and `cv`) of its area table replaced by the benchmarked values,
#'   the unbenchmarked ones kept in `eblup_unbenchmarked`, and `benchmark` (`type`, `target`,
#'   `mse`, `"benchmarked"` or `"unbenchmarked"`, and `fixed`, the labels of the areas known
#'   exactly, held fixed); with `mse = "bootstrap"`, `mse`, `rmse` and `cv` of the area table
#'   are those of the benchmarked EBLUPs, `mse_method` is `"bootstrap"` and `bootstrap` holds
#'   `B` and `used`.
#' @references W. E. Deming and F. F. Stephan (1940), On a least squares adjustment of a sampled
#'   frequency table when the expected marginal totals are known. *Annals of Mathematical
#'   Statistics* 11(4), 427-444.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#' @examples
#' set.seed(1)
#' areas <- data.frame(x = runif(30, 0, 10), vardir = runif(30, 0.5, 2),
#'                     size = rpois(30, 200), region = rep(c("north", "south"), 15))
#' areas$y <- 5 + 0.8 * areas$x + rnorm(30) + rnorm(30, sd = sqrt(areas$vardir))
#' fit <- fh_mse(fh_fit(y ~ x, data = areas, vardir = "vardir"))
#' shares <- areas$size / sum(areas$size)
#' national <- fh_benchmark(fit, target = 9.5, shares = shares)
#' sum(shares * national$areas$eblup)
#' # Regional means; population sizes serve as shares as well as population shares.
#' regional <- fh_benchmark(fit, target = c(north = 9.2, south = 9.8), shares = areas$size,
#'                          type = "difference", by = areas$region)
#' tapply(areas$size * regional$areas$eblup, areas$region, sum) /
#'   tapply(areas$size, areas$region, sum)
#' boot <- fh_benchmark(fit, target = 9.5, shares = shares, mse = "bootstrap", B = 100)
#' summary(boot$areas$mse / fit$areas$mse)
#' @export
fh_benchmark <- function(fit, target, shares = NULL, type = c("ratio", "difference", "raking"),
                         by = NULL, mse = c("unbenchmarked", "bootstrap"), B = 200L,
                         ncores = getOption("tavren.ncores", 1L)) {
  call <- sys.call()
  if (!inherits(fit, "tavren_fh")) {
    stop_input(sprintf("`fit` must be a fit from fh_fit(), not %s.", describe_type(fit)), call)
  }
  mse <- check_choice(mse, c("unbenchmarked", "bootstrap"), "mse", call)
  setting <- benchmark_setting(target, shares, type, by, NULL, fit$areas$area,
                               known_exactly(fit), call)
  fit <- benchmark_area_table(fit, setting, "fit", call)
  if (mse == "bootstrap") fit <- benchmarked_bootstrap_mse(fit, setting, B, ncores, call)
  fit
}

# The bootstrap MSE of the benchmarked EBLUPs of `fit` (see fh_benchmark()): every replicate's
# estimates benchmarked as `setting` says, to the share-weighted means of its own true values.
# An area known exactly has its true value as its estimate in every replicate
# (fh_replicate_error()), which the benchmark holds fixed: its MSE stays 0.
benchmarked_bootstrap_mse <- function(fit, setting, B, ncores, call) {
  B <- check_whole_number(B, "B", call)
  adjust <- function(estimate, truth) {
    benchmark_estimates(estimate, setting,
                        replicate_margins(setting$margins, setting$shares, truth), call)
  }
  boot <- fh_bootstrap(fit, B, check_ncores(ncores, call), adjust)
  warn_left_out_replicates(B, boot$used, call)
  fit$areas$mse <- boot$mse
  fit$areas$rmse <- sqrt(boot$mse)
  fit$areas$cv <- 100 * fit$areas$rmse / abs(fit$areas$eblup)
  fit$mse_method <- "bootstrap"
  fit$bootstrap <- list(B = B, used = boot$used)
  fit$benchmark$mse <- "benchmarked"
  fit
}

# The margins of a bootstrap replicate: those of the real areas with their targets replaced by
# the share-weighted sums of the replicate's own true values `truth` (benchmark_setting() keeps
# targets as sums), which are to the replicate's population what the known national or regional
# values are to the real one.
replicate_margins <- function(margins, shares, truth) {
  lapply(margins, function(margin) {
    margin$target <- weighted_sums(truth, shares, margin$group)
    margin
  })
}

# The share-weighted sums of `x` over the groups `group` (1..k); areas of share 0 take no part,
# whatever their value (an NA among them included).
weighted_sums <- function(x, shares, group) {
  rowsum(ifelse(shares > 0, shares * x, 0), group)[, 1L]
}

benchmark_types <- c("ratio", "difference", "raking")

# What benchmarking the areas `labels` of a fit, an EBP or an area-level fit needs: the `type`,
# the `shares` (population sizes `sizes` when NULL; NULL sizes for an area-level fit, which knows
# none) in the order of `labels`, the areas known exactly, `fixed` (known_exactly()), and the
# margins of benchmark_margins(), whose targets, given as share-weighted means, are turned into
# the share-weighted sums that benchmark_estimates() meets.
benchmark_setting <- function(target, shares, type, by, sizes, labels, fixed, call) {
  type <- check_choice(type, benchmark_types, "type", call)
  m <- length(labels)
  shares <- if (is.null(shares)) {
    population_shares(sizes, m, call)
  } else {
    check_shares(shares, labels, call)
  }
  margins <- lapply(benchmark_margins(by, target, type, shares, labels, call), function(margin) {
    margin$target <- margin$target * rowsum(shares, margin$group)[, 1L]
    margin
  })
  list(type = type, target = target, shares = shares, fixed = fixed, margins = margins)
}

# The areas whose estimates are exact, with MSE 0 by construction, which every benchmark holds
# fixed (benchmark_estimates()): in a Fay-Herriot fit those of sampling variance 0 (fh_fit()
# keeps their direct estimates); in a unit-level fit and an EBP those sampled in full (n = N),
# where the estimator uses the sample's own values: the EBLUP with its finite-population
# correction f = n / N = 1 is the mean of the area's units (Rao and Molina 2015, Section 7.2),
# and so is the EBP of a census linked to the sample (Molina and Rao 2010), whose units it then
# all observes. Pseudo-EBLUPs have no finite-population correction, nor has an EBP of an unlinked
# census, which simulates every census unit: neither is exact anywhere.
known_exactly <- function(x) {
  if (inherits(x, "tavren_fh")) return(x$model$exact)
  sampled_in_full <- function(n, N) n > 0 & !is.na(N) & n == N
  if (inherits(x, "tavren_ebp")) {
    return(x$linked & sampled_in_full(x$estimates$n, x$estimates$N))
  }
  is.null(x$pseudo) & sampled_in_full(x$areas$n, quality_table(x)$N)
}

# The shares of the areas `labels`, in their order: matched by label when `shares` has names
# (match_area_names()), by position when it has none.
check_shares <- function(shares, labels, call) {
  m <- length(labels)
  if (!is.numeric(shares) || (is.null(names(shares)) && length(shares) != m) ||
      any(!is.finite(shares) | shares < 0)) {
    stop_input(sprintf(paste("`shares` must be %d finite, non-negative numbers, one per area,",
                             "not %s."), m, format_value(shares)), call)
  }
  if (is.null(names(shares))) return(as.double(shares))
  as.double(match_area_names(shares, labels, "shares",
                             "a share for every area (0 to leave one out)", call))
}

# The values of `x`, named by area label, in the order of the areas `labels`: every name must be
# an area's, once, and every area needs a value (`needs` says which, in the message). `arg`
# names `x` in the caller's words.
match_area_names <- function(x, labels, arg, needs, call) {
  check_unique_labels(names(x), arg, call)
  position <- match_labels(labels, names(x), arg, call)
  unknown <- setdiff(seq_along(x), position)
  if (length(unknown)) {
    stop_input(sprintf(paste("`%s` must be named by the labels of the areas (or unnamed, in",
                             "their order); %s."), arg,
                       format_labels_with(names(x)[unknown], "is not an area",
                                          "are not areas")), call)
  }
  if (anyNA(position)) {
    stop_input(sprintf("`%s` must have %s; %s.", arg, needs,
                       format_labels_with(labels[is.na(position)], "has none", "have none")),
               call)
  }
  x[position]
}

# The default shares: the population sizes of the areas, which must all be known; `sizes` is
# NULL for an area-level fit, which knows none.
population_shares <- function(sizes, m, call) {
  if (is.null(sizes)) {
    stop_input(paste("`shares` must be given for an area-level fit, which knows no population",
                     "sizes: the population shares or sizes of the areas, say."), call)
  }
  unknown <- which(!is.finite(sizes))
  if (length(sizes) != m || length(unknown)) {
    stop_input(sprintf(paste("`shares` must be given where the population sizes are unknown (%d",
                             "of %d areas); give `pop_sizes` to the fit or the shares here."),
                       if (length(sizes) == m) length(unknown) else m, m), call)
  }
  as.double(sizes)
}

# The fit `x` (tavren_fit or tavren_fh) with the EBLUPs of its area table benchmarked as `setting`
# says; `arg` names `x` in the caller's words.
benchmark_area_table <- function(x, setting, arg, call) {
  if (!is.null(x$benchmark)) {
    stop_input(sprintf("`%s` is already benchmarked; benchmark the unbenchmarked result instead.",
                       arg), call)
  }
  x$areas$eblup_unbenchmarked <- x$areas$eblup
  x$areas$eblup <- benchmark_estimates(x$areas$eblup, setting, setting$margins, call)
  if (!is.null(x$areas$cv)) x$areas$cv <- 100 * x$areas$rmse / abs(x$areas$eblup)
  x$benchmark <- list(type = setting$type, target = setting$target,
                      mse = if (!is.null(x$areas$mse)) "unbenchmarked",
                      fixed = x$areas$area[setting$fixed])
  x
}

# The benchmark settings of an EBP whose table has the indicator `columns` for the areas
# `areas` (their labels) of population sizes `sizes`, those known exactly `fixed`: those of
# benchmark_setting(), with one set of margins per indicator of `target` (a named list or
# numeric vector).
ebp_benchmark_settings <- function(columns, sizes, areas, target, shares, type, by, fixed, call) {
  if (is.numeric(target) && !is.null(names(target))) target <- as.list(target)
  labels <- names(target)
  if (!is.list(target) || !length(target) || is.null(labels) || any(labels == "") ||
      anyDuplicated(labels)) {
    stop_input(sprintf(paste("`target` must be a named list with one target per indicator to",
                             "benchmark, such as `list(mean = 21000, fgt0 = 0.18)`, not %s."),
                       format_value(target)), call)
  }
  unknown <- setdiff(labels, columns)
  if (length(unknown)) {
    stop_input(sprintf("`target` must name indicators of the EBP; %s.",
                       format_labels_with(unknown, "is not one", "are not")), call)
  }
  not_means <- intersect(labels, unbenchmarkable_indicators)
  if (length(not_means)) {
    stop_input(sprintf(paste("`target` must name indicators that are means over units (mean,",
                             "fgt0, fgt1 or custom ones); %s, whose national value is no",
                             "weighted mean of the areas' values."),
                       format_labels_with(not_means, "is not", "are not")), call)
  }
  settings <- lapply(target, function(t) {
    benchmark_setting(t, shares, type, by, sizes, areas, fixed, call)
  })
  list(type = settings[[1L]]$type, target = target, shares = settings[[1L]]$shares,
       fixed = fixed, margins = lapply(settings, `[[`, "margins"))
}

unbenchmarkable_indicators <- c("q10", "q25", "q50", "q75", "q90", "gini", "qsr")

# The EBP `x` with the indicators of `settings` (ebp_benchmark_settings()) benchmarked; its MSEs
# are of the benchmarked EBPs when `mse_benchmarked`.
benchmark_ebp <- function(x, settings, mse_benchmarked, call) {
  if (!is.null(x$benchmark)) {
    stop_input("`x` is already benchmarked; benchmark the unbenchmarked result instead.", call)
  }
  x$estimates_unbenchmarked <- x$estimates
  for (indicator in names(settings$margins)) {
    check_benchmarkable(x$estimates[[indicator]], settings$shares, x$estimates$area,
                        sprintf("The EBP of %s", indicator), call)
    x$estimates[[indicator]] <- benchmark_estimates(x$estimates[[indicator]], settings,
                                                    settings$margins[[indicator]], call)
  }
  x$benchmark <- list(type = settings$type, target = settings$target,
                      mse = if (!is.null(x$mse)) {
                        if (mse_benchmarked) "benchmarked" else "unbenchmarked"
                      },
                      fixed = x$estimates$area[settings$fixed])
  x
}

# The bootstrap squared errors of the benchmarked EBPs, summed over the `used` replicates of
# `walk` (boot_ebp and boot_truth: each replicate's EBPs and true values of the benchmarked
# indicators, one column each, replicate after replicate). Each replicate's EBPs are benchmarked
# as the point estimates are, to the replicate population's own share-weighted means of the
# true values, the bootstrap's counterpart of the known national or regional values.
benchmarked_squared_errors <- function(walk, settings, used, call) {
  indicators <- names(settings$margins)
  sum_sq <- matrix(0, nrow(walk$boot_ebp), length(indicators),
                   dimnames = list(NULL, indicators))
  for (b in seq_len(used)) {
    for (j in seq_along(indicators)) {
      column <- (b - 1L) * length(indicators) + j
      truth <- walk$boot_truth[, column]
      margins <- replicate_margins(settings$margins[[j]], settings$shares, truth)
      ebp <- benchmark_estimates(walk$boot_ebp[, column], settings, margins, call)
      sum_sq[, j] <- sum_sq[, j] + (ebp - truth)^2
    }
  }
  sum_sq
}

# The classifications of the areas `areas` (their labels) and their targets: a list of margins,
# each with the group index of every area (1..k), the k targets in that order, and for messages
# the group labels and the classification's name (NULL for one target, and for one unnamed
# classification). A `by` vector named by area label is matched to the areas as `shares` are.
benchmark_margins <- function(by, target, type, shares, areas, call) {
  m <- length(areas)
  if (is.null(by)) {
    if (!is.numeric(target) || length(target) != 1L || !is.finite(target)) {
      stop_input(sprintf("`target` must be one finite number without `by`, not %s.",
                         format_value(target)), call)
    }
    return(list(list(group = rep(1L, m), target = as.double(target))))
  }
  by <- if (is.list(by)) as.list(by) else list(by)
  if (length(by) > 1L && type != "raking") {
    stop_input(sprintf(paste("`by` must be one vector of groups for the %s benchmark; several",
                             "classifications need `type = \"raking\"`."), type), call)
  }
  targets <- if (is.list(target)) target else list(target)
  if (length(targets) != length(by)) {
    stop_input(sprintf("`target` must be a list of %d named vectors, one per classification of `by`.",
                       length(by)), call)
  }
  names_by <- if (!is.null(names(by))) names(by) else if (length(by) > 1L) seq_along(by)
  Map(function(groups, target, name) {
    if (!is.atomic(groups) || (is.null(names(groups)) && length(groups) != m) || anyNA(groups)) {
      stop_input(sprintf(paste("`by` must give the group of each of the %d areas, without NA",
                               "(named by area label, or unnamed in the order of the areas)."), m),
                 call)
    }
    if (!is.null(names(groups))) {
      groups <- match_area_names(groups, areas, "by", "a group for every area", call)
    }
    labels <- unique(as.character(groups))
    if (!is.numeric(target) || is.null(names(target)) || !all(labels %in% names(target))) {
      stop_input(sprintf("`target` must be named by the groups of `by`; %s.",
                         format_labels_with(setdiff(labels, names(target)), "has no target",
                                            "have no target")), call)
    }
    if (any(!is.finite(target[labels]))) {
      stop_input("`target` must be finite for every group of `by`.", call)
    }
    group <- match(as.character(groups), labels)
    if (any(tabulate(group, length(labels)) > 0 & rowsum(shares, group)[, 1L] <= 0)) {
      stop_input("`shares` must have a positive sum in every group of `by`.", call)
    }
    list(group = group, target = unname(as.double(target[labels])), labels = labels,
         name = if (!is.null(name)) as.character(name))
  }, by, targets, if (is.null(names_by)) list(NULL) else names_by)
}

# The benchmarked estimates of `setting` (benchmark_setting(): its shares, areas known exactly
# and type) to `margins`: one ratio or difference adjustment per group of the one margin, or
# ratio adjustments margin after margin until every weighted sum meets its target (at most 1000
# rounds).
#
# Areas of share 0 take no part, whatever their estimate (an NA among them stays NA), and are
# left as they are. The areas known exactly (setting$fixed) count in their group's sums with
# their shares and are left as they are too; the other areas of positive share, the free ones,
# absorb the whole adjustment. With the shares w_i normalised within group g, F_g the weighted
# sum of the fixed areas' estimates, M_g that of all and W_g the fixed areas' share, every free
# area becomes
#   ratio:       theta^b_i = theta_i (t_g - F_g) / (M_g - F_g),
#   difference:  theta^b_i = theta_i + (t_g - M_g) / (1 - W_g),
# so that sum_{i in g} w_i theta^b_i = t_g. These minimise sum_i phi_i (theta^b_i - theta_i)^2
# under that constraint, theta^b_i = theta_i + (w_i / phi_i) (t_g - M_g) / sum_j w_j^2 / phi_j
# (Wang, Fuller and Qu 2008, Theorem 1; Pfeffermann 2013, on benchmarking; Rao and Molina 2015,
# Section 6.3), with phi_i = w_i / theta_i (ratio) or w_i (difference) for the free areas and
# phi_i = Inf, no change allowed, for the fixed ones; without fixed areas they are the ratio and
# difference benchmarks. Raking is iterative proportional fitting (Deming and Stephan 1940) of
# the free areas alone to the margins less the fixed areas' sums: adjusting to classification k,
# every free area i of its group g becomes
#   theta_i (T_gk - F_gk) / sum_{j in g, free} s_j theta_j,
# with T_gk the target and F_gk the fixed areas' sum, both share-weighted sums; F_gk never
# changes, so the fixed point of the rounds meets every margin with the fixed areas as they are.
# A group without free share can only be left as it is: its target must hold already.
benchmark_estimates <- function(estimates, setting, margins, call) {
  shares <- setting$shares
  free_shares <- ifelse(setting$fixed, 0, shares)
  free <- free_shares > 0
  margins <- lapply(margins, function(margin) {
    margin$free_target <- margin$target - weighted_sums(estimates, shares - free_shares,
                                                        margin$group)
    margin$free_sum <- rowsum(free_shares, margin$group)[, 1L]
    check_fixed_groups(margin, shares, call)
    margin
  })
  adjust <- function(x, margin) {
    sums <- weighted_sums(x, free_shares, margin$group)
    if (setting$type == "difference") {
      shift <- ((margin$free_target - sums) / margin$free_sum)[margin$group]
      x[free] <- x[free] + shift[free]
      return(x)
    }
    if (any(sums == 0 & margin$free_sum > 0)) {
      stop_input("The weighted sum of the estimates of a group is 0: use `type = \"difference\"`.",
                 call)
    }
    x[free] <- x[free] * (margin$free_target / sums)[margin$group][free]
    x
  }
  met <- function(x) {
    all(vapply(margins, function(margin) {
      all(meets_target(weighted_sums(x, shares, margin$group), margin$target))
    }, logical(1)))
  }
  for (round in seq_len(if (length(margins) == 1L) 1L else max_raking_rounds)) {
    for (margin in margins) estimates <- adjust(estimates, margin)
    if (length(margins) == 1L || met(estimates)) return(estimates)
  }
  stop(errorCondition(
    sprintf(paste("Raking did not meet all targets in %d rounds: the targets of the",
                  "classifications may contradict each other (their weighted totals differ)."),
            max_raking_rounds), class = c("tavren_error_fit", "tavren_error"), call = call))
}

# Whether the share-weighted sums `sums` meet their `target`s, to a relative 1e-12: rounding.
meets_target <- function(sums, target) {
  abs(sums - target) <= 1e-12 * pmax(abs(target), 1)
}

# A group of `margin` (benchmark_estimates()) whose areas of positive share are all known exactly
# cannot be adjusted: its target must be what they give, to rounding.
check_fixed_groups <- function(margin, shares, call) {
  target <- margin$target
  bad <- which(margin$free_sum <= 0 & !meets_target(target - margin$free_target, target))
  if (!length(bad)) return(invisible())
  g <- bad[1L]
  total <- rowsum(shares, margin$group)[g, 1L]
  where <- if (is.null(margin$labels)) {
    "they are all the areas of positive share, and their share-weighted mean is"
  } else {
    sprintf("%s of `by`%s %s no other areas of positive share; in %s their share-weighted mean is",
            paste(if (length(bad) == 1L) "group" else "groups",
                  format_labels(margin$labels[bad])),
            if (is.null(margin$name)) "" else sprintf(" (classification %s)",
                                                     format_labels(margin$name)),
            if (length(bad) == 1L) "has" else "have", format_labels(margin$labels[g]))
  }
  stop_input(sprintf(paste("`target` contradicts the areas known exactly (of sampling variance",
                           "0, or sampled in full), which a benchmark leaves as they are: %s %s,",
                           "not %s. Give the target that those areas imply."),
                     where, format(signif((target[g] - margin$free_target[g]) / total, 10)),
                     format(signif(target[g] / total, 10))),
             call)
}

max_raking_rounds <- 1000L

# A benchmark spreads every estimate of a positive share over its group, so these must be finite
# (an EBP is NA where its simulated values had no finite back-transform); `what` names them.
check_benchmarkable <- function(estimates, shares, areas, what, call) {
  bad <- shares > 0 & !is.finite(estimates)
  if (any(bad)) {
    stop_input(sprintf(paste("%s is NA in %s, and a benchmark would spread that over the group:",
                             "give %s a share of 0 in `shares`, or mend the cause (the warning",
                             "of the estimation names it)."),
                       what, paste0(if (sum(bad) == 1L) "area " else "areas ",
                                    format_labels(areas[bad])),
                       if (sum(bad) == 1L) "that area" else "those areas"), call)
  }
}

# The note that print() and summary() give of a benchmarked result (its `benchmark` element) of
# `estimates` ("EBLUPs" or "EBPs"), with the areas known exactly that it held fixed.
format_benchmark <- function(benchmark, estimates = "EBLUPs") {
  fixed <- benchmark$fixed
  sprintf("%s benchmarked (%s%s)%s", estimates, benchmark$type, if (length(fixed)) {
    sprintf(", %s %s known exactly, held fixed", if (length(fixed) == 1L) "area" else "areas",
            format_labels(fixed))
  } else "", switch(
    if (is.null(benchmark$mse)) "none" else benchmark$mse,
    benchmarked = sprintf(paste("; the bootstrap MSEs are those of the benchmarked %s, each",
                                 "replicate benchmarked to its own true values."), estimates),
    unbenchmarked = sprintf("; the MSEs are those of the unbenchmarked %s, which ignore the adjustment.",
                            estimates),
    none = "."))
}
