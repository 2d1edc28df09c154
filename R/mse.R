# Mean squared error of the EBLUPs of a fitted model: the parametric bootstrap, drawn unit by
# unit or from the sufficient statistics, and the analytic second-order approximation.

#' Mean squared error of the EBLUPs
#'
#' Estimates the mean squared error (MSE) of every area's EBLUP of its population mean, by the
#' parametric bootstrap (the default) or by the analytic second-order approximation.
#'
#' The **bootstrap** is that of González-Manteiga et al. (2008): `B` samples are generated from
#' the fitted nested-error model (area effects, unit errors and the mean error of each area's
#' non-sampled units), the model is refitted on each with the same method, and the squared
#' differences between the refitted EBLUPs and the generated area means are averaged. With
#' `draws = "units"` every replicate draws all n unit errors. With `draws = "summaries"` it draws
#' instead the statistics that the refit reads, which have the same joint distribution: the area
#' means of the errors, their within-area cross-product with the covariates and their
#' within-area sum of squares (a chi-squared draw). A replicate then costs the same whatever the
#' sample size, and the unit-level covariates are read only once. The two give different random
#' streams, hence different but equally valid estimates. For a one-fold fit by REML or ML with a
#' common unit variance, the random numbers come from R's generator in a fixed order, so the
#' result is reproducible with [set.seed()] and does not depend on `ncores`. Every other
#' bootstrap of this page (two-fold, error scales, a variance function, method III) runs on
#' tavren's replicate engine: each replicate draws the same quantities in the same order from
#' its own counter-based random stream, seeded once from R's generator, so that the result under
#' one [set.seed()] is the same to the bit for any `ncores` and, with `use_future = TRUE`, any
#' [future::plan()].
#'
#' For a fit with regions ([bhf_fit()]'s `region`), every replicate also draws one region
#' effect \eqn{v^*_r \sim N(0, \hat\sigma^2_v)} per region before its area effects, and refits
#' the two-fold model, with either `draws`; the analytic MSE is not available for it.
#'
#' The **analytic** MSE is the second-order approximation \eqn{g_1 + g_2 + 2 g_3} of Prasad and
#' Rao (1990) for the EBLUP of the finite-population mean (Rao and Molina, 2015, Section 7.2):
#' \eqn{g_1} the MSE of the BLUP, \eqn{g_2} what estimating \eqn{\beta} adds and \eqn{g_3} what
#' estimating the variance components adds, all scaled by the squared share \eqn{(1 - n_i/N_i)^2}
#' of the non-sampled units, plus the variance of those units' mean error. For an ML fit it
#' subtracts the first-order bias of \eqn{g_1} at the ML estimates (Datta and Lahiri, 2000). When
#' the area variance is estimated as 0 it is still defined: \eqn{g_1} vanishes and the MSE rests
#' on \eqn{g_2} and \eqn{g_3}, which may understate it; a warning says so.
#'
#' A fit by Henderson's method III (`bhf_fit(method = "H3")`) has the bootstrap only, with either
#' `draws`: the same draws as above, every replicate refitted by method III (with `pseudo = TRUE`,
#' by its survey-weighted equations, in the pseudo-EBLUP bootstrap below). The analytic MSE is an
#' input error for it: its \eqn{g_3} term needs the covariance of the moment estimators, which
#' is not that of the likelihood estimators.
#'
#' For **pseudo-EBLUPs** (`bhf_fit(pseudo = TRUE)`), the bootstrap draws each replicate from the
#' nested-error model with the fitted \eqn{\beta_w}, \eqn{\sigma^2_u} and \eqn{\sigma^2_e},
#' refits the variance components without weights and recomputes the pseudo-EBLUPs with the same
#' weights; its errors are around the model means \eqn{\bar X_i'\beta_w + u^*_i} (there is no
#' finite-population correction). It draws all units; with error scales `k`, each unit error
#' with standard deviation \eqn{\sigma_e k_{ij}}, and the refit is the heteroscedastic one
#' (`draws` does not apply). With regions, each replicate first draws the region effects
#' \eqn{v^*_r \sim N(0, \hat\sigma^2_v)}, refits the two-fold model without weights and scores
#' the two-fold pseudo-EBLUPs around \eqn{\bar X_i'\beta_w + v^*_r + u^*_i}. Its replicates run on tavren's replicate engine: each draws from
#' its own counter-based random stream, seeded once from R's generator, so that the result under
#' one [set.seed()] is the same to the bit for any `ncores` and, with `use_future = TRUE`, any
#' [future::plan()]. The analytic MSE is the approximation
#' \eqn{g_{1iw} + g_{2iw} + 2 g_{3iw}} of You and Rao (2002, Section 3; Rao and Molina 2015,
#' Section 7.6.2): \eqn{g_{1iw} = (1 - \gamma_{iw}) \sigma^2_u}, \eqn{g_{2iw}} the variance of
#' \eqn{(\bar X_i - \gamma_{iw} \bar x_{iw})'\beta_w}, and \eqn{g_{3iw}} that of the
#' estimated variance components, as above with \eqn{\delta_i} in place of \eqn{1/n_i}. It needs
#' a REML fit. With equal weights both reduce to those of the EBLUP without `pop_sizes`.
#'
#' @param fit A `tavren_fit` from [bhf_fit()].
#' @param B Number of bootstrap replicates, a whole number of at least 1 (and finite).
#' @param ncores Number of threads that refit the replicates, a whole number of at least 1;
#'   capped (with a warning of class `tavren_warning_ncores`) at the machine's cores and
#'   `OMP_THREAD_LIMIT`, so that `Inf` means all of them. The default is
#'   `getOption("tavren.ncores", 1L)`.
#' @param use_future `TRUE` to split the replicates of a bootstrap on the replicate engine
#'   (every one but that of a one-fold fit by REML or ML with a common unit variance) in
#'   contiguous ranges across the workers of the current [future::plan()] (needs the package
#'   future), each running `ncores` threads, without a progress bar; `FALSE` (the default) runs
#'   them in this R session. The result is the same either way. The bootstrap of a one-fold fit
#'   by REML or ML with a common unit variance draws from R's generator on this session's thread
#'   and refuses `TRUE`.
#' @param quiet `FALSE` (the default) shows a progress bar in interactive sessions. The
#'   replicates run in the same blocks with and without it, so the result is the same bit for
#'   bit.
#' @param method `"bootstrap"` (the default) or `"analytic"`.
#' @param draws What a bootstrap replicate draws: `"units"` (the default) or `"summaries"`.
#'   Ignored by the analytic MSE, as are `B`, `ncores` and `quiet`. A fit with error scales `k`
#'   has the unit-level bootstrap only: it draws each unit error with standard deviation
#'   \eqn{\sigma_e k_{ij}}, and the mean error of an area's units outside the sample with the
#'   sample's mean \eqn{k^2} in that area (the whole sample's in areas without sample units).
#'   So does a fit of `heteroscedasticity`; with `variance_function = "exp"`, every replicate
#'   re-estimates \eqn{\delta} before refitting at its scales, so that the MSE includes the
#'   uncertainty of \eqn{\hat\delta} (at several times the cost of a replicate at known
#'   scales: a fit per step of the search over \eqn{\delta}).
#' @return `fit` with the columns `mse`, `rmse` (its square root) and `cv` (the coefficient of
#'   variation `100 * rmse / abs(eblup)`, in percent) added to its area table, and
#'   `mse_method`, `"bootstrap"` or `"analytic"`. A bootstrap adds a `bootstrap` element with
#'   `B`, `used` (the number of replicates whose refit succeeded and which enter the average)
#'   and `draws`; an analytic MSE removes it. A fit whose variance-ratio search did not
#'   converge gives a warning of class `tavren_warning_convergence` here too: its MSEs
#'   understate the error.
#' @references W. González-Manteiga, M. J. Lombardía, I. Molina, D. Morales and L. Santamaría
#'   (2008), Bootstrap mean squared error of a small-area EBLUP. *Journal of Statistical
#'   Computation and Simulation* 78(5), 443-462.
#'
#'   M. You and J. N. K. Rao (2002), A pseudo-empirical best linear unbiased prediction approach
#'   to small area estimation using survey weights. *Canadian Journal of Statistics* 30(3),
#'   431-439.
#'
#'   N. G. N. Prasad and J. N. K. Rao (1990), The estimation of the mean squared error of
#'   small-area estimators. *Journal of the American Statistical Association* 85(409), 163-171.
#'
#'   G. S. Datta and P. Lahiri (2000), A unified measure of uncertainty of estimated best linear
#'   unbiased predictors in small area estimation problems. *Statistica Sinica* 10, 613-627.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#' @seealso [bhf_fit()]
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' set.seed(1)
#' boot <- bhf_mse(fit, B = 100, ncores = 1)
#' as.data.frame(boot)
#' fast <- bhf_mse(fit, B = 100, ncores = 1, draws = "summaries")
#' analytic <- bhf_mse(fit, method = "analytic")
#' cbind(boot$areas$mse, fast$areas$mse, analytic$areas$mse)
#' @export
bhf_mse <- function(fit, B = 200L, ncores = getOption("tavren.ncores", 1L), quiet = FALSE,
                    method = c("bootstrap", "analytic"), draws = c("units", "summaries"),
                    use_future = FALSE) {
  call <- sys.call()
  fit <- check_fit(fit)
  method <- check_choice(method, c("bootstrap", "analytic"), "method")
  draws <- check_choice(draws, c("units", "summaries"), "draws")
  check_scaled_mse(fit, method, draws, call)
  B <- check_whole_number(B, "B")
  ncores <- check_ncores(ncores)
  check_use_future(use_future)
  if (use_future && plain_bootstrap(fit)) {
    stop_input(paste("`use_future = TRUE` does not apply to the bootstrap of a one-fold fit by",
                     "REML or ML with a common unit variance: it draws from R's generator in",
                     "this session; use FALSE."),
               call)
  }
  if (!isTRUE(quiet) && !isFALSE(quiet)) {
    stop_input(sprintf("`quiet` must be TRUE or FALSE, not %s.", format_value(quiet)), call)
  }
  if (!fit$converged) {
    message <- if (is.null(fit$regions)) convergence_message() else twofold_convergence_message(fit)
    warning(warningCondition(message, class = c("tavren_warning_convergence", "tavren_warning"),
                             call = call))
  }
  if (!is.null(fit$regions)) check_twofold_mse(method, call)
  if (method == "analytic" && fit$method == "H3") {
    stop_input(paste("`method = \"analytic\"` is not available for a fit by Henderson's method III:",
                     "the second-order term g3 needs the covariance of its moment estimators; use",
                     "`method = \"bootstrap\"`, which refits every replicate by method III."), call)
  }
  if (method == "analytic" || draws == "summaries") fit$design$summaries <- design_summaries(fit)

  if (method == "analytic") {
    if (fit$sigma2_u == 0) {
      warning(warningCondition(
        paste("The area-effect variance is estimated as 0: the analytic MSE has no g1 term and",
              "may understate the MSE; compare it with the bootstrap."),
        class = c("tavren_warning_boundary", "tavren_warning"), call = call))
    }
    mse <- if (is.null(fit$pseudo)) {
      analytic_mse_terms(fit, fit$design$summaries)$mse
    } else {
      if (fit$method != "REML") {
        stop_input(paste("`method = \"analytic\"` needs a REML fit for pseudo-EBLUPs; refit with",
                         "`method = \"REML\"` or use the bootstrap."), call)
      }
      pseudo_analytic_mse(fit)
    }
    fit$bootstrap <- NULL
  } else {
    progress <- interactive() && !quiet
    boot <- if (plain_bootstrap(fit)) {
      run_bootstrap(fit, B, ncores, progress = progress, draws = draws)
    } else {
      # The pseudo-EBLUPs' bootstrap draws unit by unit, whatever `draws` says.
      engine_bootstrap_mse(fit, B, ncores, use_future, progress = progress && !use_future,
                           draws = if (is.null(fit$pseudo)) draws else "units")
    }
    warn_left_out_replicates(B, boot$used, call)
    mse <- boot$mse
    fit$bootstrap <- list(B = B, used = boot$used, draws = draws)
  }
  fit$areas$mse <- mse[seq_len(nrow(fit$areas))]  # without the sampled areas not predicted
  fit$areas$rmse <- sqrt(fit$areas$mse)
  fit$areas$cv <- 100 * fit$areas$rmse / abs(fit$areas$eblup)
  fit$mse_method <- method
  fit
}

