# The Slud-Maiti back-transformation of a log-scale Fay-Herriot fit: its predictor and analytic
# MSE against the second-order expansion done by quadrature and finite differences, and
# against simulated populations.

# A log-scale fixture: the direct estimates exp(y) with sampling variances psi exp(2y), so
# that the model-scale variances are psi exactly.
log_areas <- function(m = 20, missing = integer(0), seed = 2, sigma2_v = 1) {
  d <- fh_areas(m = m, missing = missing, seed = seed, sigma2_v = sigma2_v)
  data.frame(area = d$area, x = d$x, w = exp(d$y / 2), v = d$psi / 4 * exp(d$y))
}

# The second-order expansion for one area by quadrature over its residual r = y - x'beta ~
# N(0, V) and finite differences. T(r, a, d) is the log of the best predictor at sigma2_v = a
# and x'beta + d: x'beta + d + gamma(a) (r - d + psi / 2) in the sample, x'beta + d + a / 2 out
# of it. The plug-in bias of any f(r, a, d) is E[f_a E(a_hat - a | r) + f_d E(d_hat | r) +
# f_aa Vbar / 2 + f_dd xvx / 2], with E(a_hat - a | r) = bias + c (r^2 - V) (A_hat's scoring
# step), E(d_hat | r) = xvx r / V (the area's own weight in beta_hat), Vbar, bias and
# xvx = x'(X'V^-1X)^-1 x from dense matrices. Returns the predictor exp(T_hat - B), B the
# relative plug-in bias of exp(T), and the MSE estimate: M1(x'beta, A), the mean over r of the
# conditional variance exp(2T) (exp(g1) - 1), less its plug-in bias (derivatives in x'beta and
# A by finite differences), plus M2 = E[exp(2T) (T_a^2 Vbar + T_d^2 xvx)], the mean squared
# distance from the best predictor, below which the estimate is raised (`bounded`).
quadrature_slud_maiti <- function(fit) {
  mod <- fit$model
  A <- fit$sigma2_v
  keep <- mod$in_sample
  X <- mod$X[keep, , drop = FALSE]
  Vi <- diag(1 / (A + mod$psi[keep]))
  C <- solve(crossprod(X, Vi %*% X))
  information <- 0.5 * sum(diag(Vi %*% Vi))
  trace_Vi <- sum(diag(Vi))
  n <- nrow(X)
  vbar <- if (fit$method == "FH") 2 * n / trace_Vi^2 else 1 / information
  bias <- switch(fit$method, REML = 0,
                 ML = -sum(diag(C %*% crossprod(X, Vi %*% Vi %*% X))) / (2 * information),
                 FH = 2 * (n * sum(diag(Vi %*% Vi)) - trace_Vi^2) / trace_Vi^3)
  own <- if (fit$method == "FH") diag(Vi) / trace_Vi else 0.5 * diag(Vi %*% Vi) / information
  # E f(r), r ~ N(0, V), by 60-point Gauss-Hermite quadrature (probabilists' weights, from the
  # Jacobi matrix), exact to rounding for exp(c r) times polynomials of low degree.
  j <- seq_len(59)
  jacobi <- matrix(0, 60, 60)
  jacobi[cbind(j, j + 1)] <- jacobi[cbind(j + 1, j)] <- sqrt(j)
  e <- eigen(jacobi, symmetric = TRUE)
  expected <- function(f, V) sum(e$vectors[1, ]^2 * f(sqrt(V) * e$values))
  h <- 1e-4
  predictor <- mse <- distance <- numeric(length(keep))
  for (i in seq_along(keep)) {
    xvx <- drop(mod$X[i, ] %*% C %*% mod$X[i, ])
    psi <- mod$psi[i]
    V <- if (keep[i]) A + psi else 1
    c_own <- if (keep[i]) own[cumsum(keep)[i]] else 0
    T_at <- function(r, a = A, d = 0) {
      if (keep[i]) mod$synthetic[i] + d + a / (a + psi) * (r - d + psi / 2) else
        mod$synthetic[i] + d + a / 2 + 0 * r
    }
    g1 <- function(a) if (keep[i]) a * psi / (a + psi) else a
    plug_in_bias <- function(f) {
      expected(function(r) {
        f_a <- (f(r, A + h) - f(r, A - h)) / (2 * h)
        f_d <- (f(r, A, h) - f(r, A, -h)) / (2 * h)
        f_aa <- (f(r, A + h) - 2 * f(r) + f(r, A - h)) / h^2
        f_dd <- (f(r, A, h) - 2 * f(r) + f(r, A, -h)) / h^2
        E_d <- if (keep[i]) xvx * r / V else 0
        f_a * (bias + c_own * (r^2 - V)) + f_d * E_d + (f_aa * vbar + f_dd * xvx) / 2
      }, V)
    }
    best <- function(r, a = A, d = 0) exp(T_at(r, a, d))
    r_hat <- if (keep[i]) mod$y[i] - mod$synthetic[i] else 0
    predictor[i] <- best(r_hat) * exp(-plug_in_bias(best) / expected(best, V))
    M2 <- expected(function(r) {
      T_a <- (T_at(r, A + h) - T_at(r, A - h)) / (2 * h)
      T_d <- (T_at(r, A, h) - T_at(r, A, -h)) / (2 * h)
      exp(2 * T_at(r)) * (T_a^2 * vbar + T_d^2 * xvx)
    }, V)
    M1 <- function(d, a) {
      expected(function(r) exp(2 * (T_at(r, a) + d)) * (exp(g1(a)) - 1),
               if (keep[i]) a + psi else 1)
    }
    M1_a <- (M1(0, A + h) - M1(0, A - h)) / (2 * h)
    M1_aa <- (M1(0, A + h) - 2 * M1(0, A) + M1(0, A - h)) / h^2
    M1_dd <- (M1(h, A) - 2 * M1(0, A) + M1(-h, A)) / h^2
    mse[i] <- M1(0, A) - (M1_a * bias + M1_aa * vbar / 2 + M1_dd * xvx / 2) + M2
    distance[i] <- M2
  }
  list(predictor = predictor, mse = mse, M2 = distance, bounded = pmax(mse, distance))
}

