# The second-order MSE of every area from the general linear mixed model form (Rao and Molina,
# 2015, Section 5.2) with dense matrices: b_i(A) = A V^-1 e_i, g1 = A - A^2 (V^-1)_ii,
# g2 = d'(X'V^-1X)^-1 d with d = x_i - X'b_i, g3 = (db/dA)' V (db/dA) Vbar with db/dA =
# V^-1 e_i - A V^-2 e_i, and the bias of the variance estimator, which enters through dg1/dA:
# ML from the dense trace, FH in the closed form of Datta, Rao and Smith (2005). Out of the
# sample b_i = 0: g1 = A, g2 = x'(X'V^-1X)^-1 x, g3 = 0 and dg1/dA = 1. Returns the second-order
# estimate and its floor g2 + g3, the estimated distance from the best predictor.
dense_fh_mse <- function(fit, X_all, in_sample) {
  X <- X_all[in_sample, , drop = FALSE]
  psi <- fit$model$psi[in_sample]
  A <- fit$sigma2_v
  m <- nrow(X)
  Vi <- solve(diag(A + psi, m))
  C <- solve(crossprod(X, Vi %*% X))
  information <- 0.5 * sum(diag(Vi %*% Vi))
  s1 <- sum(diag(Vi))
  vbar <- if (fit$method == "FH") 2 * m / s1^2 else 1 / information
  bias <- switch(fit$method, REML = 0,
                 ML = -sum(diag(C %*% crossprod(X, Vi %*% Vi %*% X))) / (2 * information),
                 FH = 2 * (m * sum(diag(Vi %*% Vi)) - s1^2) / s1^3)
  out <- X_all[!in_sample, , drop = FALSE]
  second_order <- floor <- numeric(nrow(X_all))
  floor[!in_sample] <- rowSums((out %*% C) * out)
  second_order[!in_sample] <- A - bias + floor[!in_sample]
  for (i in seq_len(m)) {
    b <- A * Vi[, i]
    d <- X[i, ] - drop(crossprod(X, b))
    db <- Vi[, i] - A * (Vi %*% Vi)[, i]
    g2 <- drop(d %*% C %*% d)
    g3 <- sum(db^2 * (A + psi)) * vbar
    k <- which(in_sample)[i]
    floor[k] <- g2 + g3
    second_order[k] <- A - A^2 * Vi[i, i] + g2 + 2 * g3 - (psi[i] / (A + psi[i]))^2 * bias
  }
  list(second_order = second_order, floor = floor, mse = pmax(second_order, floor))
}

test_that("the analytic MSE is the second-order approximation of each method", {
  d <- fh_areas(m = 20, missing = c(4, 11))
  X_all <- cbind(1, d$x)
  for (method in c("REML", "ML", "FH")) {
    fit <- fh_mse(fh_fit(y ~ x, d, vardir = "psi", method = method))
    reference <- dense_fh_mse(fit, X_all, !is.na(d$y))
    expect_equal(fit$areas$mse, reference$mse, tolerance = 1e-6, info = method)
    expect_identical(fit$mse_method, "analytic")
  }
})

test_that("the analytic MSE at the boundary rests on g2 and g3", {
  d <- fh_areas(seed = 3)
  d$y <- 1 + 2 * d$x + rep_len(c(-0.1, 0.1), nrow(d)) * sqrt(d$psi) / 4
  fit <- suppressWarnings(fh_fit(y ~ x, d, vardir = "psi"))
  terms <- fh_analytic_terms(fit)
  expect_identical(terms$g1, rep(0, nrow(d)))
  expect_equal(fh_mse(fit)$areas$mse, dense_fh_mse(fit, cbind(1, d$x), rep(TRUE, nrow(d)))$mse,
               tolerance = 1e-6)
})

