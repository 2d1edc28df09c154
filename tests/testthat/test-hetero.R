# Heteroscedastic unit errors: the fit with known scales, its bootstrap, the alpha model.

# A sample of 8 areas with errors of sd 2 k, k growing with x, and the areas' population means.
hetero_sample <- function(seed = 3) {
  withr::with_seed(seed, {
    sizes <- c(3, 5, 8, 4, 12, 6, 2, 9)
    area <- rep(seq_along(sizes), sizes)
    n <- length(area)
    x <- rexp(n) * 2
    k <- sqrt(0.5 + x)
    y <- 1 + 0.8 * x + rnorm(length(sizes), sd = 1.2)[area] + rnorm(n, sd = 2 * k)
    data <- data.frame(y = y, x = x, k = k, kk = k^2, area = area)
    pop <- data.frame(area = seq_along(sizes), x = 2 + seq_along(sizes) / 10)
    list(data = data, pop = pop, sizes = sizes)
  })
}

test_that("the fit with scales agrees with nlme's lme() with varFixed() variances", {
  skip_if_not_installed("nlme")
  s <- hetero_sample()
  control <- nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12, niterEM = 200, msMaxIter = 500,
                              maxIter = 500)
  for (method in c("REML", "ML")) {
    fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, k = "k", method = method)
    # varFixed(~ kk): Var(e) = sigma^2 kk, so kk is the squared scale.
    ref <- nlme::lme(y ~ x, random = ~ 1 | area, data = s$data, method = method,
                     weights = nlme::varFixed(~ kk), control = control)
    vc <- as.numeric(nlme::VarCorr(ref)[, "Variance"])
    expect_equal(unname(fit$coefficients), unname(nlme::fixef(ref)), tolerance = 1e-6,
                 info = method)
    expect_equal(c(fit$sigma2_u, fit$sigma2_e), vc, tolerance = 1e-6, info = method)
    expect_equal(fit$areas$u, unname(nlme::ranef(ref)[, 1]), tolerance = 1e-6, info = method)
    expect_equal(unname(fit$vcov), unname(ref$varFix), tolerance = 1e-5, info = method)
    if (method == "ML") {
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-8)
    }
  }
})

test_that("the EBLUPs with scales are the dense predictor of the finite-population means", {
  s <- hetero_sample()
  N <- setNames(s$sizes * 3, s$pop$area)
  fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N, k = s$data$k)
  d <- s$data
  a <- 1 / d$k^2
  beta <- fit$coefficients
  # u_i = gamma_i (ybar_a - xbar_a' beta) with precision-weighted means and
  # gamma_i = sigma2_u / (sigma2_u + sigma2_e / a_i); the mean adds the observed units' values.
  a_i <- as.vector(rowsum(a, d$area))
  r_a <- as.vector(rowsum(a * (d$y - beta[1] - beta[2] * d$x), d$area)) / a_i
  u <- fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / a_i) * r_a
  observed <- as.vector(rowsum(d$y, d$area))
  observed_x <- as.vector(rowsum(d$x, d$area))
  eblup <- (observed + (N * s$pop$x - observed_x) * beta[2] + (N - s$sizes) * (beta[1] + u)) / N
  expect_equal(fit$areas$u, unname(u), tolerance = 1e-10)
  expect_equal(fit$areas$eblup, unname(eblup), tolerance = 1e-10)
})

test_that("unit scales reproduce the homoscedastic fit and rescaling them changes only sigma2_e", {
  s <- hetero_sample()
  N <- setNames(s$sizes * 3, s$pop$area)
  plain <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N)
  ones <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N, k = rep(1, 49))
  parts <- c("coefficients", "vcov", "sigma2_u", "sigma2_e", "areas")
  expect_equal(ones[parts], plain[parts], tolerance = 1e-12)

  fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N, k = "k")
  scaled <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N, k = 3 * s$data$k)
  expect_equal(scaled$sigma2_e, fit$sigma2_e / 9, tolerance = 1e-8)
  same <- c("coefficients", "sigma2_u", "areas")
  expect_equal(scaled[same], fit[same], tolerance = 1e-8)
})