test_that("the Slud-Maiti predictor and MSE are the second-order expansion of each method", {
  d <- log_areas(m = 12, missing = c(3, 8))
  for (method in c("REML", "ML", "FH")) {
    fit <- fh_mse(fh_fit(w ~ x, d, vardir = "v", method = method, transformation = "log",
                         back_transformation = "slud_maiti"))
    reference <- quadrature_slud_maiti(fit)
    expect_equal(fit$areas$eblup, reference$predictor, tolerance = 1e-7, info = method)
    expect_equal(fit$areas$mse, reference$bounded, tolerance = 1e-5, info = method)
    # The empirical best predictor has the same second-order MSE.
    corrected <- fh_mse(fh_fit(w ~ x, d, vardir = "v", method = method, transformation = "log",
                               back_transformation = "corrected"))
    expect_identical(corrected$areas$mse, fit$areas$mse)
    expect_output(print(fit), paste0("back-transformed by the Slud-Maiti method[\\s\\S]*",
                                     "Analytic MSE on the original scale \\(Slud-Maiti\\)"),
                  perl = TRUE)
  }
})

test_that("the Slud-Maiti predictor is nearly unbiased and its MSE tracks simulated populations", {
  skip_on_cran()
  # 600 populations from one design: 50 areas on the log scale, two out of the sample,
  # sigma2_v = 0.25, sampling variances 0.1 to 0.4 (in this design the second-order MSE is
  # within 1% from 50 areas, and some 8% short with 30; see also bench/fh-log.R). Per replicate,
  # the mean over the areas of each predictor's relative error and of the estimated and the
  # squared error, relative to E exp(theta_i)^2; the replicates are independent, which gives
  # the Monte Carlo errors, and each claim must hold within 3 of them.
  m <- 50
  R <- 600
  d <- withr::with_seed(5, data.frame(x = rnorm(m), psi = runif(m, 0.1, 0.4)))
  A <- 0.25
  xb <- 1 + 0.5 * d$x
  mean_value <- exp(xb + A / 2)
  runs <- withr::with_seed(6, replicate(R, {
    theta <- xb + rnorm(m, sd = sqrt(A))
    d$w <- exp(theta + rnorm(m, sd = sqrt(d$psi)))
    d$w[1:2] <- NA
    d$v <- d$psi * d$w^2
    fit <- suppressWarnings(fh_fit(w ~ x, d, vardir = "v", transformation = "log",
                                   back_transformation = "slud_maiti"))
    crude <- exp(fit$model$eblup + fh_analytic_terms(fit)$mse / 2)
    error <- fit$areas$eblup - exp(theta)
    c(slud_maiti = mean(error / mean_value), crude = mean((crude - exp(theta)) / mean_value),
      mse = mean(slud_maiti_mse(fit)$mse / mean_value^2), squared = mean(error^2 / mean_value^2))
  }))
  z <- function(v) mean(v) / (stats::sd(v) / sqrt(R))
  expect_lt(abs(z(runs["slud_maiti", ])), 3)
  expect_gt(z(runs["crude", ]), 3)
  expect_lt(abs(z(runs["mse", ] - runs["squared", ])), 3)
  # The test can tell: 3 Monte Carlo errors of the difference are under 7% of the MSE.
  difference <- runs["mse", ] - runs["squared", ]
  expect_lt(3 * stats::sd(difference) / sqrt(R), 0.07 * mean(runs["squared", ]))
})

