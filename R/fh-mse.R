# Mean squared error of the Fay-Herriot EBLUPs: the analytic second-order approximations and the
# parametric bootstrap.

#' Mean squared error of the Fay-Herriot EBLUPs
#'
#' Estimates the MSE of every area's EBLUP from a [fh_fit()], analytically (the default) or by
#' the parametric bootstrap.
#'
#' The **analytic** MSE of an area in the sample is the second-order approximation
#' \eqn{g_{1i} + g_{2i} + 2g_{3i} - b_i^2\,\mathrm{bias}(\hat\sigma^2_v)} with \eqn{b_i = 1 -
#' \gamma_i = \psi_i / (\hat\sigma^2_v + \psi_i)}, \eqn{g_{1i} = \gamma_i\psi_i}, \eqn{g_{2i} =
#' b_i^2 x_i'(X'V^{-1}X)^{-1}x_i} and \eqn{g_{3i} = b_i^2 \bar V(\hat\sigma^2_v) /
#' (\hat\sigma^2_v + \psi_i)}, where \eqn{\bar V} is the asymptotic variance of the estimator
#' of \eqn{\sigma^2_v} and the bias term its first-order bias, the sums over the \eqn{m} areas
#' in the sample:
#' * REML, Prasad and Rao (1990): \eqn{\bar V = 2 / \sum(\sigma^2_v + \psi_j)^{-2}}, no bias
#'   term (Rao and Molina, 2015, Section 6.2.1);
#' * ML, Datta and Lahiri (2000): the same \eqn{\bar V} and the bias \eqn{-\mathrm{tr}[(X'V^{-1}
#'   X)^{-1} X'V^{-2}X] / \sum(\sigma^2_v + \psi_j)^{-2}} (Rao and Molina, 2015, Section 6.2.1);
#' * the Fay-Herriot moment method, Datta, Rao and Smith (2005): \eqn{\bar V = 2m /
#'   [\sum(\sigma^2_v + \psi_j)^{-1}]^2} and the bias \eqn{2[m\sum(\sigma^2_v + \psi_j)^{-2} -
#'   (\sum(\sigma^2_v + \psi_j)^{-1})^2] / [\sum(\sigma^2_v + \psi_j)^{-1}]^3} (their Sections 2
#'   and 3).
#'
#' An area out of the sample has the synthetic estimate \eqn{x_i'\hat\beta}, whose MSE
#' \eqn{\sigma^2_v + x_i'(X'V^{-1}X)^{-1}x_i} is estimated by \eqn{\hat\sigma^2_v -
#' \mathrm{bias}(\hat\sigma^2_v) + x_i'(X'\hat V^{-1}X)^{-1}x_i}, the limit of the in-sample
#' estimator as \eqn{\psi_i \to \infty} (\eqn{b_i = 1}, \eqn{g_{3i} = 0}): without the
#' bias term, the ML estimate would fall short by the bias of \eqn{\hat\sigma^2_v}
#' (`bench/fh-mse.R`).
#'
#' The MSE is the mean squared distance of the EBLUP from the best predictor, \eqn{g_{2i} +
#' g_{3i}} to second order, plus \eqn{g_{1i} \ge 0} (Kackar and Harville, 1984; Prasad and Rao,
#' 1990). The second-order estimate can nonetheless fall below \eqn{g_{2i} + g_{3i}}, and below
#' 0, where \eqn{\hat\sigma^2_v} is near 0 and the areas are few, since the bias correction
#' rests on an expansion in \eqn{\hat\sigma^2_v - \sigma^2_v} that does not hold at the
#' boundary. This happens under the moment method, whose bias term is subtracted: with
#' sampling variances from 0.1 to 10 and \eqn{\sigma^2_v = 0.1}, some area's estimate was
#' negative in half the simulated samples of 12 areas and in a third of those of 30
#' (`bench/fh-mse.R`). There the estimate is raised to \eqn{g_{2i} + g_{3i}} (\eqn{g_{2i}} out
#' of the sample), a conservative value (in those simulations 15 to 18% above the empirical MSE
#' of the areas with the larger sampling variances), and a warning of class
#' `tavren_warning_mse` names the areas; under REML and ML the estimate never falls below it.
#' The analytic MSE is on the model scale and is not available for transformed models, except
#' the log with `back_transformation = "slud_maiti"` or `"corrected"`.
#'
#' For these the analytic MSE is on the original scale, derived after Slud and Maiti (2006) by
#' second-order expansion in \eqn{\hat\beta} and \eqn{\hat\sigma^2_v}; it is the same, to
#' that order, for the empirical best predictor (`"corrected"`) and its bias-corrected version
#' (`"slud_maiti"`). As the best predictor is the conditional mean of \eqn{e^{\theta_i}}, the
#' MSE is the mean conditional variance \eqn{M_{1i} = e^{2x_i'\beta + 2\sigma^2_v}(1 -
#' e^{-g_{1i}})}, \eqn{g_{1i} = \gamma_i\psi_i}, plus the mean squared distance of the
#' predictor from the best predictor, \eqn{M_{2i} = e^{2x_i'\beta + 2\sigma^2_v - g_{1i}}
#' [b_i^2 x_i'(X'V^{-1}X)^{-1}x_i + \bar V(b_i u_i + (2u_i\sigma^2_v + b_i^2/2)^2)]},
#' \eqn{u_i = b_i / (\sigma^2_v + \psi_i)}, with the variance \eqn{\bar V} and bias of the
#' estimator of \eqn{\sigma^2_v} above. The estimate evaluates both at
#' \eqn{(\hat\beta, \hat\sigma^2_v)} and removes the bias of order \eqn{1/m} of
#' \eqn{M_{1i}}'s plug-in (its derivatives times the bias and variances of the estimators, as
#' Prasad and Rao, 1990, do for \eqn{g_{1i}}). Out of the sample \eqn{g_{1i} =
#' \hat\sigma^2_v}, \eqn{b_i = 1} and \eqn{u_i = 0}: the MSE of the (bias-corrected)
#' synthetic value \eqn{\exp(x_i'\hat\beta + \hat\sigma^2_v / 2)}. The expansion needs the
#' error of \eqn{\hat\sigma^2_v} to be small against 1 on the log scale: in simulations with
#' \eqn{\sigma^2_v = 0.25} and 30 areas the mean estimate was between 8% short of the
#' empirical MSE and on target, depending on the design, and within a few percent from 50 areas
#' (`bench/fh-log.R`); with fewer areas or larger variances, prefer the bootstrap. As on the
#' model scale, the estimate is bounded below by the estimate of \eqn{M_{2i}}, the mean squared
#' distance from the best predictor, with a warning of class `tavren_warning_mse` naming the
#' areas where it was raised to it. In simulations with 30 areas and \eqn{\sigma^2_v} a tenth
#' of the mean sampling variance that happened out of the sample in some 40% of samples, under
#' the moment method and REML alike, and the mean estimate, bounded or not, exceeded the
#' empirical MSE by some 30%, in the sample too (`bench/fh-mse.R`): with \eqn{\sigma^2_v}
#' that small against the sampling variances, prefer the bootstrap.
#'
#' For the spatial model (`proximity` in [fh_fit()]) the analytic MSE of every area is that of
#' Singh, Shukla and Kundu (2005), \eqn{g_{1i} + g_{2i} + 2g_{3i}} with \eqn{g_{3i}} from the
#' REML information of \eqn{(\sigma^2_v, \rho)}; it is computed with sparse solves on blocks
#' of unit vectors, in O(m) memory per block column and time that grows as m². At
#' \eqn{\hat\sigma^2_v = 0} it is \eqn{x_i'(X'V^{-1}X)^{-1}x_i} alone.
#'
#' The **bootstrap** is that of González-Manteiga et al. (2008) for the Fay-Herriot model: each
#' of the `B` replicates draws area effects \eqn{v_i^* \sim N(0, \hat\sigma^2_v)} for all
#' areas and sampling errors \eqn{e_i^* \sim N(0, \psi_i)} for those in the sample, sets
#' \eqn{\theta_i^* = x_i'\hat\beta + v_i^*} and \eqn{\hat\theta_i^* = \theta_i^* + e_i^*},
#' refits the model with the same method and averages the squared differences between the
#' refitted (back-transformed) EBLUPs and the (back-transformed) \eqn{\theta_i^*}. It thus gives
#' the MSE on the scale of the direct estimates under any transformation. The random numbers
#' are drawn from R's generator on the calling process, replicate after replicate, before the
#' refits run on `ncores` forked processes ([parallel::mclapply()]; one on Windows); the squared
#' errors are summed in replicate order. The result is therefore reproducible with [set.seed()]
#' and the same for any `ncores`.
#'
#' @param fit A `tavren_fh` from [fh_fit()].
#' @param method `"analytic"` (the default) or `"bootstrap"`.
#' @param B Number of bootstrap replicates, a whole number of at least 1; ignored, as is
#'   `ncores`, by the analytic MSE.
#' @param ncores Number of processes that refit the replicates, a whole number of at least 1,
#'   capped (with a warning) at the machine's cores; `getOption("tavren.ncores", 1L)` by
#'   default.
#' @return `fit` with the columns `mse`, `rmse` and `cv` (`100 * rmse / abs(eblup)`, in
#'   percent) added to its area table and `mse_method`; a bootstrap adds `bootstrap`, with `B`
#'   and `used` (the replicates whose refit succeeded).
#' @references R. N. Kackar and D. A. Harville (1984), Approximations for standard errors of
#'   estimators of fixed and random effects in mixed linear models. *Journal of the American
#'   Statistical Association* 79(388), 853-862.
#'
#'   N. G. N. Prasad and J. N. K. Rao (1990), The estimation of the mean squared
#'   error of small-area estimators. *Journal of the American Statistical Association* 85(409),
#'   163-171.
#'
#'   G. S. Datta and P. Lahiri (2000), A unified measure of uncertainty of estimated best linear
#'   unbiased predictors in small area estimation problems. *Statistica Sinica* 10, 613-627.
#'
#'   G. S. Datta, J. N. K. Rao and D. D. Smith (2005), On measuring the variability of small
#'   area estimators under a basic area level model. *Biometrika* 92(1), 183-196.
#'
#'   W. González-Manteiga, M. J. Lombardía, I. Molina, D. Morales and L. Santamaría (2008),
#'   Analytic and bootstrap approximations of prediction errors under a multivariate
#'   Fay-Herriot model. *Computational Statistics and Data Analysis* 52(12), 5242-5252.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#'
#'   B. B. Singh, G. K. Shukla and D. Kundu (2005), Spatio-temporal models in small area
#'   estimation. *Survey Methodology* 31(2), 183-195.
#'
#'   E. V. Slud and T. Maiti (2006), Mean-squared error estimation in transformed Fay-Herriot
#'   models. *Journal of the Royal Statistical Society B* 68(2), 239-257.
#' @examples
#' set.seed(1)
#' areas <- data.frame(x = runif(40, 0, 10), vardir = runif(40, 0.5, 2))
#' areas$y <- 5 + 0.8 * areas$x + rnorm(40) + rnorm(40, sd = sqrt(areas$vardir))
#' fit <- fh_fit(y ~ x, data = areas, vardir = "vardir")
#' analytic <- fh_mse(fit)
#' boot <- fh_mse(fit, method = "bootstrap", B = 200)
#' summary(cbind(analytic = analytic$areas$mse, bootstrap = boot$areas$mse))
#' # On the log scale, the Slud-Maiti back-transformation has an analytic MSE of its own.
#' areas$w <- exp(areas$y / 5)
#' log_fit <- fh_fit(w ~ x, data = areas, vardir = areas$vardir / 25 * areas$w^2,
#'                   transformation = "log", back_transformation = "slud_maiti")
#' head(as.data.frame(fh_mse(log_fit)))
#' @export
fh_mse <- function(fit, method = c("analytic", "bootstrap"), B = 200L,
                   ncores = getOption("tavren.ncores", 1L)) {
  call <- sys.call()
  if (!inherits(fit, "tavren_fh")) {
    stop_input(sprintf("`fit` must be a fit from fh_fit(), not %s.", describe_type(fit)), call)
  }
  method <- check_choice(method, c("analytic", "bootstrap"), "method")
  # The second-order MSE of the log's best predictor, bias-corrected or not (fh-slud-maiti.R).
  slud_maiti <- fit$back_transformation %in% c("slud_maiti", "corrected") &&
    fit$transformation == "log"
  if (method == "analytic" && fit$transformation != "none" && !slud_maiti) {
    hint <- if (fit$transformation == "log") {
      paste(', or refit it with `back_transformation = "slud_maiti"` or `"corrected"`, which',
            "have an analytic MSE")
    } else ""
    stop_input(sprintf(paste("`method` = \"analytic\" gives the MSE on the model scale only; use",
                             "`method = \"bootstrap\"` for the MSE of the back-transformed",
                             "EBLUPs of this %s-transformed fit%s."), fit$transformation,
                       hint), call)
  }
  if (method == "analytic") {
    terms <- if (slud_maiti) {
      slud_maiti_mse(fit)
    } else if (is.null(fit$model$W)) {
      fh_analytic_terms(fit)
    } else {
      data.frame(mse = spatial_mse(fit), truncated = FALSE)
    }
    warn_truncated_mse(terms$truncated, fit$areas$area, call)
    mse <- terms$mse
    fit$bootstrap <- NULL
  } else {
    B <- check_whole_number(B, "B")
    boot <- fh_bootstrap(fit, B, check_ncores(ncores))
    warn_left_out_replicates(B, boot$used, call)
    mse <- boot$mse
    fit$bootstrap <- list(B = B, used = boot$used)
  }
  mse[fit$model$exact] <- 0  # areas known exactly keep their direct estimates
  fit$areas$mse <- mse
  fit$areas$rmse <- sqrt(mse)
  fit$areas$cv <- 100 * fit$areas$rmse / abs(fit$areas$eblup)
  fit$mse_method <- method
  fit
}

