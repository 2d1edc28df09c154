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
    list(args = list(vardir = replace(d$psi, c(2, 5), c(-0.5, -1))),
         msg = '`vardir` must give finite sampling variances of at least 0 (0: known exactly) for every area with a direct estimate; "a02", "a05" have negative'),
    list(args = list(vardir = replace(d$psi, 6, Inf)), msg = '"a06" has a negative or infinite one'),
    list(args = list(vardir = replace(d$psi, 7, NaN)), msg = '`vardir` must hold numbers or NA, not NaN; "a07" has NaN'),
    list(args = list(vardir = "nope"), msg = 'there is no column "nope"'),
    list(args = list(vardir = quote(psi)), msg = '`vardir` must name a column of `data` as text: write `vardir = "psi"`'),
    list(args = list(area = quote(lab)), msg = '`area` must name a column of `data` as text: write `area = "lab"`'),
    list(args = list(data = replace(d, "y", list(replace(d$y, c(3, 8, 11), c(Inf, NaN, -Inf))))),
         msg = 'The direct estimates (the response of `formula`) must be finite numbers, or NA where an area has none; "a03", "a08", "a11" are Inf or NaN'),
    list(args = list(data = replace(d, "y", list(d$y * 1e300))),
         msg = 'The sampling variances must not be so small against the direct estimates and the covariates that the model cannot be fitted in double precision; "a01", "a02"'),
    list(args = list(vardir = replace(d$psi, 5, 1e-300)),
         msg = 'cannot be fitted in double precision; "a05" has one too small'),
    list(args = list(data = replace(d, "x", list(d$x * 1e300))),
         msg = 'The covariates of `formula` must be of a magnitude whose coefficients and their variances are numbers in double precision; "x" is not'),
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
         msg = 'The effective sample sizes (`n_eff`, or p (1 - p) / `vardir` where it is NULL) must be positive for every area with a direct estimate; "a02" has one that is not'),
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

test_that("the fit does not depend on the units of the direct estimates or the covariates", {
  # The model is equivariant under y -> c y, psi -> c^2 psi, and a covariate's scale only
  # rescales its coefficient; the REML log-likelihood moves by -(m - p) log c and -log d.
  d <- fh_areas(m = 20, missing = 3)
  base <- fh_fit(y ~ x, d, vardir = "psi", area = "area")
  for (c in c(1e-100, 1e100, 1e150)) {
    fit <- fh_fit(y ~ x, transform(d, y = c * y, psi = c^2 * psi), vardir = "psi", area = "area")
    expect_equal(fit$sigma2_v / c^2, base$sigma2_v, tolerance = 1e-12, info = c)
    expect_equal(coef(fit) / c, coef(base), tolerance = 1e-12, info = c)
    expect_equal(vcov(fit) / c^2, vcov(base), tolerance = 1e-12, info = c)
    expect_equal(fit$areas$eblup / c, base$areas$eblup, tolerance = 1e-12, info = c)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(base)) - 17 * log(c),
                 tolerance = 1e-12, info = c)
  }
  for (c in c(1e-100, 1e100, 1e150)) {
    fit <- fh_fit(y ~ x, transform(d, x = x / c), vardir = "psi", area = "area")
    expect_equal(fit$sigma2_v, base$sigma2_v, tolerance = 1e-12, info = c)
    expect_equal(coef(fit), coef(base) * c(1, c), tolerance = 1e-12, info = c)
    expect_equal(fit$areas$eblup, base$areas$eblup, tolerance = 1e-12, info = c)
  }
})

test_that("direct estimates with negligible sampling variances give the regression's closed form", {
  # As psi -> 0 the model is the regression y = X beta + v with V = sigma2_v I: beta is the
  # least-squares fit, sigma2_v its residual variance RSS / (m - p) under REML and the moment
  # method and RSS / m under ML, and the EBLUPs are the direct estimates.
  d <- fh_areas(m = 20)
  d$p <- stats::plogis(d$y / 4)
  ols <- stats::lm(y ~ x, d)
  rss <- sum(stats::residuals(ols)^2)
  for (method in c("REML", "ML", "FH")) {
    fit <- fh_fit(y ~ x, d, vardir = d$psi * 1e-300, method = method)
    expect_equal(fit$sigma2_v, rss / (20 - if (method == "ML") 0 else 2), tolerance = 1e-9,
                 info = method)
    expect_equal(coef(fit), stats::coef(ols), tolerance = 1e-9, info = method)
    expect_equal(fit$areas$eblup, d$y, tolerance = 1e-14, info = method)
  }
  arcsin <- fh_fit(p ~ x, d, vardir = "psi", n_eff = rep(1e300, 20), transformation = "arcsin")
  transformed <- stats::lm(asin(sqrt(p)) ~ x, d)
  expect_equal(arcsin$sigma2_v, sum(stats::residuals(transformed)^2) / 18, tolerance = 1e-9)
  expect_equal(arcsin$areas$eblup, d$p, tolerance = 1e-12)
})

test_that("an area of sampling variance 0 keeps its direct estimate, with MSE 0", {
  # Known exactly, such areas take no part in the estimation: the other areas are fitted and
  # predicted as without them.
  d <- fh_areas(m = 20, missing = 4)
  d$psi[c(2, 9)] <- 0
  rest <- d[-c(2, 9), ]
  for (method in c("REML", "ML", "FH")) {
    # A warning names them, as a 0 from a sample of equal values would be no exact mean.
    expect_warning(fit <- fh_fit(y ~ x, d, vardir = "psi", area = "area", method = method),
                   paste('`vardir` is 0 for "a02", "a09": each is taken as known exactly, as an',
                         "area enumerated in full, and keeps its direct estimate as its EBLUP,",
                         "with MSE 0. Where a 0 is the variance estimate of a sample whose values",
                         "are all equal, give NA instead"),
                   fixed = TRUE, class = "tavren_warning_exact", info = method)
    ref <- fh_fit(y ~ x, rest, vardir = "psi", area = "area", method = method)
    expect_equal(fit$sigma2_v, ref$sigma2_v, info = method)
    expect_equal(coef(fit), coef(ref), info = method)
    expect_identical(fit$areas$eblup[c(2, 9)], d$y[c(2, 9)])
    expect_identical(fit$areas$gamma[c(2, 9)], c(1, 1))
    expect_identical(fit$areas$in_sample, !is.na(d$y))
    analytic <- fh_mse(fit)$areas
    expect_identical(analytic$mse[c(2, 9)], c(0, 0))
    expect_identical(as.data.frame(fh_mse(fit))$cv_gain[c(2, 9)], c(NA_real_, NA_real_))
    expect_equal(analytic[-c(2, 9), ], fh_mse(ref)$areas, ignore_attr = TRUE, info = method)
  }
  expect_output(print(fit), "19 areas with a direct estimate (2 known exactly, kept as they are); 1 predicted",
                fixed = TRUE)
  boot <- withr::with_seed(1, fh_mse(fit, method = "bootstrap", B = 10))
  expect_identical(boot$areas$mse[c(2, 9)], c(0, 0))
  expect_true(all(boot$areas$mse[-c(2, 9)] > 0))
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
