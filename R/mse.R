# Parametric bootstrap MSE of the EBLUPs of a fitted model.

#' Bootstrap mean squared error of the EBLUPs
#'
#' Estimates the mean squared error of every area's EBLUP by the parametric bootstrap of
#' González-Manteiga et al. (2008): `B` samples are generated from the fitted nested-error
#' model (area effects, unit errors and the mean error of each area's non-sampled units), the
#' model is refitted on each with the same method, and the squared differences between the
#' refitted EBLUPs and the generated area means are averaged. The random numbers come from
#' R's normal generator in a fixed order, so the result is reproducible with [set.seed()] and
#' does not depend on `ncores`.
#'
#' @param fit A `tavren_fit` from [bhf_fit()].
#' @param B Number of bootstrap replicates, a whole number of at least 1 (and finite).
#' @param ncores Number of threads that refit the replicates, a whole number of at least 1;
#'   capped (with a warning of class `tavren_warning_ncores`) at the machine's cores and
#'   `OMP_THREAD_LIMIT`, so that `Inf` means all of them. The default is
#'   `getOption("tavren.ncores", 1L)`.
#' @param quiet `FALSE` (the default) shows a progress bar in interactive sessions. The
#'   replicates run in the same blocks with and without it, so the result is the same bit for
#'   bit.
#' @return `fit` with the columns `mse`, `rmse` (its square root) and `cv` (the coefficient of
#'   variation `100 * rmse / abs(eblup)`, in percent) added to its area table, and a
#'   `bootstrap` element with `B` and `used`, the number of replicates whose refit succeeded
#'   and which enter the average. A fit whose variance-ratio search did not converge gives a
#'   warning of class `tavren_warning_convergence` here too: its MSEs understate the error.
#' @references W. González-Manteiga, M. J. Lombardía, I. Molina, D. Morales and L. Santamaría
#'   (2008), Bootstrap mean squared error of a small-area EBLUP. *Journal of Statistical
#'   Computation and Simulation* 78(5), 443-462.
#' @seealso [bhf_fit()]
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' set.seed(1)
#' fit <- bhf_mse(fit, B = 100, ncores = 1)
#' as.data.frame(fit)
#' @export
bhf_mse <- function(fit, B = 200L, ncores = getOption("tavren.ncores", 1L), quiet = FALSE) {
  fit <- check_fit(fit)
  B <- check_whole_number(B, "B")
  ncores <- check_ncores(ncores)
  if (!isTRUE(quiet) && !isFALSE(quiet)) {
    stop_input(sprintf("`quiet` must be TRUE or FALSE, not %s.", format_value(quiet)), sys.call())
  }
  if (!fit$converged) {
    warning(warningCondition(convergence_message,
                             class = c("tavren_warning_convergence", "tavren_warning"), call = sys.call()))
  }
  boot <- run_bootstrap(fit, B, ncores, progress = interactive() && !quiet)
  if (boot$used < B) {
    warning(warningCondition(
      sprintf("%d of %d bootstrap replicates could not be refitted and are left out.",
              B - boot$used, B),
      class = c("tavren_warning_replicates", "tavren_warning"), call = sys.call()))
  }
  fit$areas$mse <- boot$mse[seq_len(nrow(fit$areas))]  # without the sampled areas not predicted
  fit$areas$rmse <- sqrt(fit$areas$mse)
  fit$areas$cv <- 100 * fit$areas$rmse / abs(fit$areas$eblup)
  fit$bootstrap <- list(B = B, used = boot$used)
  fit
}

# Replicates per native call: at most about 50 calls, so that a progress bar moves smoothly, in whole
# batches of the native driver for one or two threads. It depends on B alone: the per-call sums
# then add up in the same order with and without a bar, and for any ncores.
bootstrap_chunk <- function(B) {
  batch <- 64L
  as.integer(max(batch, ceiling(B / 50 / batch) * batch))
}

# Runs B replicates in native calls of `chunk` replicates each. The calls continue R's random
# stream replicate by replicate, so the draws are those of a single call, and the MSE is the
# sum of every call's squared errors over all successful replicates.
run_bootstrap <- function(fit, B, ncores, progress = FALSE, chunk = bootstrap_chunk(B)) {
  d <- fit$design
  sum_sq <- numeric(d$m)
  used <- 0L
  bar <- if (progress) utils::txtProgressBar(max = B, style = 3) else NULL
  if (!is.null(bar)) on.exit(close(bar))
  done <- 0L
  while (done < B) {
    size <- as.integer(min(chunk, B - done))
    res <- pbmse_bhf_cpp(d$X, d$area, d$m, d$Xmean, d$Npop, unname(fit$coefficients),
                         fit$sigma2_u, fit$sigma2_e, size, fit$method == "REML", ncores)
    if (res$B > 0L) {
      sum_sq <- sum_sq + drop(res$mse) * res$B
      used <- used + res$B
    }
    done <- done + size
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
  }
  list(mse = if (used > 0L) sum_sq / used else rep(NA_real_, d$m), used = used)
}