# The terms of the analytic MSE on the model scale of every area (see fh_mse()): g1, g2, g3,
# the bias term, the MSE and whether it was raised to its floor g2 + g3. Out of the sample the
# area's estimate is the synthetic x'beta_hat, whose MSE sigma2_v + x'(X'V^-1X)^-1 x is estimated
# by sigma2_v_hat - bias(sigma2_v_hat) + x'(X'V_hat^-1X)^-1 x: the limit of the in-sample terms as
# psi_i -> Inf (b_i = 1, g1 = sigma2_v, g3 = 0), the bias term included.
fh_analytic_terms <- function(fit) {
  m <- fit$model
  A <- fit$sigma2_v
  out <- !m$in_sample
  b <- 1 - m$gamma  # gamma = 0 out of the sample
  estimator <- variance_estimator_terms(fit)
  g1 <- m$gamma * m$psi
  g1[out] <- A
  g2 <- b^2 * estimator$xvx
  g3 <- b^2 * estimator$variance / (A + m$psi)
  g3[out] <- 0
  bias <- -b^2 * estimator$bias
  bounded_mse(data.frame(g1 = g1, g2 = g2, g3 = g3, bias = bias),
              second_order = g1 + g2 + 2 * g3 + bias, floor = g2 + g3)
}

# The second-order MSE estimates bounded below by `floor`, the estimated mean squared distance
# of the predictor from the best predictor (the predictor with beta and sigma2_v known). The MSE
# is that distance plus the mean conditional variance of the area's value given the data
# (g1 >= 0), so to second order it is never below the floor (Kackar and Harville, 1984, with
# Prasad and Rao, 1990, for the distance g2 + g3). A second-order estimate can fall below it,
# and below 0, where sigma2_v_hat is near 0 and the areas are few: the expansion in sigma2_v_hat
# - sigma2_v on which its bias correction rests does not hold at the boundary. Adds
# `second_order`, `mse` and `truncated` to `terms`.
bounded_mse <- function(terms, second_order, floor) {
  terms$second_order <- second_order
  terms$mse <- pmax(second_order, floor)
  terms$truncated <- second_order < floor
  terms
}

