# Survey weights in the nested-error model: the pseudo-EBLUP of You and Rao (2002), its analytic
# and bootstrap MSE, and the pseudo-conditional area effects of the weighted EBP of Guadarrama,
# Molina and Rao (2018).
#
# Notation (You and Rao 2002, Section 2; Rao and Molina 2015, Section 7.6.2): design weights w_ij
# of unit j of area i, normalised within areas to w~_ij = w_ij / w_i. (w_i. = sum_j w_ij); the
# weighted area means ybar_iw = sum_j w~_ij y_ij and xbar_iw; delta_i = sum_j w~_ij^2; and the
# shrinkage gamma_iw = sigma2_u / (sigma2_u + sigma2_e delta_i). The variance components are those
# of the unweighted fit.

# The pseudo-EBLUP parts of the sample (model matrix X, response y, weights w, 0-based area codes
# among m areas) at the variance components sigma2_u, sigma2_e:
# * beta: the weighted GLS coefficients of You and Rao (2002, Section 2),
#     beta_w = [sum_ij w_ij x_ij z_ij']^-1 sum_ij w_ij z_ij y_ij,  z_ij = x_ij - gamma_iw xbar_iw,
#   the root of the design-weighted estimating equation sum_ij w_ij x_ij (y_ij - x_ij'beta -
#   u_iw(beta)) = 0 with u_iw(beta) = gamma_iw (ybar_iw - xbar_iw'beta). The unnormalised weights
#   enter here, so that equal weights give the GLS coefficients of the unweighted model;
# * vcov: their model covariance (You and Rao 2002, Section 3), the sandwich
#     Phi_w = A^-1 [sigma2_e sum_ij w_ij^2 z_ij z_ij' + sigma2_u sum_i b_i b_i'] A^-1,
#   A = sum_ij w_ij x_ij z_ij', b_i = sum_j w_ij z_ij = w_i. (1 - gamma_iw) xbar_iw;
# * u: the area effects gamma_iw (ybar_iw - xbar_iw'beta_w), NaN in areas without units;
# * gamma, delta, n_eff = 1 / delta (Kish's effective sample size; 0 without units) and xbar
#   (m x p weighted covariate means, zero rows without units).
# The sums are taken natively in one pass, on covariates shifted by their means when X has an
# intercept (x~ = x - c, so that beta = T beta~ with T = I - e_1 c'), as the unweighted core does.
pseudo_eblup_parts <- function(X, y, w, codes, m, sigma2_u, sigma2_e) {
  w <- scale_free_weights(w)
  p <- ncol(X)
  intercept <- match("(Intercept)", colnames(X))
  centre <- if (is.na(intercept)) numeric(p) else replace(colMeans(X), intercept, 0)
  s <- weighted_sums_cpp(X, y, w, codes, m, centre)
  s[c("w", "w2", "wy", "Xwy")] <- lapply(s[c("w", "w2", "wy", "Xwy")], drop)
  sampled <- s$w > 0
  n_eff <- ifelse(sampled, s$w^2 / s$w2, 0)
  gamma <- shrinkage_factors(sigma2_u, sigma2_e, n_eff)
  w_sum <- pmax(s$w, .Machine$double.xmin)
  xbar <- s$wx / w_sum          # shifted covariates; zero rows without units
  ybar <- s$wy / w_sum
  gw <- gamma * s$w
  A <- s$XwX - crossprod(xbar * gw, xbar)
  # solve() refuses the 0 x 0 matrix of y ~ 0. A is inverted as D (D A D)^-1 D, D = diag(A)^-1/2:
  # the unit diagonal of D A D lets solve() judge its condition apart from the columns' units,
  # which would make A of covariates near 1e150 look singular next to the intercept.
  A_inv <- if (p > 0) {
    D <- tcrossprod(1 / sqrt(diag(A)))
    solve(A * D) * D
  } else A
  beta <- drop(A_inv %*% (s$Xwy - drop(crossprod(xbar, gw * ybar))))
  # sum_j w_ij^2 z_ij z_ij' = Xw2X - gamma (w2x xbar' + xbar w2x') + gamma^2 w2 xbar xbar', by area.
  g2 <- gamma^2 * s$w2
  w2zz <- s$Xw2X - crossprod(s$w2x * gamma, xbar) - crossprod(xbar * gamma, s$w2x) +
    crossprod(xbar * g2, xbar)
  b <- xbar * (s$w * (1 - gamma))
  phi <- A_inv %*% (sigma2_e * w2zz + sigma2_u * crossprod(b)) %*% A_inv
  T <- diag(p)
  if (!is.na(intercept)) T[intercept, ] <- T[intercept, ] - centre
  u <- ifelse(sampled, gamma * (ybar - drop(xbar %*% beta)), NaN)
  # x = x~ + c for a unit (x~_1 = 1), so the weighted means of sampled areas move back by c.
  xbar_user <- xbar + outer(as.numeric(sampled), centre)
  list(beta = drop(T %*% beta), vcov = T %*% ((phi + t(phi)) / 2) %*% t(T), u = u,
       gamma = gamma, delta = ifelse(sampled, 1 / pmax(n_eff, .Machine$double.xmin), 0),
       n_eff = n_eff, xbar = unname(xbar_user))
}


