# Benchmarking: small area estimates adjusted so that their share-weighted mean (or sum) meets a
# known national or regional value exactly (Rao and Molina 2015, Section 6.3).

#' Benchmark small area estimates to known national or regional values
#'
#' Adjusts the estimates \eqn{\hat\theta_i} of the areas so that their share-weighted mean
#' \eqn{\sum_i s_i\theta^b_i / \sum_i s_i} equals a known value \eqn{t}, national or one per
#' group of areas (regions, say), exactly. The shares are normalised within every group, so
#' they may be given as population sizes as well as population shares; they default to the
#' population shares \eqn{N_i / \sum_j N_j} of the areas.
#' * `"ratio"`: \eqn{\theta^b_i = \hat\theta_i\, t / \bar\theta}, with \eqn{\bar\theta} the
#'   share-weighted mean of the group: every estimate of a group scaled by one factor;
#' * `"difference"`: \eqn{\theta^b_i = \hat\theta_i + t - \bar\theta}, every estimate of a group
#'   shifted by one amount;
#' * `"raking"`: to several classifications of the areas at once (`by` a data frame or list
#'   of them, `target` a list of values, one vector per classification): ratio adjustments to
#'   each classification in turn, repeated until all hold (iterative proportional fitting,
#'   Deming and Stephan, 1940). With one classification it is the ratio adjustment.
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
#' @param shares The weight \eqn{s_i} of every area of `x`'s table, in its order: finite,
#'   non-negative numbers with a positive sum in every group, normalised within each group.
#'   `NULL` (the default) takes the population sizes: the `N` of an EBP's census (with
#'   `pop_weights`, the sum of the population weights of each area, its persons say) or the
#'   fit's `pop_sizes` (an error where one is unknown); an area-level fit needs `shares`.
#'   Every area of a positive share needs a finite estimate; an area of share 0 takes no part,
#'   and its estimate is left as it is.
#' @param type `"ratio"` (the default), `"difference"` or `"raking"`.
#' @param by `NULL` (one target for all areas), a vector giving the group of every area or,
#'   for raking, a data frame or list of such vectors.
#' @param ... Nothing; other arguments are an error.
#' @return `x` with its estimates replaced by the benchmarked ones, the unbenchmarked ones kept
#'   (`eblup_unbenchmarked` in the area table of a fit; `estimates_unbenchmarked` beside an
#'   EBP's `estimates`), and `benchmark` (`type`, `target` and whether the MSEs are of the
#'   benchmarked estimates).
#' @references W. E. Deming and F. F. Stephan (1940), On a least squares adjustment of a sampled
#'   frequency table when the expected marginal totals are known. *Annals of Mathematical
#'   Statistics* 11(4), 427-444.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#' @seealso [fh_benchmark()], which benchmarks share-weighted sums of Fay-Herriot EBLUPs.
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
  setting <- benchmark_setting(target, shares, type, by, quality_table(x)$N, nrow(x$areas), call)
  benchmark_area_table(x, setting, "x", call)
}

#' @rdname benchmark
#' @export
benchmark.tavren_fh <- function(x, target, shares = NULL,
                                type = c("ratio", "difference", "raking"), by = NULL, ...) {
  call <- sys.call()
  check_dots_empty(..., call = call)
  if (is.null(shares)) {
    stop_input(paste("`shares` must be given for an area-level fit, which knows no population",
                     "sizes: the population shares of the areas, say."), call)
  }
  setting <- benchmark_setting(target, shares, type, by, NULL, nrow(x$areas), call)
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
                                     sizes, target, shares, type, by, call)
  benchmark_ebp(x, settings, mse_benchmarked = FALSE, call)
}