# The classed warning that names the areas whose analytic MSE was raised to its floor.
warn_truncated_mse <- function(truncated, labels, call) {
  if (!any(truncated)) return(invisible())
  warning(warningCondition(
    sprintf(paste("The second-order MSE estimate is below the estimated error of the fitted beta",
                  "and sigma2_v alone for %s and is raised to it, a conservative",
                  "value; this happens where sigma2_v is estimated near 0 from few areas.",
                  "Compare with `method = \"bootstrap\"` for these areas."),
            format_labels(labels[truncated])),
    class = c("tavren_warning_mse", "tavren_warning"), call = call))
}

# The estimator of sigma2_v to second order, for the method of the fit (see fh_mse()): its
# asymptotic variance, its first-order bias, and x_i'(X'V^-1X)^-1 x_i of every area.
variance_estimator_terms <- function(fit) {
  m <- fit$model
  in_sample <- m$in_sample
  w <- 1 / (fit$sigma2_v + m$psi[in_sample])
  s1 <- sum(w)
  s2 <- sum(w^2)
  n_in <- length(w)
  bias <- switch(fit$method,
    REML = 0,
    ML = {
      X_in <- m$X[in_sample, , drop = FALSE]
      -sum(fit$vcov * crossprod(X_in * w)) / s2
    },
    FH = 2 * (n_in * s2 - s1^2) / s1^3)
  list(variance = if (fit$method == "FH") 2 * n_in / s1^2 else 2 / s2, bias = bias,
       xvx = rowSums((m$X %*% fit$vcov) * m$X))
}

