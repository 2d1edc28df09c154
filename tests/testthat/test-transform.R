# The Box-Cox transformation, its parameter and profile likelihood: against nlme on a fine grid,
# under changes of unit, on samples with a known parameter, and in round trips through the native
# back-transformation.

test_that("the Box-Cox profile likelihood matches nlme's plus the Jacobian, and its maximum is found", {
  skip_if_not_installed("nlme")
  pop <- simulate_population()
  d <- pop$sample
  X <- cbind(1, d$x)
  codes <- match(d$area, unique(d$area)) - 1L
  m <- length(unique(d$area))
  for (reml in c(TRUE, FALSE)) {
    grid <- seq(-0.6, 0.6, by = 0.01)
    # The restricted likelihood is that of n - p contrasts: it takes the Jacobian of n - p units.
    weight <- if (reml) (nrow(X) - ncol(X)) / nrow(X) else 1
    brute <- vapply(grid, function(lambda) {
      d$z <- tavren:::box_cox(d$income, lambda)
      fit <- nlme::lme(z ~ x, random = ~ 1 | area, data = d, method = if (reml) "REML" else "ML",
                       control = nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12))
      as.numeric(logLik(fit)) + weight * (lambda - 1) * sum(log(d$income))
    }, numeric(1))
    ours <- vapply(grid, function(lambda) {
      tavren:::box_cox_profile(lambda, box_cox_model(d$income, X, codes, m, reml))
    }, numeric(1))
    # Equal up to a constant (nlme's REML likelihood adds a term in X alone).
    expect_lt(diff(range(ours - brute)), 1e-5)
    lambda <- tavren:::estimate_box_cox(box_cox_model(d$income, X, codes, m, reml))
    expect_lt(abs(lambda - grid[which.max(brute)]), 0.01, label = paste("reml =", reml))
    expect_gte(tavren:::box_cox_profile(lambda, box_cox_model(d$income, X, codes, m, reml)),
               max(ours) - 1e-9)
  }
})

test_that("the shift and the transformation are validated and resolved", {
  y <- c(-2.5, 0, 3)
  resolve <- function(...) tavren:::resolve_transform(..., y = y)
  expect_equal(resolve("log", "auto", NULL)$shift, 4)
  expect_equal(resolve("log", 3, NULL)$shift, 3)
  expect_equal(resolve("none", 0, NULL), list(type = "none", shift = 0, lambda = 1))
  expect_equal(resolve("box_cox", 3, 0.5)$lambda, 0.5)
  bad <- list(list(args = list("log", 0, NULL), msg = "must be positive after the shift"),
              list(args = list("box_cox", 2.5, NULL), msg = "must be positive after the shift"),
              list(args = list("log", "large", NULL), msg = "`shift` must be one finite number"),
              list(args = list("box_cox", 3, NA), msg = "`lambda` must be NULL"),
              list(args = list("sqrt", 0, NULL), msg = "`transformation` must be one of"))
  for (case in bad) {
    expect_error(do.call(resolve, case$args), case$msg, class = "tavren_error_input", fixed = TRUE)
  }
})

# A sample of the nested-error model on the Box-Cox scale with parameter `lambda`, p coefficients,
# in units of `unit` (incomes in cents, say): m areas of `size` units each.
simulate_box_cox_sample <- function(lambda, unit, m = 15, size = 10, p = 8, seed = 1) {
  withr::with_seed(seed, {
    n <- m * size
    codes <- rep(seq_len(m) - 1L, each = size)
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
    z <- 2 + drop(X[, -1] %*% rep(0.4, p - 1)) + rnorm(m, sd = 0.2)[codes + 1L] +
      rnorm(n, sd = 0.5)
    list(y = unit * (lambda * z + 1)^(1 / lambda), X = X, codes = codes, m = m)
  })
}
estimate_lambda <- function(d, y = d$y, reml) {
  tavren:::estimate_box_cox(box_cox_model(y, d$X, d$codes, d$m, reml))
}