#' Benchmark the EBLUPs of a Fay-Herriot fit to known totals
#'
#' Adjusts the EBLUPs \eqn{\tilde\theta_i} so that \eqn{\sum_i s_i\theta^b_i} equals a known
#' value \eqn{t}, national or one per group of areas (regions, say), exactly, by the ratio,
#' difference or raking adjustments that [benchmark()] describes. Unlike [benchmark()], which
#' meets share-weighted means, it meets share-weighted sums: with shares 1, totals of the
#' areas; with population shares \eqn{N_i / N}, the national mean.
#'
#' These are the ratio and difference benchmarks of Rao and Molina (2015, Section 6.3). By
#' default (`mse = "unbenchmarked"`) the MSEs reported stay those of the unbenchmarked EBLUPs,
#' an approximation that ignores the adjustment (small where the adjustment is), and the fit's
#' print-out says so; the CVs are recomputed for the benchmarked estimates.
#'
#' `mse = "bootstrap"` estimates the MSE of the benchmarked EBLUPs by the parametric bootstrap
#' of [fh_mse()], each replicate's (back-transformed) EBLUPs benchmarked in the same way before
#' their errors are taken. A replicate's target is what the known value is in the real world, the
#' weighted sum \eqn{\sum_i s_i\theta^*_i} of its own true area values (on the scale of the
#' direct estimates, per group of every classification), not `target` itself, which belongs to
#' the real areas: the bootstrap thus treats the target as exact (a census count or register
#' total), and the MSE includes what the benchmark gains from it. For a target that is itself
#' a survey estimate with an error of its own this understates the MSE. The random numbers are
#' drawn as in [fh_mse()], so the result is reproducible with [set.seed()] for any `ncores`.
#'
#' @param fit A `tavren_fh` from [fh_fit()] or [fh_mse()].
#' @param target The known value: one number, or, with `by`, a numeric vector named by the
#'   groups with a value for every group; for raking, a list with one such vector per
#'   classification.
#' @param shares The weight \eqn{s_i} of every area of the fit's area table, in its order:
#'   finite, non-negative numbers with a positive sum in every group; for means these are the
#'   population shares \eqn{N_i / N}, for totals 1.
#' @param type `"ratio"` (the default), `"difference"` or `"raking"`.
#' @param by `NULL` (one target for all areas), a vector giving the group of every area or,
#'   for raking, a data frame or list of such vectors.
#' @param mse `"unbenchmarked"` (the default) to keep the MSEs of `fit`, or `"bootstrap"` for
#'   the bootstrap MSE of the benchmarked EBLUPs (see Details).
#' @param B,ncores As in [fh_mse()]: the number of bootstrap replicates and of processes that
#'   refit them; used by `mse = "bootstrap"` only.
#' @return `fit` with `eblup` (and `cv`) of its area table replaced by the benchmarked values,
#'   the unbenchmarked ones kept in `eblup_unbenchmarked`, and `benchmark` (`type`, `target`,
#'   `mse`, `"benchmarked"` or `"unbenchmarked"`); with `mse = "bootstrap"`, `mse`, `rmse` and `cv` of the area table are those of
#'   the benchmarked EBLUPs, `mse_method` is `"bootstrap"` and `bootstrap` holds `B` and `used`.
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
#' regional <- fh_benchmark(fit, target = c(north = 4.6, south = 4.9), shares = shares,
#'                          type = "difference", by = areas$region)
#' boot <- fh_benchmark(fit, target = 9.5, shares = shares, mse = "bootstrap", B = 100)
#' summary(boot$areas$mse / fit$areas$mse)
#' @export
fh_benchmark <- function(fit, target, shares, type = c("ratio", "difference", "raking"),
                         by = NULL, mse = c("unbenchmarked", "bootstrap"), B = 200L,
                         ncores = getOption("tavren.ncores", 1L)) {
  call <- sys.call()
  if (!inherits(fit, "tavren_fh")) {
    stop_input(sprintf("`fit` must be a fit from fh_fit(), not %s.", describe_type(fit)), call)
  }
  type <- check_choice(type, benchmark_types, "type")
  mse <- check_choice(mse, c("unbenchmarked", "bootstrap"), "mse")
  m <- nrow(fit$areas)
  shares <- check_shares(shares, m, call)
  setting <- list(type = type, target = target, shares = shares,
                  margins = benchmark_margins(by, target, type, shares, m, call))
  fit <- benchmark_area_table(fit, setting, "fit", call)
  if (mse == "bootstrap") fit <- benchmarked_bootstrap_mse(fit, setting, B, ncores, call)
  fit
}

