# The log-linear variance function sigma2_e exp(2 z'delta), fitted jointly with the model.

# A sample of 25 areas of 3 to 12 units whose error sd is exp(0.5 z1 - 0.3 z2), with a factor
# `g` and a constant column, and the areas' population means.
varfun_sample <- function(seed = 3) {
  withr::with_seed(seed, {
    m <- 25
    area <- rep(seq_len(m), sample(3:12, m, TRUE))
    n <- length(area)
    z1 <- runif(n, -1, 2)
    z2 <- rnorm(n)
    x <- rnorm(n)
    y <- 1 + 2 * x + rnorm(m, sd = 0.7)[area] + rnorm(n) * exp(0.5 * z1 - 0.3 * z2)
    list(data = data.frame(y, x, z1, z2, area, g = factor(sample(c("a", "b"), n, TRUE)),
                           one = 1),
         pop = data.frame(area = seq_len(m), x = seq_len(m) / 10))
  })
}

test_that("the joint fit agrees with nlme's lme() with varExp() and varComb() variances", {
  skip_if_not_installed("nlme")
  s <- varfun_sample()
  control <- nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12, niterEM = 0, msMaxIter = 500,
                              maxIter = 500)
  models <- list(
    list(formula = ~ z1, weights = nlme::varExp(form = ~ z1)),
    list(formula = ~ z1 + z2,
         weights = nlme::varComb(nlme::varExp(form = ~ z1), nlme::varExp(form = ~ z2))))
  for (model in models) {
    for (method in c("REML", "ML")) {
      info <- paste(method, deparse(model$formula))
      fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, method = method,
                     heteroscedasticity = model$formula, variance_function = "exp")
      ref <- nlme::lme(y ~ x, random = ~ 1 | area, data = s$data, method = method,
                       weights = model$weights, control = control)
      vc <- as.numeric(nlme::VarCorr(ref)[, "Variance"])
      expect_true(fit$converged, info = info)
      expect_equal(unname(fit$delta), unname(coef(ref$modelStruct$varStruct)), tolerance = 1e-5,
                   info = info)
      expect_named(fit$delta, all.vars(model$formula))
      expect_equal(c(fit$sigma2_u, fit$sigma2_e), vc, tolerance = 1e-5, info = info)
      expect_equal(unname(fit$coefficients), unname(nlme::fixef(ref)), tolerance = 1e-5,
                   info = info)
      expect_equal(fit$areas$u, unname(nlme::ranef(ref)[, 1]), tolerance = 1e-5, info = info)
      expect_equal(unname(fit$vcov), unname(ref$varFix), tolerance = 1e-4, info = info)
      # The native maximum and logLik() from the fit's numbers both give nlme's log-likelihood,
      # whose degrees of freedom count delta.
      expect_equal(fit$variance_function$loglik, as.numeric(logLik(ref)), tolerance = 1e-8,
                   info = info)
      expect_equal(logLik(fit), logLik(ref), tolerance = 1e-8, ignore_attr = c("nobs", "nall"),
                   info = info)
    }
  }
})

test_that("shifting or rescaling z moves sigma2_e and delta as the model says, and nothing else", {
  s <- varfun_sample()
  fit_with <- function(data) {
    bhf_fit(y ~ x, data, "area", pop_means = s$pop, heteroscedasticity = ~ z1,
            variance_function = "exp")
  }
  fit <- fit_with(s$data)
  # sigma2_e exp(2 z delta) = sigma2_e exp(-2 c delta) exp(2 (z + c) delta) = ... ((a z) delta / a).
  shifted <- fit_with(transform(s$data, z1 = z1 + 1.5))
  scaled <- fit_with(transform(s$data, z1 = z1 * 4))
  expect_equal(shifted$delta, fit$delta, tolerance = 1e-6)
  expect_equal(shifted$sigma2_e, fit$sigma2_e * exp(-3 * fit$delta[["z1"]]), tolerance = 1e-6)
  expect_equal(scaled$delta, fit$delta / 4, tolerance = 1e-6)
  expect_equal(scaled$sigma2_e, fit$sigma2_e, tolerance = 1e-6)
  for (other in list(shifted, scaled)) {
    expect_equal(other$sigma2_u, fit$sigma2_u, tolerance = 1e-6)
    expect_equal(other$areas$eblup, fit$areas$eblup, tolerance = 1e-6)
  }
})

