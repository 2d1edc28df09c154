# The Fay-Herriot fit: estimates against the dense likelihood, the boundary, out-of-sample areas,
# input errors and the methods.

test_that("fh_fit() maximises the dense likelihood or solves the moment equation", {
  d <- fh_areas()
  X <- cbind(1, d$x)
  for (method in c("REML", "ML", "FH")) {
    fit <- fh_fit(y ~ x, d, vardir = "psi", area = "area", method = method)
    A <- fh_dense_estimate(X, d$y, d$psi, method)
    ref <- fh_dense_loglik(A, X, d$y, d$psi, reml = method == "REML")
    expect_equal(fit$sigma2_v, A, tolerance = 1e-7, info = method)
    expect_equal(unname(coef(fit)), ref$beta, tolerance = 1e-7, info = method)
    expect_equal(unname(vcov(fit)), ref$vcov, tolerance = 1e-7, info = method)
    if (method != "FH") expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-9)
    gamma <- A / (A + d$psi)
    expect_equal(fit$areas$eblup, gamma * d$y + (1 - gamma) * drop(X %*% ref$beta),
                 tolerance = 1e-7, info = method)
  }
})

test_that("the ML fit agrees with nlme with the sampling variances fixed", {
  skip_if_not_installed("nlme")
  d <- fh_areas(m = 40, seed = 5)
  d$area <- factor(d$area)
  ref <- nlme::lme(y ~ x, random = ~ 1 | area, weights = nlme::varFixed(~ psi), data = d,
                   method = "ML", control = nlme::lmeControl(sigma = 1))
  fit <- fh_fit(y ~ x, d, vardir = "psi", area = "area", method = "ML")
  expect_equal(fit$sigma2_v, as.numeric(nlme::VarCorr(ref)[1, 1]), tolerance = 1e-5)
  expect_equal(coef(fit), nlme::fixef(ref), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-8)
  expect_equal(AIC(fit), AIC(ref), tolerance = 1e-8)
})

test_that("a variance estimate at the boundary is exactly 0, with a warning", {
  # Direct estimates on the regression line: no room for area effects under any method.
  d <- fh_areas(sigma2_v = 0, seed = 3)
  d$y <- 1 + 2 * d$x + rep_len(c(-0.1, 0.1), nrow(d)) * sqrt(d$psi) / 4
  for (method in c("REML", "ML", "FH")) {
    expect_warning(fit <- fh_fit(y ~ x, d, vardir = "psi", method = method),
                   class = "tavren_warning_boundary")
    expect_identical(fit$sigma2_v, 0)
    expect_identical(fit$areas$gamma, rep(0, nrow(d)))
    expect_equal(fit$areas$eblup, fit$model$synthetic)
    expect_output(print(fit), "sigma2_v estimated as 0")
  }
})

test_that("areas without a direct estimate or its variance are predicted synthetically", {
  d <- fh_areas(missing = 3)
  d$psi[7] <- NA
  fit <- fh_fit(y ~ x, d, vardir = "psi", area = "area")
  inside <- fh_fit(y ~ x, d[-c(3, 7), ], vardir = "psi", area = "area")
  expect_identical(fit$areas$in_sample, !seq_len(nrow(d)) %in% c(3, 7))
  expect_equal(fit$sigma2_v, inside$sigma2_v)
  expect_equal(fit$areas$eblup[c(3, 7)], drop(cbind(1, d$x[c(3, 7)]) %*% coef(inside)))
  expect_equal(fit$areas$eblup[-c(3, 7)], inside$areas$eblup)
  expect_identical(nobs(fit), nrow(d) - 2L)
})