test_that("ICC and R-squared with scales use the mean unit error variance, whatever k's unit", {
  skip_if_not_installed("nlme")
  s <- hetero_sample()
  ref <- nlme::lme(y ~ x, random = ~ 1 | area, data = s$data, weights = nlme::varFixed(~ kk),
                   control = nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12, niterEM = 200))
  vc <- as.numeric(nlme::VarCorr(ref)[, "Variance"])
  # Unit error variances sigma2_e k^2, averaged over the sample; the fixed part's variance.
  e <- vc[2] * mean(s$data$k^2)
  f <- stats::var(drop(cbind(1, s$data$x) %*% nlme::fixef(ref)))
  expected <- list(icc = vc[1] / (vc[1] + e),
                   r_squared = c(marginal = f / (f + vc[1] + e),
                                 conditional = (f + vc[1]) / (f + vc[1] + e)))
  for (unit in c(1, 10, 1e-3)) {
    fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, k = unit * s$data$k)
    sm <- summary(fit)
    expect_equal(sm$variance[["icc"]], expected$icc, tolerance = 1e-6, info = unit)
    expect_equal(sm$r_squared, expected$r_squared, tolerance = 1e-6, info = unit)
    expect_equal(generics::glance(fit)$icc, expected$icc, tolerance = 1e-6, info = unit)
  }
})

test_that("the bootstrap with unit scales of 1 is the homoscedastic bootstrap", {
  s <- hetero_sample()
  N <- setNames(s$sizes * 3, s$pop$area)
  # A replicate of the scaled bootstrap with k = 1, rebuilt by hand from the draws of its
  # stream (area effects, then unit errors; infinite populations, so no mean errors outside the
  # sample) and refitted by the homoscedastic fit.
  ones <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, k = rep(1, 49))
  X <- cbind(1, s$data$x)
  params <- list(beta = unname(ones$coefficients), sigma2_u = ones$sigma2_u,
                 sigma2_e = ones$sigma2_e)
  model <- tavren:::unit_model(X, numeric(0), s$data$area - 1L, nrow(s$pop), "REML")
  d <- tavren:::ebp_bootstrap_draws_cpp(model, params, withr::with_seed(5, floor(runif(2) * 2^32)),
                                        0L)
  refit <- bhf_fit(y ~ x, transform(s$data, y = drop(X %*% params$beta) + d$u[area] + d$e),
                   "area", pop_means = s$pop)
  truth <- drop(cbind(1, s$pop$x) %*% params$beta) + d$u
  expect_equal(withr::with_seed(5, bhf_mse(ones, B = 1, quiet = TRUE)$areas$mse),
               (refit$areas$eblup - truth)^2, tolerance = 1e-10)
  fit <- bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, pop_sizes = N, k = "k")
  expect_identical(withr::with_seed(5, bhf_mse(fit, B = 30, ncores = 1)$areas$mse),
                   withr::with_seed(5, bhf_mse(fit, B = 30, ncores = 2)$areas$mse))
  for (args in list(list(method = "analytic"), list(draws = "summaries"))) {
    expect_error(do.call(bhf_mse, c(list(fit), args)), "unit by unit",
                 class = "tavren_error_input")
  }
})

test_that("the bootstrap MSE with scales tracks the empirical MSE of simulated populations", {
  skip_on_cran()
  # Populations of 8 areas whose unit variance grows with x; the sample is the first units of each
  # area. The mean over populations of the bootstrap MSE should match the empirical MSE of the
  # EBLUPs of the finite-population means, area by area, within Monte Carlo error.
  sizes <- c(3, 5, 8, 4, 12, 6, 2, 9)
  Npop <- 40
  sim <- withr::with_seed(11, replicate(60, simplify = FALSE, {
    area <- rep(seq_along(sizes), each = Npop)
    x <- rexp(length(area)) * 2
    k <- sqrt(0.5 + x)
    y <- 1 + 0.8 * x + rnorm(8, sd = 0.7)[area] + rnorm(length(area), sd = 1.5 * k)
    in_sample <- sequence(rep(Npop, 8)) <= rep(sizes, each = Npop)
    d <- data.frame(y, x, k, area)
    pop <- data.frame(area = seq_along(sizes), x = tapply(x, area, mean))
    # Some populations estimate sigma2_u as 0, which the bootstrap must cover as well.
    fit <- withCallingHandlers(
      bhf_fit(y ~ x, d[in_sample, ], "area", pop_means = pop,
              pop_sizes = setNames(rep(Npop, 8), pop$area), k = "k"),
      tavren_warning_boundary = function(w) invokeRestart("muffleWarning"))
    mse <- bhf_mse(fit, B = 40, quiet = TRUE)$areas$mse
    rbind(err2 = (fit$areas$eblup - tapply(y, area, mean))^2, mse = mse)
  }))
  expect_mse_calibrated(sim)
})