test_that("a fit of the variance function prints delta and keeps its scales", {
  s <- varfun_sample()
  fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, heteroscedasticity = ~ z1 + z2,
                 variance_function = "exp")
  expect_output(print(fit), "Unit variance sigma2_e exp(2 z'delta), ~z1 + z2, with delta: z1 =",
                fixed = TRUE)
  expect_output(print(summary(fit)), "with delta: z1 =", fixed = TRUE)
  expect_equal(fit$sample$scales,
               exp(drop(as.matrix(s$data[c("z1", "z2")]) %*% fit$delta)), tolerance = 1e-12)
})

test_that("the bootstrap MSE re-estimates delta in every replicate, whatever ncores", {
  s <- varfun_sample()
  fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, heteroscedasticity = ~ z1 + z2,
                 variance_function = "exp")
  # One replicate by hand, from the draws of its stream: area effects, then unit errors of sd
  # sigma_e k (no mean errors outside the sample in infinite populations); the refit estimates
  # delta again, and the true means are X beta + u.
  X <- cbind(1, s$data$x)
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_e = fit$sigma2_e)
  model <- tavren:::unit_model(X, numeric(0), s$data$area - 1L, nrow(s$pop), "REML",
                              fit$sample$scales)
  d <- tavren:::ebp_bootstrap_draws_cpp(model, params, withr::with_seed(7, floor(runif(2) * 2^32)),
                                        0L)
  refit <- bhf_fit(y ~ x, transform(s$data, y = drop(X %*% params$beta) + d$u[area] + d$e),
                   "area", pop_means = s$pop, heteroscedasticity = ~ z1 + z2,
                   variance_function = "exp")
  by_hand <- (refit$areas$eblup - (drop(cbind(1, s$pop$x) %*% params$beta) + d$u))^2
  expect_equal(withr::with_seed(7, bhf_mse(fit, B = 1))$areas$mse, by_hand, tolerance = 1e-8)
  # Holding delta at its estimate, as the fit with these scales as known k does, is another MSE.
  known <- bhf_fit(y ~ x, cbind(s$data, kk = fit$sample$scales), "area", pop_means = s$pop,
                   k = "kk")
  expect_gt(max(abs(withr::with_seed(7, bhf_mse(known, B = 1))$areas$mse - by_hand)), 1e-4)
  expect_identical(withr::with_seed(3, bhf_mse(fit, B = 12, ncores = 1)),
                   withr::with_seed(3, bhf_mse(fit, B = 12, ncores = 2)))
})

test_that("the EBP under the variance function draws each census unit's error with sd sigma_e k", {
  s <- varfun_sample()
  census <- withr::with_seed(11, {
    area <- rep(seq_len(25), 120)
    data.frame(area = area, x = rnorm(length(area)) + area / 10, z1 = runif(length(area), -1, 2),
               z2 = rnorm(length(area)))
  })
  s$data$y <- s$data$y + 30  # positive, for the indicators that need it
  line <- 31
  ebp <- withr::with_seed(2, bhf_ebp(y ~ x, s$data, "area", census, L = 200, poverty_line = line,
                                     heteroscedasticity = ~ z1 + z2, variance_function = "exp"))
  fit <- ebp$fit
  direct <- bhf_fit(y ~ x, s$data, "area", pop_data = census[c("area", "x")],
                    heteroscedasticity = ~ z1 + z2, variance_function = "exp")
  expect_equal(fit[c("delta", "sigma2_u", "sigma2_e")], direct[c("delta", "sigma2_u", "sigma2_e")],
               tolerance = 1e-10)
  # Without a transformation the EB mean is the EBLUP (of a census not linked to the sample: no
  # finite-population correction), to Monte Carlo error (sd about 0.025 per area, from the
  # drawn area effects and unit errors).
  expect_lt(max(abs(ebp$estimates$mean - fit$areas$eblup)), 0.1)
  # Given the sample, y_j ~ N(x_j'beta + u_i, sigma2_u (1 - gamma_i) + sigma2_e k_j^2) with
  # k_j = exp(z_j'delta) and gamma_i = sigma2_u / (sigma2_u + sigma2_e / a_i), a_i = sum k^-2.
  a <- as.vector(rowsum(1 / fit$sample$scales^2, s$data$area))
  gamma <- fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / a)
  k <- exp(drop(as.matrix(census[c("z1", "z2")]) %*% fit$delta))
  eta <- fit$coefficients[1] + fit$coefficients[2] * census$x + fit$areas$u[census$area]
  sd <- sqrt(fit$sigma2_u * (1 - gamma[census$area]) + fit$sigma2_e * k^2)
  p <- as.vector(rowsum(pnorm((line - eta) / sd), census$area)) / 120
  expect_lt(max(abs(ebp$estimates$fgt0 - p)), 0.015)
})