# The pseudo-EBLUP of every area of `pop` (match_populations()), X_i'beta_w + u_iw: the native
# unweighted fit `res` (its variance components) with the coefficients, their covariance, the
# area effects and the predictions replaced by those of You and Rao (2002, Section 2), and the
# parts that the MSEs read kept as `pseudo`. The population sizes do not enter: the pseudo-EBLUP
# predicts the area mean of the model, without a finite-population correction. `parts`, when
# given, are those pseudo_eblup_parts() gives for this sample, these areas and the variance
# components of `res`, already computed (bhf_ebp()).
pseudo_eblup_result <- function(res, sample, pop, parts = NULL) {
  if (is.null(parts)) {
    parts <- pseudo_eblup_parts(sample$X, sample$y, sample$weights, pop$codes - 1L, pop$m,
                                res$sigma2_u, res$sigma2_e)
  }
  # The likelihood stays that of the unweighted fit, whose covariance of the GLS coefficients it
  # reads (logLik()).
  res$pseudo <- c(parts[c("gamma", "delta", "xbar")], list(vcov_gls = res$vcov))
  res$beta <- parts$beta
  res$vcov <- parts$vcov
  res$u <- parts$u
  res$eblup <- pseudo_predictions(pop$Xmean, parts)
  res
}

# The pseudo-EBLUPs Xmean_i'beta_w + u_iw of the areas of Xmean (population means of the model
# matrix's columns, one row per area of `parts`, pseudo_eblup_parts()); synthetic without units.
pseudo_predictions <- function(Xmean, parts) {
  drop(Xmean %*% parts$beta) + ifelse(is.nan(parts$u), 0, parts$u)
}

# The MSE of the pseudo-EBLUPs by the second-order approximation of You and Rao (2002, Section 3;
# Rao and Molina 2015, Section 7.6.2), g1 + g2 + 2 g3 with
#   g1 = (1 - gamma_iw) sigma2_u,
#   g2 = d_i' Phi_w d_i,  d_i = Xmean_i - gamma_iw xbar_iw,
#   g3 = delta_i^2 / (sigma2_u + sigma2_e delta_i)^3 (sigma2_e^2 V_uu + sigma2_u^2 V_ee
#        - 2 sigma2_u sigma2_e V_ue),
# V the inverse information of the unweighted REML estimates of (sigma2_u, sigma2_e); g3 is the
# Prasad-Rao term with delta_i in place of 1/n_i. The covariance between beta_w and an area's own
# weighted mean, of lower order, is left out, as there. Areas without units get
# sigma2_u + Xmean_i' Phi_w Xmean_i.
pseudo_analytic_mse <- function(fit) {
  su <- fit$sigma2_u
  se <- fit$sigma2_e
  ps <- fit$pseudo
  n <- fit$design$summaries$counts
  sampled <- n > 0
  alpha <- se + n * su
  V <- solve(variance_information(n[sampled], alpha[sampled], se))
  d <- fit$design$Xmean - ps$gamma * ps$xbar
  g1 <- (1 - ps$gamma) * su
  g2 <- rowSums((d %*% unname(fit$vcov)) * d)
  # Areas without units (delta = 0) have no g3, also where sigma2_u = 0 would make it 0 / 0.
  g3 <- ifelse(ps$delta > 0, ps$delta^2 / (su + se * ps$delta)^3, 0) *
    (se^2 * V[1, 1] - 2 * su * se * V[1, 2] + su^2 * V[2, 2])
  g1 + g2 + 2 * g3
}