test_that("the estimated Box-Cox parameter does not depend on the unit of the response", {
  # The profiles of k y and y differ by a constant; the estimates must agree to far below the
  # scatter of a search that compares profile values (a few 1e-8).
  d <- simulate_box_cox_sample(lambda = 0.5, unit = 1)
  for (reml in c(TRUE, FALSE)) {
    reference <- estimate_lambda(d, reml = reml)
    for (k in -3:3) {
      expect_lt(abs(estimate_lambda(d, d$y * 10^k, reml) - reference), 1e-8,
                label = sprintf("lambda at y * 1e%d, reml = %s", k, reml))
    }
  }
})

test_that("REML and ML estimate a known Box-Cox parameter alike in large units", {
  # Incomes in units of 1e4 with lambda = 0.5 and p = 8 coefficients among n = 150 units. The
  # standard error of the estimate (from the curvature of the ML profile, the observed
  # information) is about 0.066; both estimates lie within 3 of it from the true 0.5, and, as
  # estimates from the same sample that differ by a term of order p / n, within a quarter of it
  # of each other. Taking the Jacobian of all n units under REML would put its estimate at 1.25,
  # more than 10 standard errors away: the check below shows that the design sees it.
  d <- simulate_box_cox_sample(lambda = 0.5, unit = 1e4)
  reml <- estimate_lambda(d, reml = TRUE)
  ml <- estimate_lambda(d, reml = FALSE)
  profile <- function(lambda, reml) {
    tavren:::box_cox_profile(lambda, box_cox_model(d$y, d$X, d$codes, d$m, reml))
  }
  h <- 0.01
  se <- 1 / sqrt(-(profile(ml + h, FALSE) - 2 * profile(ml, FALSE) + profile(ml - h, FALSE)) / h^2)
  expect_lt(abs(ml - 0.5), 3 * se)
  expect_lt(abs(reml - 0.5), 3 * se)
  expect_lt(abs(reml - ml), se / 4)
  p <- ncol(d$X)
  all_units <- function(lambda) {
    profile(lambda, TRUE) + p / length(d$y) * (lambda - 1) * sum(log(d$y))
  }
  expect_gt(abs(optimize(all_units, c(-2, 2), maximum = TRUE)$maximum - ml), 3 * se)
})

test_that("the Box-Cox transformation and its native inverse round-trip to rounding for any lambda", {
  # Forward in R, back through the EBP's native back-transformation (one census without spread:
  # eta itself), vectorised and scalar alike (the largest y fall beyond the vectorised range for
  # lambda = 2). A rounding of z comes back magnified by the condition number of the inverse,
  # |z| y^-lambda = |expm1(-lambda log y) / lambda| (|log y| near lambda = 0, large where z nears
  # -1 / lambda), one of the inverse's exponent by |log y|. Near lambda = 0 the forward
  # transformation also matches its series log y + lambda log(y)^2 / 2 + lambda^2 log(y)^3 / 6,
  # exact to rounding there.
  y <- exp(seq(-20, 20, length.out = 801))
  L <- log(y)
  for (lambda in c(-1e-9, 1e-9, 1e-7, 1e-3, 0.5, 2)) {
    z <- tavren:::box_cox(y, lambda)
    back <- tavren:::ebp_draw_area_cpp(z, numeric(0), 0, 0, 0, 2L, 0, lambda, 1L, c(1, 2),
                                       0L)[[1L]]
    tolerance <- 8 * .Machine$double.eps * (pmax(1, abs(L)) + abs(expm1(-lambda * L) / lambda))
    expect_true(all(abs(back / y - 1) <= tolerance), label = paste("round trip at", lambda))
    if (abs(lambda) < 1e-6) {
      series <- L + lambda * L^2 / 2 + lambda^2 * L^3 / 6
      expect_true(all(abs(z - series) <= 4 * .Machine$double.eps * abs(series)),
                  label = paste("forward at", lambda))
    }
  }
  # Below kBoxCoxZero the transformation is the log, to rounding, and the inverse exp().
  expect_identical(tavren:::box_cox(y, 1e-21), log(y))
  inverse <- function(type, lambda) {
    tavren:::ebp_draw_area_cpp(log(y), numeric(0), 0, 0, 0, type, 0, lambda, 1L, c(1, 2),
                               0L)[[1L]]
  }
  expect_identical(inverse(2L, -1e-21), inverse(1L, 0))
})