# Xc'Xc, the covariate means by area (shifted as in the native design, whose maps to_user and
# from_user come along) and the unit counts: one pass over the units, kept in the fit so that
# later MSE computations need not repeat it.
design_summaries <- function(fit) {
  if (!is.null(fit$design$summaries)) return(fit$design$summaries)
  d <- fit$design
  s <- bhf_design_summaries_cpp(d$X, d$area, d$m)
  s$counts <- drop(s$counts)
  s
}

# Whether the fit's bootstrap is the plain one, which draws from R's generator: the one-fold
# model with a common unit variance (no scales, no variance function) fitted by REML or ML. Every
# other bootstrap runs on the replicate engine (R/replicate.R).
plain_bootstrap <- function(fit) {
  d <- fit$design
  is.null(fit$pseudo) && is.null(d$area_region) && is.null(fit$sample$scales) &&
    is.null(d$Z) && fit$method %in% c("REML", "ML")
}

# The bootstrap of a fit that is not plain, on the replicate engine through run_replicates():
# two-fold, with error scales or a variance function (re-estimated in every replicate), or by
# Henderson's method III, drawn unit by unit or from the summaries; or of pseudo-EBLUPs
# (src/pseudo.h, bootstrap_pseudo_mse()): replicate b draws area effects u*_i ~ N(0, sigma2_u)
# (with regions, first the region effects v*_r ~ N(0, sigma2_v)) and unit errors
# e*_ij ~ N(0, sigma2_e k_ij^2) from its own stream, refits the variance components without
# weights (method III weighted), recomputes the pseudo-EBLUPs with the same weights and scores
# them around Xmean_i'beta_w (+ v*_r) + u*_i. Replicates whose refit fails are left out.
engine_bootstrap_mse <- function(fit, B, ncores, use_future = FALSE, progress = FALSE,
                                 draws = "units") {
  d <- fit$design
  model <- fitted_unit_model(fit)
  if (draws == "summaries") model$summaries <- d$summaries
  if (!is.null(model$scales)) model$rest_scale2 <- rest_scale2(model$scales, d$area, d$m)
  model$variance_Z <- d$Z
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_v = fit$sigma2_v, sigma2_e = fit$sigma2_e)
  totals <- run_replicates(engine_bootstrap_range(model, params, ncores), B, use_future,
                           progress = progress)
  list(mse = if (totals$used > 0L) totals$sums / totals$used else rep(NA_real_, d$m),
       used = totals$used)
}