# The bootstrap MSE of the benchmarked EBLUPs of `fit` (see fh_benchmark()): every replicate's
# estimates benchmarked as `setting` says, to the weighted sums of its own true values.
benchmarked_bootstrap_mse <- function(fit, setting, B, ncores, call) {
  B <- check_whole_number(B, "B", call)
  adjust <- function(estimate, truth) {
    benchmark_estimates(estimate, setting$shares,
                        replicate_margins(setting$margins, setting$shares, truth), setting$type,
                        call)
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
# the share-weighted sums of the replicate's own true values `truth`, which are to the
# replicate's population what the known national or regional values are to the real one.
replicate_margins <- function(margins, shares, truth) {
  lapply(margins, function(margin) {
    margin$target <- rowsum(shares * truth, margin$group)[, 1L]
    margin
  })
}

benchmark_types <- c("ratio", "difference", "raking")

# What benchmarking a fit's or an EBP's `m` areas needs: the `type`, the `shares` (population
# sizes `sizes` when NULL) and the margins of benchmark_margins(), whose targets, given as
# share-weighted means, are turned into the share-weighted sums that benchmark_estimates() meets.
benchmark_setting <- function(target, shares, type, by, sizes, m, call) {
  type <- check_choice(type, benchmark_types, "type", call)
  shares <- if (is.null(shares)) population_shares(sizes, m, call) else check_shares(shares, m, call)
  margins <- lapply(benchmark_margins(by, target, type, shares, m, call), function(margin) {
    margin$target <- margin$target * rowsum(shares, margin$group)[, 1L]
    margin
  })
  list(type = type, target = target, shares = shares, margins = margins)
}

check_shares <- function(shares, m, call) {
  if (!is.numeric(shares) || length(shares) != m || any(!is.finite(shares) | shares < 0)) {
    stop_input(sprintf(paste("`shares` must be %d finite, non-negative numbers, one per area,",
                             "not %s."), m, format_value(shares)), call)
  }
  as.double(shares)
}

# The default shares: the population sizes of the areas, which must all be known.
population_shares <- function(sizes, m, call) {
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
  x$areas$eblup <- benchmark_estimates(x$areas$eblup, setting$shares, setting$margins,
                                       setting$type, call)
  if (!is.null(x$areas$cv)) x$areas$cv <- 100 * x$areas$rmse / abs(x$areas$eblup)
  x$benchmark <- list(type = setting$type, target = setting$target,
                      mse = if (!is.null(x$areas$mse)) "unbenchmarked")
  x
}

# The benchmark settings of an EBP whose table has the indicator `columns` for m areas of
# population sizes `sizes`: those of benchmark_setting(), with one set of margins per indicator
# of `target` (a named list or numeric vector).
ebp_benchmark_settings <- function(columns, sizes, target, shares, type, by, call) {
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
  m <- length(sizes)
  settings <- lapply(target, function(t) benchmark_setting(t, shares, type, by, sizes, m, call))
  list(type = settings[[1L]]$type, target = target, shares = settings[[1L]]$shares,
       margins = lapply(settings, `[[`, "margins"))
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
    x$estimates[[indicator]] <- benchmark_estimates(x$estimates[[indicator]], settings$shares,
                                                    settings$margins[[indicator]], settings$type,
                                                    call)
  }
  x$benchmark <- list(type = settings$type, target = settings$target,
                      mse = if (!is.null(x$mse)) {
                        if (mse_benchmarked) "benchmarked" else "unbenchmarked"
                      })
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
      ebp <- benchmark_estimates(walk$boot_ebp[, column], settings$shares, margins,
                                 settings$type, call)
      sum_sq[, j] <- sum_sq[, j] + (ebp - truth)^2
    }
  }
  sum_sq
}

# The classifications of the areas and their targets: a list of margins, each with the group
# index of every area (1..k) and the k targets in that order.
benchmark_margins <- function(by, target, type, shares, m, call) {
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
  Map(function(groups, target) {
    if (!is.atomic(groups) || length(groups) != m || anyNA(groups)) {
      stop_input(sprintf("`by` must give the group of each of the %d areas, without NA.", m), call)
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
    list(group = group, target = unname(as.double(target[labels])))
  }, by, targets)
}

# The benchmarked estimates: one ratio or difference adjustment per group of the one margin,
# or ratio adjustments margin after margin until every weighted sum meets its target (to a
# relative 1e-12, at most 1000 rounds).
benchmark_estimates <- function(estimates, shares, margins, type, call) {
  # Areas of share 0 take no part, whatever their estimate (an NA among them stays NA).
  weighted_sums <- function(x, margin) rowsum(ifelse(shares > 0, shares * x, 0), margin$group)[, 1L]
  adjust <- function(x, margin) {
    sums <- weighted_sums(x, margin)
    if (type == "difference") {
      return(x + ((margin$target - sums) / rowsum(shares, margin$group)[, 1L])[margin$group])
    }
    if (any(sums == 0)) {
      stop_input("The weighted sum of the estimates of a group is 0: use `type = \"difference\"`.",
                 call)
    }
    x * (margin$target / sums)[margin$group]
  }
  met <- function(x) {
    all(vapply(margins, function(margin) {
      sums <- weighted_sums(x, margin)
      all(abs(sums - margin$target) <= 1e-12 * pmax(abs(margin$target), 1))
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
# `estimates` ("EBLUPs" or "EBPs").
format_benchmark <- function(benchmark, estimates = "EBLUPs") {
  sprintf("%s benchmarked (%s)%s", estimates, benchmark$type, switch(
    if (is.null(benchmark$mse)) "none" else benchmark$mse,
    benchmarked = sprintf(paste("; the bootstrap MSEs are those of the benchmarked %s, each",
                                 "replicate benchmarked to its own true values."), estimates),
    unbenchmarked = sprintf("; the MSEs are those of the unbenchmarked %s, which ignore the adjustment.",
                            estimates),
    none = "."))
}
