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
# among m areas, optional error scales k) at the variance components sigma2_u, sigma2_e, computed
# natively (src/pseudo.h, where the formulas are): the weighted coefficients `beta` and their
# sandwich covariance `vcov`, the area effects `u` (NaN without units), `gamma`, `delta`,
# `n_eff` = 1 / delta, the m x p weighted covariate means `xbar` and the pseudo-EBLUPs `eblup` of
# the areas of Xmean (population means of X's columns, one row per area). With `regions`
# (native_regions()) and the region variance sigma2_v, the two-fold pseudo-EBLUP: `u` is then the
# area's own effect u_ra, and the parts also hold the region effects `v` and the areas'
# pseudo-conditional `effect_mean` and `effect_sd` of v_r + u_ra.
pseudo_eblup_parts <- function(X, y, w, codes, m, sigma2_u, sigma2_e,
                               Xmean = matrix(0, m, ncol(X)), scales = NULL, regions = NULL,
                               sigma2_v = 0) {
  parts <- pseudo_eblup_cpp(X, as.double(y), scale_free_weights(w), codes, m,
                            intercept_column(X), sigma2_u, sigma2_e, Xmean,
                            if (is.null(scales)) numeric(0) else scales,
                            if (is.null(regions)) integer(0) else regions$area_region,
                            if (is.null(regions)) 0L else regions$n,
                            if (is.null(regions)) 0 else sigma2_v)
  parts$xbar <- unname(parts$xbar)
  parts
}

# The 0-based column of the model matrix X that is its intercept, -1 without one: the native
# pseudo-EBLUP shifts the other covariates by their means.
intercept_column <- function(X) {
  intercept <- match("(Intercept)", colnames(X))
  if (is.na(intercept)) -1L else intercept - 1L
}

# The pseudo-EBLUP of every area of `pop` (match_populations()), X_i'beta_w + u_iw: the native
# unweighted fit `res` (its variance components; heteroscedastic with the sample's error scales)
# with the coefficients, their covariance, the area effects and the predictions replaced by
# those of You and Rao (2002, Section 2), and the parts that the MSEs read kept as `pseudo`. The
# population sizes do not enter: the pseudo-EBLUP predicts the area mean of the model, without a
# finite-population correction. With `regions` (native_regions()), `res` is the unweighted
# two-fold fit and the pseudo-EBLUP the two-fold one (src/pseudo.h), whose region effects,
# pseudo-conditional effect distributions and standardised effects replace the fit's too.
pseudo_eblup_result <- function(res, sample, pop, regions = NULL) {
  parts <- pseudo_eblup_parts(sample$X, sample$y, sample$weights, pop$codes - 1L, pop$m,
                              res$sigma2_u, res$sigma2_e, pop$Xmean, sample$scales, regions,
                              if (is.null(regions)) 0 else res$sigma2_v)
  if (!is.null(regions)) {
    two_fold <- c("v", "effect_mean", "effect_sd", "standardised_u", "standardised_v")
    res[two_fold] <- parts[two_fold]
  }
  # The likelihood stays that of the unweighted fit, whose covariance of the GLS coefficients it
  # reads (logLik()).
  res$pseudo <- c(parts[c("gamma", "delta", "xbar")], list(vcov_gls = res$vcov))
  res$beta <- parts$beta
  res$vcov <- parts$vcov
  res$u <- parts$u
  res$eblup <- parts$eblup
  res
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

# The pseudo-conditional distributions of the census areas' effects given the weighted sample
# (Guadarrama, Molina and Rao 2018, Section 3): N(gamma_iw (ybar_iw - xbar_iw'beta_w),
# sigma2_u (1 - gamma_iw)) in sampled areas, N(0, sigma2_u) elsewhere, with the coefficients
# beta_w of the census units' linear predictors. The conditional distribution of the unweighted
# EBP with n_i replaced by the effective size 1 / delta_i, and u_i by the pseudo-EBLUP effect;
# with error scales k, delta_i = sum_j w~_ij^2 k_ij^2 (the census units' errors then have sd
# sigma_e k, as in the unweighted EBP with scales). With `regions` (native_regions()) and the
# region variance sigma2_v, the distributions of v_r + u_ra under the two-fold model given the
# weighted means (src/pseudo.h): the two-fold model's conditional ones with the effective sizes.
pseudo_effect_parameters <- function(X, z, w, codes, m, sigma2_u, sigma2_e, scales = NULL,
                                     regions = NULL, sigma2_v = 0) {
  parts <- pseudo_eblup_parts(X, z, w, codes, m, sigma2_u, sigma2_e, scales = scales,
                              regions = regions, sigma2_v = sigma2_v)
  list(beta = parts$beta, effects = list(mean = parts$effect_mean, sd = parts$effect_sd))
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