test_that("the Slud-Maiti choice is refused where it does not apply", {
  d <- log_areas()
  d$p <- d$w / (1 + d$w)
  expect_error(fh_fit(p ~ x, d, vardir = "v", transformation = "arcsin",
                      back_transformation = "slud_maiti"),
               '`back_transformation` must be one of "corrected" or "naive"', fixed = TRUE,
               class = "tavren_error_input")
  crude <- fh_fit(w ~ x, d, vardir = "v", transformation = "log")
  expect_error(fh_mse(crude), 'refit it with `back_transformation = "slud_maiti"`', fixed = TRUE,
               class = "tavren_error_input")
})

test_that("a Slud-Maiti fit at sigma2_v = 0 gives finite predictions and MSEs", {
  # Direct estimates almost on the regression line: sigma2_v is estimated as 0, every area is
  # predicted by its bias-corrected synthetic value.
  d <- fh_areas(seed = 3, missing = 4)
  d$y <- 1 + 2 * d$x + rep_len(c(-0.1, 0.1), nrow(d)) * sqrt(d$psi) / 4
  d$w <- exp(d$y / 2)
  d$v <- d$psi / 4 * d$w^2
  expect_warning(fit <- fh_fit(w ~ x, d, vardir = "v", transformation = "log",
                               back_transformation = "slud_maiti"),
                 class = "tavren_warning_boundary")
  expect_identical(fit$sigma2_v, 0)
  expect_true(all(is.finite(fit$areas$eblup) & fit$areas$eblup > 0))
  expect_lt(max(abs(log(fit$areas$eblup) - fit$model$synthetic)), 0.1)
  expect_true(all(is.finite(fh_mse(fit)$areas$mse)))
  boot <- withr::with_seed(1, fh_mse(fit, method = "bootstrap", B = 20))
  expect_true(all(is.finite(boot$areas$mse) & boot$areas$mse > 0))
})

test_that("a Slud-Maiti MSE below the distance from the best predictor is raised to it", {
  # The moment method with sigma2_v small: estimated as 0, and the second-order estimate of the
  # two areas out of the sample is not positive (M1's bias correction exceeds M2).
  d <- log_areas(m = 12, missing = c(3, 8), seed = 9, sigma2_v = 0.1)
  fit <- suppressWarnings(fh_fit(w ~ x, d, vardir = "v", area = "area", method = "FH",
                                 transformation = "log", back_transformation = "slud_maiti"))
  expect_identical(fit$sigma2_v, 0)
  reference <- quadrature_slud_maiti(fit)
  expect_identical(which(reference$mse <= 0), c(3L, 8L))
  expect_identical(which(reference$mse < reference$M2), c(1:3, 5:6, 8:10, 12L))
  expect_warning(mse <- fh_mse(fit), '"a01", "a02", "a03", "a05", "a06" and 4 more and is raised',
                 fixed = TRUE, class = "tavren_warning_mse")
  expect_equal(mse$areas$mse, reference$bounded, tolerance = 1e-5)
  expect_true(all(mse$areas$mse > 0 & is.finite(mse$areas$cv)))
})