# Parametric bootstrap MSE of the pseudo-EBLUPs: replicate b draws area effects
# u*_i ~ N(0, sigma2_u) for every area and unit errors e*_ij ~ N(0, sigma2_e), from R's generator,
# takes y*_ij = x_ij'beta_w + u*_i + e*_ij, refits the variance components without weights,
# recomputes the pseudo-EBLUPs with the same weights, and averages their squared errors around
# the model means Xmean_i'beta_w + u*_i. Replicates whose refit fails are left out.
pseudo_bootstrap_mse <- function(fit, B) {
  d <- fit$design
  beta <- unname(fit$coefficients)
  eta <- drop(d$X %*% beta)
  truth_fixed <- drop(d$Xmean %*% beta)
  sum_sq <- numeric(d$m)
  used <- 0L
  for (b in seq_len(B)) {
    u <- stats::rnorm(d$m, 0, sqrt(fit$sigma2_u))
    y <- eta + u[d$area + 1L] + stats::rnorm(length(eta), 0, sqrt(fit$sigma2_e))
    refit <- tryCatch(fit_sample_native(d$X, y, d$area, d$m, fit$method == "REML",
                                        h3 = fit$method == "H3", weights = fit$sample$weights),
                      error = function(e) NULL)
    if (is.null(refit)) next
    parts <- pseudo_eblup_parts(d$X, y, fit$sample$weights, d$area, d$m, refit$sigma2_u,
                                refit$sigma2_e)
    sum_sq <- sum_sq + (pseudo_predictions(d$Xmean, parts) - truth_fixed - u)^2
    used <- used + 1L
  }
  list(mse = if (used > 0L) sum_sq / used else rep(NA_real_, d$m), used = used)
}

# The pseudo-conditional distributions of the census areas' effects given the weighted sample
# (Guadarrama, Molina and Rao 2018, Section 3): N(gamma_iw (ybar_iw - xbar_iw'beta_w),
# sigma2_u (1 - gamma_iw)) in sampled areas, N(0, sigma2_u) elsewhere, with the coefficients
# beta_w of the census units' linear predictors. The conditional distribution of the unweighted
# EBP with n_i replaced by the effective size 1 / delta_i, and u_i by the pseudo-EBLUP effect.
# The `parts` of pseudo_eblup_parts() come along for the reported fit.
pseudo_effect_parameters <- function(X, z, w, codes, m, sigma2_u, sigma2_e) {
  parts <- pseudo_eblup_parts(X, z, w, codes, m, sigma2_u, sigma2_e)
  list(beta = parts$beta,
       effects = area_effect_distributions(sigma2_u, sigma2_e, parts$u, parts$n_eff),
       parts = parts)
}

# Survey weights for the model: `pseudo` must be TRUE or FALSE, and TRUE needs `weights`.
check_pseudo <- function(pseudo, weights, call) {
  if (!isTRUE(pseudo) && !isFALSE(pseudo)) {
    stop_input(sprintf("`pseudo` must be TRUE or FALSE, not %s.", format_value(pseudo)), call)
  }
  if (pseudo && is.null(weights)) {
    stop_input(paste("`pseudo = TRUE` needs `weights`: give the design weights of the sample",
                     "units, or use `pseudo = FALSE`."), call)
  }
  pseudo
}