test_that("bhf_fit() rejects bad error scales with classed errors naming `k` and the rows", {
  s <- hetero_sample()
  k_bad <- function(rows, value) replace(s$data$k, rows, value)
  cases <- list(
    list(k = "nope", msg = 'there is no column "nope"'),
    list(k = s$data$k[-1], msg = "one number per row of `data` (49)"),
    list(k = k_bad(c(4, 9), NA),
         msg = "2 rows are missing, infinite, zero, negative or too small to square (first: 4, 9)"),
    list(k = k_bad(7, -1), msg = "(first: 7)"),
    list(k = k_bad(2, 0), msg = "(first: 2)"),
    list(k = k_bad(5, Inf), msg = "(first: 5)"),
    list(k = k_bad(6, 1e-200), msg = "(first: 6)"),
    list(k = as.character(s$data$k), msg = "`k` must be a column name or one number per row"))
  for (case in cases) {
    expect_error(bhf_fit(y ~ x, s$data, "area", pop_means = s$pop, k = case$k), case$msg,
                 fixed = TRUE, class = "tavren_error_input", info = case$msg)
  }
})

# A census of 8 areas whose error sd is 0.3 to 3 times sigma_e, rows not grouped by area, and a
# sample of its units.
hetero_census <- function(seed = 8) {
  withr::with_seed(seed, {
    N <- c(150, 120, 200, 90, 160, 130, 110, 140)
    area <- sample(rep(seq_along(N), N))
    x <- runif(length(area), 0, 2)
    w <- runif(length(area))
    k <- 0.3 + 2.7 * w
    y <- 8 + x + rnorm(length(N), sd = 0.8)[area] + rnorm(length(area), sd = 0.6 * k)
    census <- data.frame(area = area, x = x, w = w, k = k)
    in_sample <- unlist(lapply(split(seq_along(area), area), function(i) sample(i, 25)))
    list(census = census, sample = cbind(census[in_sample, ], y = y[in_sample]))
  })
}

test_that("the EBP with scales is the head count of the conditional distribution", {
  h <- hetero_census()
  line <- 8.5
  ebp <- withr::with_seed(2, bhf_ebp(y ~ x, h$sample, "area", h$census, L = 400,
                                     poverty_line = line, k = "k"))
  fit <- ebp$fit
  # Given the sample, y_j ~ N(x_j'beta + u_hat_i, sigma2_u (1 - gamma_i) + sigma2_e k_j^2) with
  # gamma_i = sigma2_u / (sigma2_u + sigma2_e / a_i), a_i = sum_j k_ij^-2 over the sample units.
  a <- as.vector(rowsum(1 / h$sample$k^2, h$sample$area))
  gamma <- fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / a)
  eta <- fit$coefficients[1] + fit$coefficients[2] * h$census$x
  a_j <- h$census$area
  sd <- sqrt(fit$sigma2_u * (1 - gamma[a_j]) + fit$sigma2_e * h$census$k^2)
  p <- as.vector(rowsum(pnorm((line - eta - fit$areas$u[a_j]) / sd), a_j)) / as.vector(table(a_j))
  expect_lt(max(abs(ebp$estimates$fgt0 - p)), 0.015)
  # The homoscedastic EBP is measurably elsewhere, so the check can tell the two apart.
  plain <- withr::with_seed(2, bhf_ebp(y ~ x, h$sample, "area", h$census, L = 400,
                                       poverty_line = line))
  expect_gt(max(abs(plain$estimates$fgt0 - p)), 0.04)
})