test_that("a second-order MSE below g2 + g3 is raised to it with a warning naming the areas", {
  # The moment method on 12 areas with sampling variances from 0.1 to 10 and sigma2_v = 0.1,
  # estimated as 0: the Datta-Rao-Smith estimate is negative in 5 areas (its bias term exceeds
  # g2 + 2 g3) and below g2 + g3 in the 9 of the largest sampling variances.
  d <- withr::with_seed(7, {
    d <- data.frame(area = sprintf("a%02d", 1:12), x = rnorm(12),
                    psi = exp(seq(log(0.1), log(10), length.out = 12)))
    d$y <- 1 + 2 * d$x + rnorm(12, sd = sqrt(0.1)) + rnorm(12, sd = sqrt(d$psi))
    d
  })
  fit <- suppressWarnings(fh_fit(y ~ x, d, vardir = "psi", area = "area", method = "FH"))
  expect_identical(fit$sigma2_v, 0)
  reference <- dense_fh_mse(fit, cbind(1, d$x), rep(TRUE, 12))
  expect_identical(which(reference$second_order < 0), 7:11)
  expect_warning(mse <- fh_mse(fit),
                 '"a04", "a05", "a06", "a07", "a08" and 4 more and is raised to it',
                 fixed = TRUE, class = "tavren_warning_mse")
  expect_equal(mse$areas$mse, reference$mse, tolerance = 1e-6)
  expect_identical(which(reference$second_order < reference$floor), 4:12)
  expect_true(all(is.finite(mse$areas$cv) & mse$areas$rmse > 0))
  # An area out of the sample is bounded by g2 alone: sigma2_v_hat - bias < 0 at the boundary.
  d$y[12] <- NA
  out <- suppressWarnings(fh_mse(suppressWarnings(
    fh_fit(y ~ x, d, vardir = "psi", area = "area", method = "FH"))))
  reference <- dense_fh_mse(out, cbind(1, d$x), !is.na(d$y))
  expect_lt(reference$second_order[12], reference$floor[12])
  expect_equal(out$areas$mse, reference$mse, tolerance = 1e-6)
})

test_that("the analytic MSE tracks the empirical MSE of simulated areas", {
  # 400 populations from one design (30 areas, two of them out of the sample), sigma2_v = 1:
  # the mean of each area's estimated MSE against its empirical MSE, on average over the areas.
  d <- fh_areas(m = 30, missing = c(5, 20))
  X <- cbind(1, d$x)
  out <- c(5, 20)
  runs <- withr::with_seed(11, replicate(400, {
    theta <- drop(X %*% c(1, 2)) + rnorm(30)
    d$y <- theta + rnorm(30, sd = sqrt(d$psi))
    d$y[out] <- NA
    fit <- fh_mse(suppressWarnings(fh_fit(y ~ x, d, vardir = "psi")))
    c(fit$areas$mse, (fit$areas$eblup - theta)^2)
  }))
  estimated <- rowMeans(runs[1:30, ])
  empirical <- rowMeans(runs[31:60, ])
  expect_equal(mean(estimated[-out]) / mean(empirical[-out]), 1, tolerance = 0.08)
  expect_equal(mean(estimated[out]) / mean(empirical[out]), 1, tolerance = 0.15)
})

test_that("the bootstrap MSE is reproducible and does not depend on ncores", {
  skip_on_os("windows")
  fit <- fh_fit(y ~ x, fh_areas(missing = 3), vardir = "psi")
  one <- withr::with_seed(1, fh_mse(fit, method = "bootstrap", B = 40, ncores = 1))
  expect_identical(withr::with_seed(1, fh_mse(fit, method = "bootstrap", B = 40, ncores = 2)),
                   one)
  expect_identical(one$bootstrap, list(B = 40L, used = 40L))
  expect_output(print(one), "Bootstrap MSE from 40 of 40 replicates.")
})

test_that("the bootstrap MSE agrees with the analytic one", {
  fit <- fh_fit(y ~ x, fh_areas(m = 30, missing = 3), vardir = "psi")
  boot <- withr::with_seed(3, fh_mse(fit, method = "bootstrap", B = 400))
  analytic <- fh_mse(fit)
  expect_equal(mean(boot$areas$mse), mean(analytic$areas$mse), tolerance = 0.1)
  expect_equal(boot$areas$mse[3], analytic$areas$mse[3], tolerance = 0.2)
})

test_that("fh_mse() rejects bad arguments and the analytic MSE of a transformed fit", {
  fit <- fh_fit(y ~ x, fh_areas(), vardir = "psi")
  d <- fh_areas()
  d$y <- exp(d$y / 4)
  logged <- fh_fit(y ~ x, d, vardir = d$psi * d$y^2 / 20, transformation = "log")
  cases <- list(list(call = quote(fh_mse(1)), msg = "`fit` must be a fit from fh_fit()"),
                list(call = quote(fh_mse(fit, method = "bootstrap", B = 0)), msg = "`B` must be a finite whole number"),
                list(call = quote(fh_mse(fit, method = "jackknife")), msg = "`method` must be one of"),
                list(call = quote(fh_mse(logged)), msg = 'use `method = "bootstrap"`'))
  for (case in cases) {
    expect_error(eval(case$call), case$msg, fixed = TRUE, class = "tavren_error_input")
  }
})