# The function of run_replicates() that runs a range of engine_bootstrap_mse(); made here, so
# that what it carries to the future workers is its arguments alone.
engine_bootstrap_range <- function(model, params, ncores) {
  function(seed, first, count) {
    model_bootstrap_replicates_cpp(model, params, seed, first, count, ncores)
  }
}

# Replicates per native call: at most about 50 calls, so that a progress bar moves smoothly, in whole
# batches of the native driver for one or two threads. It depends on B alone: the per-call sums
# then add up in the same order with and without a bar, and for any ncores.
bootstrap_chunk <- function(B) {
  batch <- 64L
  as.integer(max(batch, ceiling(B / 50 / batch) * batch))
}

# The plain bootstrap (plain_bootstrap()): runs B replicates in native calls of `chunk` replicates
# each. The calls continue R's random
# stream replicate by replicate, so the draws are those of a single call, and the MSE is the
# sum of every call's squared errors over all successful replicates.
run_bootstrap <- function(fit, B, ncores, progress = FALSE, draws = "units",
                          chunk = bootstrap_chunk(B)) {
  d <- fit$design
  model <- fitted_unit_model(fit)
  if (draws == "summaries") model$summaries <- d$summaries
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_e = fit$sigma2_e)
  replicate <- function(size) model_bootstrap_cpp(model, params, size, ncores)
  sum_sq <- numeric(d$m)
  used <- 0L
  bar <- if (progress) utils::txtProgressBar(max = B, style = 3) else NULL
  if (!is.null(bar)) on.exit(close(bar))
  done <- 0L
  while (done < B) {
    size <- as.integer(min(chunk, B - done))
    res <- replicate(size)
    if (res$B > 0L) {
      sum_sq <- sum_sq + drop(res$mse) * res$B
      used <- used + res$B
    }
    done <- done + size
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
  }
  list(mse = if (used > 0L) sum_sq / used else rep(NA_real_, d$m), used = used)
}