test_that("fh_fit() rejects malformed input with classed errors naming the areas", {
  d <- fh_areas(m = 12)
  d$x2 <- 2 * d$x
  d$lab <- d$area
  d$lab[4] <- d$lab[3]
  cases <- list(
    list(args = list(vardir = replace(d$psi, c(2, 5), c(0, -1))),
         msg = '`vardir` must give positive, finite sampling variances for every area with a direct estimate; "a02", "a05" have'),
    list(args = list(vardir = replace(d$psi, 6, Inf)), msg = '"a06" has a non-positive or infinite one'),
    list(args = list(vardir = "nope"), msg = 'there is no column "nope"'),
    list(args = list(vardir = d$psi[-1]), msg = "`vardir` must be a column name or one number per row of `data` (12)"),
    list(args = list(formula = y ~ x + x2), msg = '"x2" is a linear combination'),
    list(args = list(data = d[1:2, ]), msg = "more areas with a direct estimate (2) than coefficients (2): at least 3"),
    list(args = list(area = "lab"), msg = '`area` must list each area once, but repeats "a03"'),
    list(args = list(data = replace(d, "x", list(replace(d$x, 9, NA)))),
         msg = 'known and finite for every area, including those without a direct estimate; "a09" has'),
    list(args = list(transformation = "log", data = replace(d, "y", list(replace(abs(d$y) + 1, 4, -1)))),
         msg = 'must be positive under the log transformation; "a04" is not'),
    list(args = list(transformation = "arcsin", data = replace(d, "y", list(replace(stats::plogis(d$y), 1, 1.5)))),
         msg = 'proportions in [0, 1] under the arcsin transformation; "a01" is outside'),
    list(args = list(transformation = "arcsin", data = replace(d, "y", list(replace(stats::plogis(d$y), 2, 1)))),
         msg = 'The effective sample sizes (`n_eff`, or p (1 - p) / `vardir` where it is NULL) must be positive and finite for every area with a direct estimate; "a02" has'),
    list(args = list(method = "MM"), msg = '`method` must be one of "REML" or "ML" or "FH"'),
    list(args = list(back_transformation = "naive"), msg = '`back_transformation` must be one of "none"'))
  base <- list(formula = y ~ x, data = d, vardir = "psi", area = "area")
  for (case in cases) {
    args <- base
    args[names(case$args)] <- case$args
    expect_error(do.call(fh_fit, args), case$msg, fixed = TRUE,
                 class = "tavren_error_input", info = case$msg)
  }
})

test_that("summary() reports shrinkage, coefficient tests and the standardised residuals", {
  d <- fh_areas(m = 30)
  fit <- fh_mse(fh_fit(y ~ x, d, vardir = "psi", area = "area"))
  s <- summary(fit)
  A <- fit$sigma2_v
  z <- (d$y - fit$model$synthetic) / sqrt(A + d$psi)
  expect_equal(residuals(fit), z)
  expect_equal(unname(s$shrinkage), unname(stats::quantile(A / (A + d$psi), (0:4) / 4)))
  expect_equal(s$diagnostics[1, "Shapiro-Wilk p"], stats::shapiro.test(z)$p.value)
  expect_equal(s$coefficients[, "Pr(>|z|)"],
               2 * stats::pnorm(-abs(coef(fit) / sqrt(diag(vcov(fit))))))
  expect_equal(unname(confint(fit)[2, ]),
               coef(fit)[[2]] + c(-1, 1) * stats::qnorm(0.975) * sqrt(vcov(fit)[2, 2]))
  out <- capture.output(s)
  expect_true(any(grepl("Analytic MSE (Prasad-Rao).", out, fixed = TRUE)))
  expect_true(any(grepl("CV gain (CV of the direct estimate / CV of the EBLUP) over 30 areas",
                        out, fixed = TRUE)))
})

test_that("the quality table puts the direct estimates and the EBLUPs side by side", {
  d <- fh_areas(missing = 2)
  fit <- fh_fit(y ~ x, d, vardir = "psi", area = "area")
  expect_named(as.data.frame(fit), c("area", "direct", "direct_se", "direct_cv", "eblup"))
  table <- as.data.frame(fh_mse(fit))
  expect_named(table, c("area", "direct", "direct_se", "direct_cv", "eblup", "mse", "rmse",
                        "cv", "cv_gain"))
  expect_identical(table$area, d$area)
  expect_equal(table$direct_cv, 100 * sqrt(d$psi) / abs(d$y))
  expect_equal(table$cv, 100 * sqrt(table$mse) / abs(table$eblup))
  expect_identical(is.na(table$cv_gain), is.na(d$y))
})

test_that("plot() draws its four panels and checks its arguments", {
  fit <- fh_mse(fh_fit(y ~ x, fh_areas(missing = 1), vardir = "psi"))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path, width = 900, height = 900)
  graphics::par(mfrow = c(2, 2))
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(path), 10000)
  expect_error(plot(fit, which = 5), "`which` must hold panel numbers from 1 to 4",
               class = "tavren_error_input")
})

test_that("the variance search finds the root, stops at 0 and reports a score that never turns", {
  # Scores of A with their root (NA: none), and a poor "information" that forces bisection.
  cases <- list(
    list(score = function(A) 2 - A, information = 1, root = 2),
    list(score = function(A) exp(-A) - 0.25, information = 1e-3, root = log(4)),
    list(score = function(A) -1 - A, information = 1, root = 0),
    list(score = function(A) 1, information = 1, root = NA))
  for (case in cases) {
    found <- solve_variance_equation(function(A) A, function(A) {
      list(score = case$score(A), information = case$information)
    }, start = 1)
    if (is.na(case$root)) {
      expect_false(found$converged)
    } else {
      expect_true(found$converged)
      expect_equal(found$A, case$root, tolerance = 1e-9)
    }
  }
})