# The parametric bootstrap: the draws of each block of replicates from R's generator, in
# replicate order (all area effects, then the sampling errors of the areas in the sample), then
# the refits in parallel, their squared errors summed in replicate order. `adjust`, if given,
# maps each replicate's estimates and true values to the estimates whose errors count.
fh_bootstrap <- function(fit, B, ncores, adjust = NULL) {
  model <- fit$model
  M <- length(model$y)
  n_in <- sum(model$in_sample)
  synthetic <- model$synthetic
  sd_e <- sqrt(model$psi[model$in_sample])
  block <- max(1L, min(B, floor(bootstrap_block_values / (M + n_in))))
  sum_sq <- numeric(M)
  used <- 0L
  done <- 0L
  while (done < B) {
    size <- min(block, B - done)
    z <- matrix(stats::rnorm(size * (M + n_in)), M + n_in, size)
    errors <- fh_map(seq_len(size), function(r) {
      theta <- synthetic + simulate_area_effects(fit, z[seq_len(M), r])
      direct <- theta[model$in_sample] + sd_e * z[M + seq_len(n_in), r]
      tryCatch(fh_replicate_error(fit, theta, direct, adjust), error = function(e) NULL)
    }, ncores)
    for (e in errors) {
      if (is.null(e) || anyNA(e)) next
      sum_sq <- sum_sq + e
      used <- used + 1L
    }
    done <- done + size
  }
  list(mse = if (used > 0L) sum_sq / used else rep(NA_real_, M), used = used)
}

