# Transformed Fay-Herriot models: the model scale, the back-transformations and the MSE on the
# scale of the direct estimates.

test_that("the corrected arcsine back-transformation is the expectation of the clipped value", {
  # E[sin^2(min(max(Z, 0), pi/2))], Z ~ N(mean, sd^2), by integrate() on the standard normal.
  reference <- function(mean, sd) {
    g <- function(t) sin(pmin(pmax(mean + sd * t, 0), pi / 2))^2 * stats::dnorm(t)
    stats::integrate(g, -Inf, Inf, rel.tol = 1e-12, abs.tol = 0,
                     subdivisions = 1000L)$value
  }
  cases <- rbind(c(0.7, 1e-4), c(0.7, 0.05), c(0.3, 0.4), c(-0.3, 0.05), c(-0.05, 0.02),
                 c(1.7, 0.1), c(pi / 2 - 0.01, 0.001), c(0.2, 2), c(-2, 0.3), c(3, 0.2),
                 c(0.8, 20))
  value <- expected_clipped_sin2(cases[, 1], cases[, 2])
  for (k in seq_len(nrow(cases))) {
    expect_equal(value[k], reference(cases[k, 1], cases[k, 2]), tolerance = 1e-9,
                 info = paste(cases[k, ], collapse = ", "))
  }
  expect_identical(expected_clipped_sin2(c(-1, 0.5, 2), c(0, 0, 0)), c(0, sin(0.5)^2, 1))
  # A normal far narrower than the spacing of numbers near its mean.
  expect_equal(expected_clipped_sin2(0.7, 1e-150), sin(0.7)^2, tolerance = 1e-15)
})

test_that("a transformed fit is the fit on the model scale, back-transformed", {
  d <- fh_areas(m = 30, missing = 4)
  d$p <- stats::plogis(d$y / 3)
  d$n <- round(withr::with_seed(1, runif(30, 20, 200)))
  d$v <- d$p * (1 - d$p) / d$n
  model_scale <- function(y, psi) {
    fh_fit(y ~ x, data.frame(y = y, x = d$x, psi = psi), vardir = "psi")
  }
  arcsin <- model_scale(asin(sqrt(d$p)), 1 / (4 * d$n))
  for (back in c("corrected", "naive")) {
    by_size <- fh_fit(p ~ x, d, vardir = "v", n_eff = "n", transformation = "arcsin",
                      back_transformation = back)
    by_variance <- fh_fit(p ~ x, d, vardir = "v", transformation = "arcsin",
                          back_transformation = back)
    expect_equal(by_size$sigma2_v, arcsin$sigma2_v)
    expect_equal(by_variance$areas$eblup, by_size$areas$eblup)
    expect_equal(by_size$areas$direct_se, sqrt(d$v))
  }
  expect_equal(by_size$areas$eblup, sin(arcsin$areas$eblup)^2)
  d$w <- exp(d$y / 3)
  log_scale <- fh_mse(model_scale(log(d$w), d$psi / 40))
  m <- log_scale$model
  expected <- list(crude = exp(m$eblup + log_scale$areas$mse / 2),
                   corrected = exp(m$eblup + ifelse(m$in_sample, m$gamma * m$psi,
                                                    log_scale$sigma2_v) / 2),
                   naive = exp(m$eblup))
  for (back in names(expected)) {
    fit <- fh_fit(w ~ x, d, vardir = d$psi / 40 * d$w^2, transformation = "log",
                  back_transformation = back)
    expect_equal(fit$areas$eblup, expected[[back]], info = back)
  }
})