test_that("the EBP and its bootstrap with unit scales of 1 are the homoscedastic ones", {
  h <- hetero_census()
  h$census$one <- 1
  h$sample$one <- 1
  custom <- list(below_9 = function(y, line) mean(y < 9))
  run <- function(...) {
    withr::with_seed(4, bhf_ebp(y ~ x, h$sample, "area", h$census, L = 20, B = 4,
                                custom_indicators = custom, ...))
  }
  ones <- run(k = "one")
  plain <- run()
  expect_equal(ones$estimates, plain$estimates, tolerance = 1e-12)
  expect_equal(ones$mse, plain$mse, tolerance = 1e-12)
  scaled <- run(k = "k")
  expect_true(all(is.finite(as.matrix(scaled$mse[c("fgt0", "below_9")]))))
  expect_false(isTRUE(all.equal(scaled$mse, plain$mse)))
  # A census linked to the sample keeps the sample's responses and simulates the other units,
  # whose scales must then be those of the units left.
  h$census$id <- seq_len(nrow(h$census))
  h$sample$id <- as.integer(rownames(h$sample))
  expect_equal(run(k = "one", link = "id")$estimates, run(link = "id")$estimates,
               tolerance = 1e-12)
})

test_that("the EBP with scales leaves out the scales of the units that na.action drops", {
  h <- hetero_census()
  h$sample$y[3] <- NA
  run <- function(data, ...) {
    withr::with_seed(5, bhf_ebp(y ~ x, data, "area", h$census, L = 10, B = 2, k = "k", ...))
  }
  dropped <- run(h$sample, na.action = na.omit)
  without <- run(h$sample[-3, ])
  expect_identical(dropped$estimates, without$estimates)
  expect_identical(dropped$mse, without$mse)
  expect_identical(dropped$fit$sample$scales, h$sample$k[-3])
})

test_that("the alpha model's scales are those of a direct regression of the logistic transform", {
  h <- hetero_census()
  ebp <- withr::with_seed(2, bhf_ebp(y ~ x, h$sample, "area", h$census, L = 5,
                                     heteroscedasticity = ~ w))
  plain <- bhf_fit(y ~ x, h$sample, "area", pop_data = h$census[c("area", "x")])
  e <- h$sample$y - drop(cbind(1, h$sample$x) %*% plain$coefficients) -
    plain$areas$u[match(h$sample$area, plain$areas$area)]
  A <- 1.05 * max(e^2)
  reg <- lm(log(e^2 / (A - e^2)) ~ w, data = h$sample)
  B <- exp(fitted(reg))
  v <- A * B / (1 + B) + 0.5 * summary(reg)$sigma^2 * A * B * (1 - B) / (1 + B)^3
  expect_equal(ebp$fit$sample$scales, unname(sqrt(v / mean(v))), tolerance = 1e-8)
  # bhf_fit() fits the same alpha model to the same residuals.
  fitted <- bhf_fit(y ~ x, h$sample, "area", pop_data = h$census[c("area", "x")],
                    heteroscedasticity = ~ w)
  expect_equal(fitted$sample$scales, unname(sqrt(v / mean(v))), tolerance = 1e-8)
  # The refit is the fit with those scales as known k.
  known <- bhf_fit(y ~ x, cbind(h$sample, kk = sqrt(v / mean(v))), "area",
                   pop_data = h$census[c("area", "x")], k = "kk")
  expect_equal(ebp$fit[c("coefficients", "sigma2_u", "sigma2_e")],
               known[c("coefficients", "sigma2_u", "sigma2_e")], tolerance = 1e-8,
               ignore_attr = TRUE)
})

test_that("bhf_ebp() rejects unusable scales and variance models with classed errors", {
  h <- hetero_census()
  census_bad <- h$census
  census_bad$k[c(3, 10)] <- c(0, NA)
  census_no_w <- h$census[c("area", "x", "k")]
  cases <- list(
    list(args = list(k = h$sample$k),
         msg = "`k` must name a column of both `data` and `pop_data`"),
    list(args = list(k = "k", pop_data = census_bad),
         msg = "2 census units are missing, infinite, zero, negative or too small to square (first: 3, 10)"),
    list(args = list(heteroscedasticity = ~ w, pop_data = census_no_w),
         msg = "`pop_data` must have the covariates of `heteroscedasticity`; \"w\" is missing"),
    list(args = list(heteroscedasticity = y ~ w),
         msg = "`heteroscedasticity` must be a one-sided formula"),
    list(args = list(heteroscedasticity = ~ w, k = "k"),
         msg = "Give either `k` or `heteroscedasticity`"))
  for (case in cases) {
    args <- list(formula = y ~ x, data = h$sample, area = "area", pop_data = h$census, L = 2)
    args[names(case$args)] <- case$args
    expect_error(do.call(bhf_ebp, args), case$msg, fixed = TRUE, class = "tavren_error_input",
                 info = case$msg)
  }
})