# Normal draws per block of bootstrap replicates, which bounds the block's memory.
bootstrap_block_values <- 4e6

# lapply() on one process, parallel::mclapply() on several (forked, so not on Windows).
fh_map <- function(x, f, ncores) {
  if (ncores == 1L || .Platform$OS.type == "windows") return(lapply(x, f))
  parallel::mclapply(x, f, mc.cores = ncores, mc.preschedule = TRUE)
}

# Squared errors of one replicate: the refit on the direct estimates `direct` of the areas in
# the sample, its back-transformed EBLUPs (adjusted by `adjust`, if given) against the
# back-transformed true values `theta`.
# Area effects with the fitted distribution from standard normals z: sigma_v z, or for the
# spatial model sigma_v A^-1 z, A = I - rho W.
simulate_area_effects <- function(fit, z) {
  W <- fit$model$W
  if (is.null(W) || fit$sigma2_v == 0) return(sqrt(fit$sigma2_v) * z)
  A <- Matrix::Diagonal(length(z)) - fit$model$rho * W
  sqrt(fit$sigma2_v) * as.vector(Matrix::solve(A, z))
}

fh_replicate_error <- function(fit, theta, direct, adjust = NULL) {
  model <- fit$model
  model$y[model$in_sample] <- direct
  model$y[model$exact] <- theta[model$exact]
  est <- estimate_model(model, fit$method)
  refit <- fit
  refit$sigma2_v <- est$sigma2_v
  refit$coefficients <- est$beta
  refit$vcov <- est$vcov
  refit$model <- predict_fh(est, model)
  estimate <- back_transform_fh(refit)
  truth <- back_transform_value(theta, fit$transformation)
  if (!is.null(adjust)) estimate <- adjust(estimate, truth)
  (estimate - truth)^2
}