test_that("the bootstrap MSE of a log fit follows the delta method where the log is nearly linear", {
  # Small variances on the log scale: the MSE of exp(eblup) is about exp(2 eblup) times the
  # MSE on the log scale.
  d <- fh_areas(m = 40, missing = 6)
  d$w <- exp(5 + d$y / 50)
  fit <- fh_fit(w ~ x, d, vardir = d$psi / 2500 * d$w^2, transformation = "log",
                back_transformation = "naive")
  boot <- withr::with_seed(2, fh_mse(fit, method = "bootstrap", B = 300))
  log_scale <- fh_mse(fh_fit(log(w) ~ x, d, vardir = d$psi / 2500))
  delta <- exp(2 * log_scale$areas$eblup) * log_scale$areas$mse
  expect_equal(mean(boot$areas$mse / delta), 1, tolerance = 0.1)
  expect_identical(boot$bootstrap$used, 300L)
})

test_that("an area known exactly keeps its direct estimate under every back-transformation", {
  d <- fh_areas(m = 20)
  d$w <- exp(d$y / 3)
  d$v <- d$psi / 9 * d$w^2
  d$v[5] <- 0
  exact_fit <- function(...) suppressWarnings(fh_fit(...), classes = "tavren_warning_exact")
  for (back in c("crude", "slud_maiti", "corrected", "naive")) {
    fit <- exact_fit(w ~ x, d, vardir = "v", transformation = "log", back_transformation = back)
    expect_equal(fit$areas$eblup[5], d$w[5], tolerance = 1e-15, info = back)
    expect_true(fit$areas$in_sample[5])
  }
  fit <- exact_fit(w ~ x, d, vardir = "v", transformation = "log", back_transformation = "slud_maiti")
  expect_identical(fh_mse(fit)$areas$mse[5], 0)
  boot <- withr::with_seed(3, fh_mse(fit, method = "bootstrap", B = 5))
  expect_identical(boot$areas$mse[5], 0)
  # Under the arcsine: vardir 0 (a proportion of 0 included) or an infinite n_eff.
  d$p <- stats::plogis(d$y / 3)
  d$p[7] <- 0
  d$pv <- d$p * (1 - d$p) / 40
  d$pv[c(5, 7)] <- 0
  # A warning for the variances 0 of `vardir`, none for an infinite `n_eff`, which says "exact"
  # in so many words (with `n_eff`, `vardir` only gives the direct SEs).
  expect_warning(by_variance <- fh_fit(p ~ x, d, vardir = "pv", transformation = "arcsin"),
                 '`vardir` is 0 for "5", "7"', fixed = TRUE, class = "tavren_warning_exact")
  expect_no_warning(by_size <- fh_fit(p ~ x, d, vardir = "pv", transformation = "arcsin",
                                      n_eff = replace(rep(40, 20), c(5, 7), Inf)))
  for (fit in list(by_variance, by_size)) {
    expect_equal(fit$areas$eblup[c(5, 7)], d$p[c(5, 7)], tolerance = 1e-15)
    expect_identical(fit$model$exact, seq_len(20) %in% c(5, 7))
  }
})

test_that("under the arcsine with n_eff, vardir only gives the direct SEs", {
  # The sampling variances on the model scale come from n_eff: an NA in vardir leaves the area
  # in the sample, an NA in n_eff puts it out.
  d <- fh_areas(m = 20)
  d$p <- stats::plogis(d$y / 3)
  d$n <- 30
  d$v <- d$p * (1 - d$p) / d$n
  full <- fh_fit(p ~ x, d, vardir = "v", n_eff = "n", transformation = "arcsin")
  no_variance <- fh_fit(p ~ x, d, vardir = replace(d$v, 4, NA), n_eff = "n",
                        transformation = "arcsin")
  expect_true(no_variance$areas$in_sample[4])
  expect_identical(no_variance$areas$direct_se[4], NA_real_)
  expect_equal(no_variance$areas$eblup, full$areas$eblup)
  no_size <- fh_fit(p ~ x, d, vardir = "v", n_eff = replace(d$n, 4, NA),
                    transformation = "arcsin")
  expect_false(no_size$areas$in_sample[4])
  expect_equal(no_size$sigma2_v,
               fh_fit(p ~ x, d[-4, ], vardir = "v", n_eff = "n", transformation = "arcsin")$sigma2_v)
})