# The terms of the second-order MSE of the EBLUP of every area's finite-population mean, from
# the fit and its design summaries `s`, in O(m p^2). With alpha_i = sigma2_e + n_i sigma2_u,
# gamma_i = n_i sigma2_u / alpha_i (0 without sample), f_i = n_i / N_i and (X'V^-1 X)^-1 the
# fit's vcov, the EBLUP's error is (1 - f_i) times that of the EBLUP of the non-sampled units'
# mean x_ri'beta + u_i, less their mean error (Rao and Molina, 2015, Section 7.2):
#   g1 = (1 - f)^2 (1 - gamma) sigma2_u,                        the BLUP's error;
#   g2 = d' (X'V^-1 X)^-1 d, d = Xmean - f xbar - (1 - f) gamma xbar,  beta estimated;
#   g3 = (1 - f)^2 n / alpha^3 (sigma2_u^2 V_ee - 2 sigma2_u sigma2_e V_ue + sigma2_e^2 V_uu),
#        the variance components estimated (Prasad and Rao, 1990), V = I^-1 their covariance;
#   out = (1 - f)^2 sigma2_e / (N - n),                        the non-sampled units' mean error.
# mse = g1 + g2 + 2 g3 + out for REML. ML subtracts b'grad(g1 + out), b its estimates' bias
# -I^-1 t / 2, t_j = tr((X'V^-1 X)^-1 X'V^-1 V_j V^-1 X) (Datta and Lahiri, 2000).
analytic_mse_terms <- function(fit, s) {
  su <- fit$sigma2_u
  se <- fit$sigma2_e
  n <- s$counts
  N <- fit$design$Npop
  sampled <- n > 0
  finite <- is.finite(N)
  alpha <- se + n * su
  gamma <- shrinkage_factors(su, se, n)
  f <- ifelse(finite, n / N, 0)
  rest2 <- (1 - f)^2
  vcov <- unname(fit$vcov)
  info <- variance_information(n[sampled], alpha[sampled], se)
  V <- solve(info)

  xbar <- s$area_means %*% s$from_user     # zero rows stay zero
  d <- fit$design$Xmean - (f + (1 - f) * gamma) * xbar
  g1 <- rest2 * (1 - gamma) * su
  g2 <- rowSums((d %*% vcov) * d)
  g3 <- rest2 * n / alpha^3 * (su^2 * V[2, 2] - 2 * su * se * V[1, 2] + se^2 * V[1, 1])
  out <- ifelse(finite, (N - n) * se / N^2, 0)
  mse <- g1 + g2 + 2 * g3 + out
  if (fit$method == "ML") {
    # grad(g1) = (1 - f)^2 ((1 - gamma)^2, gamma^2 / n); grad(out) = (0, out / sigma2_e).
    xvx <- rowSums((xbar %*% vcov) * xbar)[sampled]
    t_u <- sum(n[sampled]^2 / alpha[sampled]^2 * xvx)
    t_e <- sum(vcov * s$XtX) / se^2 + sum(n[sampled] / alpha[sampled]^2 * xvx)
    bias <- -0.5 * drop(V %*% c(t_u, t_e))
    grad_u <- rest2 * (1 - gamma)^2
    grad_e <- ifelse(sampled, rest2 * gamma^2 / pmax(n, 1), 0) + out / se
    mse <- mse - (bias[1] * grad_u + bias[2] * grad_e)
  }
  data.frame(g1 = g1, g2 = g2, g3 = g3, out = out, mse = mse)
}

# Fisher information of (sigma2_u, sigma2_e) from the sampled areas' unit counts n and
# alpha = sigma2_e + n sigma2_u (Rao and Molina, 2015, Section 7.2): ML's, which REML's equals
# to the order that g3 needs.
variance_information <- function(n, alpha, sigma2_e) {
  uu <- sum(n^2 / alpha^2)
  ue <- sum(n / alpha^2)
  ee <- sum((n - 1) / sigma2_e^2 + 1 / alpha^2)
  0.5 * matrix(c(uu, ue, ue, ee), 2, 2)
}