test_that("EBPs of values beyond the bound of a Box-Cox with lambda < 0 are NA, with a warning", {
  # With lambda = -0.25 transformed values of 4 or more have no income; the model's normal draws
  # reach them in a03's Monte Carlo censuses and in the bootstrap populations of a01 and a03. The
  # head count is the share of draws below the line on either scale, so the EBP of the response
  # z = box_cox(income) at the transformed line, untransformed, is the reference: to the bit,
  # in every area and every bootstrap population.
  pop <- simulate_population(m = 4, N = 30, n = 6)
  run <- function(formula, data, ...) {
    withr::with_seed(3, bhf_ebp(formula, data, "area", pop$census[c("area", "x")], L = 5, B = 2,
                                ...))
  }
  warned <- NULL
  ebp <- withCallingHandlers(
    run(income ~ x, pop$sample, transformation = "box_cox", lambda = -0.25, poverty_line = 5),
    tavren_warning_transform_range = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  for (part in c('Simulated values of 1 area ("a03") have no finite back-transform (under the',
                 "lambda = -0.25, transformed values of 4 or more are beyond every value",
                 'as are those MSEs of 1 area ("a01")', '`transformation = "log"`')) {
    expect_match(warned, part, fixed = TRUE)
  }
  transformed <- transform(pop$sample, z = tavren:::box_cox(income, -0.25))
  z_scale <- suppressWarnings(run(z ~ x, transformed, poverty_line = tavren:::box_cox(5, -0.25)),
                              classes = "tavren_warning_undefined_indicator")
  for (part in c("estimates", "mse")) {
    values <- as.matrix(ebp[[part]][tavren:::indicator_names])
    expect_false(any(is.nan(values) | is.infinite(values)), label = part)
    expect_identical(ebp[[part]]$fgt0, z_scale[[part]]$fgt0, label = part)
    expect_true(all(is.finite(ebp[[part]]$fgt1)), label = part)
  }
  expect_identical(is.na(ebp$estimates$mean), c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(is.na(ebp$mse$mean), c(TRUE, FALSE, TRUE, FALSE))
  # A benchmark of the mean would spread a03's NA over all areas: refused, unless a03 takes no
  # part; the head count, finite everywhere, is benchmarked.
  expect_error(benchmark(ebp, target = list(mean = 10)), 'NA in area "a03"',
               class = "tavren_error_input")
  shares <- c(1, 1, 0, 1)
  kept <- benchmark(ebp, target = list(mean = 10), shares = shares)
  expect_equal(sum(shares * kept$estimates$mean, na.rm = TRUE) / 3, 10)
  expect_true(is.na(kept$estimates$mean[3]))
  counted <- benchmark(ebp, target = list(fgt0 = 0.4))
  expect_true(all(is.finite(counted$estimates$fgt0)))
})

test_that("an EBP that is NA beyond the Box-Cox bound has an NA MSE, whatever its bootstrap gave", {
  # Under seed 32, a03's Monte Carlo censuses reach the bound but its bootstrap populations do
  # not: its EBP of the mean is undefined, and an MSE beside it would describe nothing.
  pop <- simulate_population(m = 4, N = 30, n = 6)
  ebp <- suppressWarnings(withr::with_seed(32, bhf_ebp(
    income ~ x, pop$sample, "area", pop$census[c("area", "x")], L = 5, B = 2,
    transformation = "box_cox", lambda = -0.25, poverty_line = 5)),
    classes = "tavren_warning_transform_range")
  expect_true(anyNA(ebp$estimates$mean))
  for (name in tavren:::indicator_names) {
    expect_true(all(is.na(ebp$mse[[name]][is.na(ebp$estimates[[name]])])), label = name)
  }
  expect_true(all(is.finite(ebp$mse$fgt0)))
})

# A sample of G regions of `per` areas of `size` units from the two-fold model on the Box-Cox
# scale with parameter `lambda`, errors of known scales k (k2 = k^2), in units of `unit`.
simulate_box_cox_twofold <- function(lambda = 0.3, unit = 1, G = 6, per = 3, size = 6, seed = 4) {
  withr::with_seed(seed, {
    m <- G * per
    area <- rep(seq_len(m), each = size)
    region <- (area - 1L) %/% per + 1L
    x <- rnorm(m * size)
    k <- runif(m * size, 0.5, 2)
    z <- 3 + 0.5 * x + rnorm(G, sd = 0.4)[region] + rnorm(m, sd = 0.3)[area] +
      rnorm(m * size, sd = 0.3 * k)
    data.frame(y = unit * (lambda * z + 1)^(1 / lambda), x = x, k2 = k^2, area = factor(area),
               region = factor(region))
  })
}

# The models of the two-fold model, of the one-fold model with known scales and of the
# two-fold model with known scales of `d`.
twofold_box_cox_models <- function(d, y = d$y, reml = TRUE) {
  X <- cbind(1, d$x)
  codes <- as.integer(d$area) - 1L
  m <- nlevels(d$area)
  area_region <- as.integer(d$region[match(seq_len(m), as.integer(d$area))]) - 1L
  regions <- list(area_region = area_region, n = nlevels(d$region))
  list(regions = box_cox_model(y, X, codes, m, reml, regions = regions),
       scales = box_cox_model(y, X, codes, m, reml, scales = sqrt(d$k2)),
       regions_scales = box_cox_model(y, X, codes, m, reml, scales = sqrt(d$k2),
                                     regions = regions))
}

test_that("lambda under regions, known scales or both maximises nlme's profile of that model", {
  skip_if_not_installed("nlme")
  d <- simulate_box_cox_twofold()
  models <- twofold_box_cox_models(d)
  control <- nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12)
  reference <- list(
    regions = function(data) nlme::lme(z ~ x, random = ~ 1 | region/area, data = data,
                                       method = "REML", control = control),
    scales = function(data) nlme::lme(z ~ x, random = ~ 1 | area, data = data, method = "REML",
                                      weights = nlme::varFixed(~ k2), control = control),
    regions_scales = function(data) {
      nlme::lme(z ~ x, random = ~ 1 | region/area, data = data, method = "REML",
                weights = nlme::varFixed(~ k2), control = control)
    })
  # The restricted likelihood takes the Jacobian of n - p units.
  weight <- (nrow(d) - 2) / nrow(d)
  for (model in names(models)) {
    lambda <- tavren:::estimate_box_cox(models[[model]])
    grid <- lambda + seq(-0.06, 0.06, by = 0.005)
    brute <- vapply(grid, function(l) {
      fit <- reference[[model]](transform(d, z = tavren:::box_cox(y, l)))
      as.numeric(logLik(fit)) + weight * (l - 1) * sum(log(d$y))
    }, numeric(1))
    ours <- tavren:::box_cox_profile(grid, models[[model]])
    # nlme's REML likelihood differs from ours by a term in X alone: a constant in lambda.
    expect_lt(diff(range(ours - brute)), 1e-5, label = model)
    # The estimate is the grid's best point within a step, and no grid point beats it.
    expect_lt(abs(lambda - grid[which.max(brute)]), 0.005, label = model)
    expect_gte(tavren:::box_cox_profile(lambda, models[[model]]), max(ours) - 1e-9)
  }
  # The profile sees the model: it differs from the one-fold homoscedastic profile by more than
  # a constant.
  grid <- seq(-0.5, 1, by = 0.25)
  plain <- tavren:::box_cox_profile(grid, box_cox_model(d$y, cbind(1, d$x),
                                                       as.integer(d$area) - 1L, nlevels(d$area),
                                                       TRUE))
  for (model in names(models)) {
    expect_gt(diff(range(tavren:::box_cox_profile(grid, models[[model]]) - plain)), 0.1,
              label = model)
  }
})

test_that("the profile with the alpha model refits it at each lambda, as nlme and lm do", {
  skip_if_not_installed("nlme")
  d <- simulate_box_cox_twofold(seed = 6)
  d$w <- log(d$k2)
  X <- cbind(1, d$x)
  Z <- cbind(1, d$w)
  model <- box_cox_model(d$y, X, as.integer(d$area) - 1L, nlevels(d$area), TRUE, alpha_Z = Z)
  control <- nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12)
  reference <- function(l) {
    d$z <- tavren:::box_cox(d$y, l)
    plain <- nlme::lme(z ~ x, random = ~ 1 | area, data = d, method = "REML", control = control)
    e <- residuals(plain, level = 1)
    A <- 1.05 * max(e^2)
    reg <- lm(log(e^2 / (A - e^2)) ~ w, data = d)
    B <- exp(fitted(reg))
    v <- A * B / (1 + B) + 0.5 * summary(reg)$sigma^2 * A * B * (1 - B) / (1 + B)^3
    d$v <- v / mean(v)
    scaled <- nlme::lme(z ~ x, random = ~ 1 | area, data = d, method = "REML",
                        weights = nlme::varFixed(~ v), control = control)
    as.numeric(logLik(scaled)) + (nrow(d) - 2) / nrow(d) * (l - 1) * sum(log(d$y))
  }
  grid <- c(-0.5, 0, 0.3, 0.8)
  ours <- tavren:::box_cox_profile(grid, model)
  brute <- vapply(grid, reference, numeric(1))
  expect_lt(diff(range(ours - brute)), 1e-4)
  # The refitted scales move with lambda by steps (A follows the largest residual), so that the
  # profile is jagged on a fine scale: the estimate beats every point of the search's grid and
  # its neighbours.
  lambda <- tavren:::estimate_box_cox(model)
  top <- tavren:::box_cox_profile(lambda, model)
  expect_gte(top, max(tavren:::box_cox_profile(seq(-2, 2, by = 0.1), model)))
  expect_gte(top, max(tavren:::box_cox_profile(lambda + c(-1e-3, 1e-3), model)))
})

test_that("lambda under regions and under known scales does not depend on the unit of y", {
  d <- simulate_box_cox_twofold(lambda = 0.5)
  for (reml in c(TRUE, FALSE)) {
    reference <- lapply(twofold_box_cox_models(d, reml = reml), tavren:::estimate_box_cox)
    for (k in c(-3, 2)) {
      scaled <- lapply(twofold_box_cox_models(d, d$y * 10^k, reml), tavren:::estimate_box_cox)
      for (model in names(scaled)) {
        expect_lt(abs(scaled[[model]] - reference[[model]]), 1e-9,
                  label = sprintf("%s at y * 1e%d, reml = %s", model, k, reml))
      }
    }
  }
})

test_that("a model the core cannot fit at any lambda is an error, not a lambda", {
  d <- simulate_box_cox_twofold()
  model <- twofold_box_cox_models(d)$regions
  model$X <- cbind(model$X, diag(nrow(model$X)))  # more coefficients than units: no REML fit
  expect_error(tavren:::estimate_box_cox(model), "Estimation of the variance components failed")
})