test_that("the EBP's bootstrap refits delta, where known scales would hold it fixed", {
  s <- varfun_sample()
  s$data$y <- s$data$y + 30  # positive, for the indicators that need it
  census <- withr::with_seed(11, {
    area <- rep(seq_len(25), 40)
    data.frame(area = area, x = rnorm(length(area)), z1 = runif(length(area), -1, 2))
  })
  fit <- bhf_fit(y ~ x, s$data, "area", pop_data = census[c("area", "x")],
                 heteroscedasticity = ~ z1, variance_function = "exp")
  # The bootstrap samples by hand, from the draws of each replicate's stream: the area effects
  # and the unit errors of sd sigma_e k.
  X <- cbind(1, s$data$x)
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_e = fit$sigma2_e)
  Z <- as.matrix(s$data["z1"])
  codes <- s$data$area - 1L
  kept <- withr::with_seed(5, tavren:::bootstrap_replicates(
    params, X, codes, 25L, "REML", 2L, scales = fit$sample$scales, Z = Z))
  stream_seed <- withr::with_seed(5, floor(runif(2) * 2^32))
  model <- tavren:::unit_model(X, numeric(0), codes, 25L, "REML", fit$sample$scales)
  by_hand <- vapply(0:1, function(b) {
    d <- tavren:::ebp_bootstrap_draws_cpp(model, params, stream_seed, b)
    replicate <- transform(s$data, y = drop(X %*% params$beta) + d$u[area] + d$e)
    bhf_fit(y ~ x, replicate, "area", pop_data = census[c("area", "x")],
            heteroscedasticity = ~ z1, variance_function = "exp")$delta
  }, 0)
  expect_equal(vapply(kept, function(r) r$refit$delta, 0), unname(by_hand), tolerance = 1e-8)
  # With the fitted scales as known k, the EBPs are the same and only their bootstrap differs.
  census$k <- exp(census$z1 * fit$delta[["z1"]])
  s$data$k <- fit$sample$scales
  run <- function(...) {
    withr::with_seed(2, bhf_ebp(y ~ x, s$data, "area", census, L = 20, B = 3,
                                custom_indicators = list(below_31 = function(y, line) mean(y < 31)),
                                ...))
  }
  joint <- run(heteroscedasticity = ~ z1, variance_function = "exp")
  known <- run(k = "k")
  expect_equal(joint$estimates, known$estimates, tolerance = 1e-8)
  expect_gt(max(abs(joint$mse$below_31 - known$mse$below_31)), 1e-4)
})

test_that("bhf_fit() and bhf_ebp() reject unusable variance functions with classed errors", {
  s <- varfun_sample()
  s$data$z_bad <- replace(s$data$z1, 4, Inf)
  collinear <- "must vary over the sample units and not be collinear"
  cases <- list(
    list(args = list(variance_function = "power"), msg = '`variance_function` must be one of'),
    list(args = list(heteroscedasticity = NULL, variance_function = "exp"),
         msg = "`variance_function` chooses the model of `heteroscedasticity`, which is NULL"),
    list(args = list(heteroscedasticity = ~ 1), msg = collinear),
    list(args = list(heteroscedasticity = ~ one), msg = collinear),
    list(args = list(heteroscedasticity = ~ 0 + g), msg = collinear),
    list(args = list(heteroscedasticity = ~ z1 + I(2 * z1)), msg = collinear),
    list(args = list(heteroscedasticity = ~ z_bad),
         msg = "must be finite for every unit of `data`; 1 row is not (first: 4)"))
  for (case in cases) {
    args <- modifyList(list(formula = y ~ x, data = s$data, area = "area", pop_means = s$pop,
                            heteroscedasticity = ~ z1, variance_function = "exp"), case$args)
    expect_error(do.call(bhf_fit, args), case$msg, fixed = TRUE, class = "tavren_error_input",
                 info = case$msg)
  }
  census <- data.frame(area = rep(1:25, 15), x = 0, z1 = c(NA, rep(0, 374)))
  expect_error(bhf_ebp(y ~ x, s$data, "area", census, L = 2, heteroscedasticity = ~ z1,
                       variance_function = "exp"),
               "must be finite for every unit of `pop_data`; 1 row is not (first: 1)",
               fixed = TRUE, class = "tavren_error_input")
})
