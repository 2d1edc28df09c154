# The pseudo-EBLUP of You and Rao (2002) with its MSEs, and the weighted EBP of Guadarrama,
# Molina and Rao (2018), against dense computations, the unweighted fits and simulated populations.

# A sample of 14 areas with 2 to 9 units and unequal, response-related weights, a covariate whose
# mean is large next to its spread (as years are), and population means of 16 areas, two of them
# without sample units.
pseudo_data <- function(seed = 5) {
  withr::with_seed(seed, {
    sizes <- rep(2:8, 2)
    area <- rep(seq_along(sizes), sizes)
    n <- length(area)
    x1 <- 2000 + rnorm(n)
    x2 <- rexp(n)
    y <- 1 + 0.5 * (x1 - 2000) + 2 * x2 + rnorm(length(sizes), sd = 1)[area] + rnorm(n, sd = 1.5)
    w <- round(runif(n, 1, 20) * (1 + (y > median(y))), 2)
    pop <- data.frame(area = seq_len(16), x1 = 2000 + rnorm(16, sd = 0.3),
                      x2 = rexp(16))
    list(sample = data.frame(area = area, x1 = x1, x2 = x2, y = y, w = w), pop = pop)
  })
}

# The pseudo-EBLUP written area by area from the unit-level data, with the dense covariance
# V_i = sigma2_e diag(k^2) + sigma2_u 11' of each area (k = 1 for homoscedastic errors): beta_w,
# Phi_w = A^-1 [sum_i Z_i' W_i V_i W_i Z_i] A^-T, the area effects, delta_i = sum_j w~_ij^2 k_ij^2,
# the predictions and the analytic MSE g1 + g2 + 2 g3, whose g3 takes the information of
# (sigma2_u, sigma2_e) as 0.5 tr(V^-1 V_a V^-1 V_b) summed over the areas.
dense_pseudo <- function(X, y, w, area, Xmean, su, se, k = rep(1, length(y))) {
  p <- ncol(X)
  A <- M <- matrix(0, p, p)
  b <- numeric(p)
  areas <- seq_len(nrow(Xmean))
  gamma <- delta <- ybar <- numeric(length(areas))
  xbar <- matrix(0, length(areas), p)
  info <- matrix(0, 2, 2)
  for (i in unique(area)) {
    idx <- which(area == i)
    Xi <- X[idx, , drop = FALSE]
    wi <- w[idx]
    wt <- wi / sum(wi)
    ki <- k[idx]
    delta[i] <- sum(wt^2 * ki^2)
    gamma[i] <- su / (su + se * delta[i])
    xbar[i, ] <- colSums(wt * Xi)
    ybar[i] <- sum(wt * y[idx])
    Zi <- Xi - gamma[i] * matrix(xbar[i, ], length(idx), p, byrow = TRUE)
    Vi <- se * diag(ki^2, length(idx)) + su
    A <- A + t(Xi) %*% diag(wi, length(idx)) %*% Zi
    b <- b + t(Zi) %*% (wi * y[idx])
    M <- M + t(Zi) %*% diag(wi, length(idx)) %*% Vi %*% diag(wi, length(idx)) %*% Zi
    Vinv <- solve(Vi)
    D <- list(matrix(1, length(idx), length(idx)), diag(ki^2, length(idx)))
    for (r in 1:2) for (s in 1:2) {
      info[r, s] <- info[r, s] + 0.5 * sum(diag(Vinv %*% D[[r]] %*% Vinv %*% D[[s]]))
    }
  }
  beta <- drop(solve(A, b))
  Phi <- solve(A) %*% M %*% solve(t(A))
  u <- ifelse(delta > 0, gamma * (ybar - drop(xbar %*% beta)), 0)
  V <- solve(info)
  d <- Xmean - gamma * xbar
  g3 <- ifelse(delta > 0, delta^2 / (su + se * delta)^3 *
                 (se^2 * V[1, 1] + su^2 * V[2, 2] - 2 * su * se * V[1, 2]), 0)
  mse <- (1 - gamma) * su + rowSums((d %*% Phi) * d) + 2 * g3
  list(beta = beta, vcov = Phi, u = u, delta = delta, eblup = drop(Xmean %*% beta) + u, mse = mse)
}

pseudo_fit <- function(d, ...) {
  bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop, weights = "w", pseudo = TRUE, ...)
}

test_that("the pseudo-EBLUP, its coefficients' covariance and analytic MSE match a dense computation", {
  d <- pseudo_data()
  # Residuals that sum to 0 within every area leave no between-area variation: sigma2_u = 0,
  # where g3 of the areas without units must stay 0.
  flat <- d
  e <- withr::with_seed(1, rnorm(nrow(d$sample)))
  flat$sample$y <- 5 + e - ave(e, d$sample$area)
  X <- cbind(1, d$sample$x1, d$sample$x2)
  Xmean <- cbind(1, d$pop$x1, d$pop$x2)
  for (case in list(list(data = d, name = "unequal weights"), list(data = flat, name = "sigma2_u = 0"))) {
    quiet <- function(expr) suppressWarnings(expr, classes = "tavren_warning_boundary")
    fit <- quiet(pseudo_fit(case$data))
    plain <- quiet(bhf_fit(y ~ x1 + x2, case$data$sample, "area", pop_means = d$pop))
    expect_identical(c(fit$sigma2_u, fit$sigma2_e), c(plain$sigma2_u, plain$sigma2_e))
    ref <- dense_pseudo(X, case$data$sample$y, d$sample$w, d$sample$area, Xmean, fit$sigma2_u,
                        fit$sigma2_e)
    info <- case$name
    expect_equal(unname(fit$coefficients), ref$beta, tolerance = 1e-9, info = info)
    expect_equal(unname(fit$vcov), ref$vcov, tolerance = 1e-7, info = info)
    expect_equal(fit$areas$eblup, ref$eblup, tolerance = 1e-10, info = info)
    expect_equal(fit$areas$u, c(ref$u[1:14], NaN, NaN), tolerance = 1e-9, info = info)
    expect_equal(quiet(bhf_mse(fit, method = "analytic"))$areas$mse, ref$mse, tolerance = 1e-7,
                 info = info)
  }
  expect_identical(fit$sigma2_u, 0)
  # The weights move the coefficients away from the unweighted GLS ones.
  fit <- pseudo_fit(d)
  plain <- bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop)
  expect_gt(max(abs(fit$coefficients - plain$coefficients)), 1e-3)
})

test_that("with error scales the pseudo-EBLUP is You and Rao's with k, on the heteroscedastic fit", {
  d <- pseudo_data()
  d$sample$k <- withr::with_seed(4, exp(runif(nrow(d$sample), -0.7, 0.7)))
  fit <- pseudo_fit(d, k = "k")
  het <- bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop, k = "k")
  expect_identical(c(fit$sigma2_u, fit$sigma2_e), c(het$sigma2_u, het$sigma2_e))
  X <- cbind(1, d$sample$x1, d$sample$x2)
  ref <- dense_pseudo(X, d$sample$y, d$sample$w, d$sample$area, cbind(1, d$pop$x1, d$pop$x2),
                      fit$sigma2_u, fit$sigma2_e, d$sample$k)
  expect_equal(unname(fit$coefficients), ref$beta, tolerance = 1e-9)
  expect_equal(unname(fit$vcov), ref$vcov, tolerance = 1e-7)
  expect_equal(fit$areas$eblup, ref$eblup, tolerance = 1e-10)
  expect_equal(fit$pseudo$delta, ref$delta, tolerance = 1e-12)
  # The scales move delta and the predictions away from those of the fit without them.
  expect_gt(max(abs(fit$pseudo$delta - pseudo_fit(d)$pseudo$delta)), 1e-3)
  expect_error(bhf_mse(fit, method = "analytic"), "drawn unit by unit only",
               class = "tavren_error_input")
})

test_that("without covariates the pseudo-EBLUP shrinks the weighted area mean towards 0", {
  d <- pseudo_data()
  fit <- bhf_fit(y ~ 0, d$sample, "area", pop_means = d$pop["area"], weights = "w", pseudo = TRUE)
  s <- d$sample
  ybar_w <- tapply(s$w * s$y, s$area, sum) / tapply(s$w, s$area, sum)
  delta <- tapply(s$w^2, s$area, sum) / tapply(s$w, s$area, sum)^2
  gamma <- fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e * delta)
  expect_equal(fit$areas$eblup, c(unname(gamma * ybar_w), 0, 0), tolerance = 1e-12)
  expect_equal(bhf_mse(fit, method = "analytic")$areas$mse[15:16], rep(fit$sigma2_u, 2))
})

test_that("with equal weights the pseudo-EBLUP is the EBLUP without finite-population correction", {
  d <- pseudo_data()
  sizes <- setNames(rep(40, 16), d$pop$area)
  for (case in list(list(w = 1, method = "REML"), list(w = 37.5, method = "ML"))) {
    d$sample$w <- case$w
    plain <- bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop, method = case$method)
    # pop_sizes, which would give the EBLUP its correction, does not enter the pseudo-EBLUP.
    fit <- pseudo_fit(d, pop_sizes = sizes, method = case$method)
    info <- case$method
    expect_equal(fit$coefficients, plain$coefficients, tolerance = 1e-10, info = info)
    expect_equal(fit$vcov, plain$vcov, tolerance = 1e-9, info = info)
    expect_equal(fit$areas$eblup, plain$areas$eblup, tolerance = 1e-10, info = info)
    expect_equal(fit$areas$u, plain$areas$u, tolerance = 1e-9, info = info)
    if (case$method == "REML") {
      expect_equal(bhf_mse(fit, method = "analytic")$areas$mse,
                   bhf_mse(plain, method = "analytic")$areas$mse, tolerance = 1e-9)
    }
  }
  # Hajek direct estimates stay those of the weights.
  expect_equal(fit$areas$direct, plain$areas$direct, tolerance = 1e-12)
})

test_that("analytic and bootstrap MSEs of the pseudo-EBLUP follow its error over simulated populations", {
  d <- pseudo_data()
  fit <- pseudo_fit(d)
  X <- cbind(1, d$sample$x1, d$sample$x2)
  Xmean <- cbind(1, d$pop$x1, d$pop$x2)
  beta <- unname(fit$coefficients)
  R <- 300
  sq_err <- matrix(0, R, 16)
  analytic <- numeric(16)
  withr::with_seed(11, for (r in seq_len(R)) {
    u <- rnorm(16, sd = sqrt(fit$sigma2_u))
    sim <- d$sample
    sim$y <- drop(X %*% beta) + u[sim$area] + rnorm(nrow(sim), sd = sqrt(fit$sigma2_e))
    f <- suppressWarnings(pseudo_fit(list(sample = sim, pop = d$pop)))
    sq_err[r, ] <- (f$areas$eblup - drop(Xmean %*% beta) - u)^2
    # A fit with sigma2_u = 0 warns that its analytic MSE may understate the error.
    analytic <- analytic + suppressWarnings(bhf_mse(f, method = "analytic"),
                                            classes = "tavren_warning_boundary")$areas$mse / R
  })
  empirical <- colMeans(sq_err)
  boot <- withr::with_seed(3, bhf_mse(fit, B = 300))
  expect_identical(boot$bootstrap$used, 300L)
  # Over the areas, each estimate within about 3 Monte Carlo standard errors of the empirical MSE.
  expect_equal(mean(analytic / empirical), 1, tolerance = 0.08)
  expect_equal(mean(boot$areas$mse / empirical), 1, tolerance = 0.1)
  expect_equal(boot$areas$mse, empirical, tolerance = 0.35)
})

test_that("the pseudo-EBLUP bootstrap is reproducible under set.seed() and reports its replicates", {
  d <- pseudo_data()
  fit <- pseudo_fit(d)
  # 70 replicates span three blocks of the engine's sums, split unevenly across the threads.
  a <- withr::with_seed(2, bhf_mse(fit, B = 70))
  expect_identical(a, withr::with_seed(2, bhf_mse(fit, B = 70, ncores = 2)))
  d$sample$k <- withr::with_seed(4, exp(runif(nrow(d$sample), -0.7, 0.7)))
  scaled <- pseudo_fit(d, k = "k")
  b <- withr::with_seed(2, bhf_mse(scaled, B = 40))
  expect_identical(b, withr::with_seed(2, bhf_mse(scaled, B = 40, ncores = 2)))
  expect_gt(max(abs(b$areas$mse / a$areas$mse - 1)), 0.01)
  a <- withr::with_seed(2, bhf_mse(fit, B = 20))
  expect_identical(a$mse_method, "bootstrap")
  expect_identical(a$bootstrap$B, 20L)
  expect_true(all(a$areas$mse > 0))
  expect_output(print(fit), "Pseudo-EBLUPs with survey weights")
})

test_that("the pseudo-EBLUP bootstrap is the same under any future plan", {
  plain <- bhf_fit(y ~ x1 + x2, pseudo_data()$sample, "area", pop_means = pseudo_data()$pop)
  expect_error(bhf_mse(plain, B = 10, use_future = TRUE),
               "does not apply to the bootstrap of a one-fold fit", class = "tavren_error_input")
  fit <- pseudo_fit(pseudo_data())
  expect_mse_same_under_plans(fit, 70, 8, withr::with_seed(8, bhf_mse(fit, B = 70)))
})

test_that("predict() of a pseudo fit gives pseudo-EBLUPs for new population means", {
  d <- pseudo_data()
  fit <- pseudo_fit(d)
  new <- d$pop[c(16, 3, 1), ]
  expect_equal(predict(fit, newdata = new)$eblup, fit$areas$eblup[c(16, 3, 1)], tolerance = 1e-12)
})

test_that("bad weights and pseudo arguments are classed input errors naming the argument", {
  d <- pseudo_data()
  bad <- function(values) replace(d$sample$w, c(3, 9), values)
  cases <- list(
    list(args = list(pseudo = TRUE, weights = NULL), msg = "`pseudo = TRUE` needs `weights`"),
    list(args = list(pseudo = NA), msg = "`pseudo` must be TRUE or FALSE"),
    list(args = list(weights = bad(c(0, 1))), msg = "1 units have a weight that is missing, infinite, zero or negative (first: row 3)"),
    list(args = list(weights = bad(c(-1, NA))), msg = "(first: rows 3, 9)"),
    list(args = list(weights = bad(c(Inf, NaN))), msg = "`weights` must be positive finite"),
    list(args = list(weights = "v"), msg = "`weights` must name a column of `data`"))
  for (case in cases) {
    args <- modifyList(list(formula = y ~ x1 + x2, data = d$sample, area = "area",
                            pop_means = d$pop, weights = "w", pseudo = TRUE), case$args)
    expect_error(do.call(bhf_fit, args), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
  ml <- pseudo_fit(d, method = "ML")
  expect_error(bhf_mse(ml, method = "analytic"), "needs a REML fit", class = "tavren_error_input")
})

test_that("the weighted EBP with equal weights is the unweighted EBP", {
  pop <- simulate_population()
  run <- function(...) {
    withr::with_seed(4, bhf_ebp(income ~ x + group, pop$sample, "area", pop$census,
                                transformation = "log", L = 20, B = 3, ...))
  }
  plain <- run()
  equal <- run(weights = rep(2.5, nrow(pop$sample)))
  expect_equal(equal$estimates, plain$estimates, tolerance = 1e-8)
  expect_equal(equal$mse, plain$mse, tolerance = 1e-8)
  expect_equal(equal$fit$areas$eblup, plain$fit$areas$eblup, tolerance = 1e-10)
  expect_output(print(equal), "Survey-weighted: pseudo-EBPs")
})

test_that("the weighted EBP of the mean simulates around the pseudo-EBLUP, with and without scales", {
  pop <- simulate_population()
  s <- pop$sample
  s$w <- withr::with_seed(8, runif(nrow(s), 1, 30)) * (1 + (s$income > median(s$income)))
  s$y <- log(s$income)
  census <- pop$census
  census$k <- withr::with_seed(9, exp(runif(nrow(census), -0.5, 0.5)))
  s$k <- census$k[match(s$id, census$id)]
  L <- 400
  for (k in list(NULL, "k")) {
    info <- if (is.null(k)) "homoscedastic" else "scales"
    # Untransformed draws go below 0, where the Gini coefficient is undefined: not the point here.
    ebp <- withr::with_seed(1, suppressWarnings(
      bhf_ebp(y ~ x + group, s, "area", census, L = L, weights = "w", k = k),
      classes = "tavren_warning_undefined_indicator"))
    fit <- bhf_fit(y ~ x + group, s, "area", pop_data = census[c("area", "x", "group")],
                   weights = "w", pseudo = TRUE, k = k)
    expect_equal(unname(ebp$fit$coefficients), unname(fit$coefficients), tolerance = 1e-10,
                 info = info)
    expect_equal(ebp$fit$areas$eblup, fit$areas$eblup, tolerance = 1e-10, info = info)
    # The EBP of the mean is the census mean of x'beta_w plus the draws of u and e: within four
    # Monte Carlo standard errors of the pseudo-EBLUP, sqrt((sigma2_u (1 - gamma_w) +
    # sigma2_e mean(k^2) / N) / L), k = 1 without scales.
    gamma <- c(fit$pseudo$gamma, 0)[match(ebp$estimates$area, fit$areas$area)]
    k2 <- if (is.null(k)) 1 else tapply(census$k^2, census$area, mean)[ebp$estimates$area]
    se <- sqrt((fit$sigma2_u * (1 - gamma) + fit$sigma2_e * k2 / ebp$estimates$N) / L)
    expect_true(all(abs(ebp$estimates$mean - fit$areas$eblup) < 4 * se), info = info)
    expect_gt(max(abs(ebp$estimates$mean -
                        bhf_fit(y ~ x + group, s, "area", k = k,
                                pop_data = census[c("area", "x", "group")])$areas$eblup)), 0.01)
  }
})

test_that("the weighted EBP with a link keeps the sample's responses and draws the rest", {
  # Without a transformation the EBP of the mean of a linked census is, up to Monte Carlo error,
  # (sum of the sample's y + sum of the other units' x'beta_w + (N - n) u_w) / N with the
  # pseudo-EBLUP's beta_w and u_w; its Monte Carlo standard error is
  # sqrt(((N - n)^2 sigma2_u (1 - gamma_w) + (N - n) sigma2_e) / L) / N.
  pop <- simulate_population()
  s <- pop$sample
  s$w <- withr::with_seed(8, runif(nrow(s), 1, 30)) * (1 + (s$income > median(s$income)))
  s$y <- log(s$income)
  s$size <- withr::with_seed(9, sample(1:4, nrow(s), replace = TRUE))
  census <- pop$census
  census$size <- withr::with_seed(9, sample(1:4, nrow(census), replace = TRUE))
  census$size[s$id] <- s$size
  L <- 400
  run <- function(...) {
    withr::with_seed(1, suppressWarnings(bhf_ebp(y ~ x, s, "area", census, L = L, weights = "w",
                                                 ...),
                                         classes = "tavren_warning_undefined_indicator"))
  }
  ebp <- run(link = "id")
  fit <- ebp$fit
  beta <- unname(fit$coefficients)
  u <- c(fit$areas$u, 0)[match(ebp$estimates$area, fit$areas$area)]
  u[is.na(u)] <- 0
  others <- !census$id %in% s$id
  rest <- tapply(beta[1] + beta[2] * census$x[others], factor(census$area[others],
                                                               ebp$estimates$area), sum)
  observed <- tapply(s$y, factor(s$area, ebp$estimates$area), sum)
  observed[is.na(observed)] <- 0
  N <- ebp$estimates$N
  n <- ebp$estimates$n
  expected <- (observed + rest + (N - n) * u) / N
  gamma <- c(fit$pseudo$gamma, 0)[match(ebp$estimates$area, fit$areas$area)]
  gamma[is.na(gamma)] <- 0
  se <- sqrt(((N - n)^2 * fit$sigma2_u * (1 - gamma) + (N - n) * fit$sigma2_e) / L) / N
  expect_true(all(abs(ebp$estimates$mean - expected) < 4 * se))
  # The sample's units take part: the census EBP is measurably elsewhere.
  expect_gt(max(abs(run()$estimates$mean - expected) / se), 6)
  # The direct estimates do not depend on the link, with population weights too.
  weighted <- function(...) run(pop_weights = "size", ...)
  expect_identical(weighted(link = "id")$direct, weighted()$direct)
  expect_identical(ebp$direct, run()$direct)
})

test_that("the weighted EBP refuses bad weights", {
  pop <- simulate_population()
  s <- pop$sample
  expect_error(bhf_ebp(log(income) ~ x, s, "area", pop$census, L = 2,
                       weights = replace(rep(1, nrow(s)), 5, NA)),
               "(first: row 5)", class = "tavren_error_input", fixed = TRUE)
})

test_that("a pseudo fit keeps the unweighted model's likelihood and standardises its own effects", {
  d <- pseudo_data()
  fit <- pseudo_fit(d)
  plain <- bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(plain)), tolerance = 1e-12)
  # The effects gamma_iw (ybar_iw - xbar_iw' beta_w) over their sd sqrt(gamma_iw sigma2_u).
  w <- d$sample$w
  delta <- (tapply(w^2, d$sample$area, sum) / tapply(w, d$sample$area, sum)^2)[
    as.character(fit$sample$labels)]
  gamma <- as.vector(fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e * delta))
  expect_equal(tavren:::standardised_area_effects(fit),
               fit$sampled_u / sqrt(gamma * fit$sigma2_u))
  expect_false(isTRUE(all.equal(gamma, fit$sigma2_u /
                                  (fit$sigma2_u + fit$sigma2_e / fit$sample$counts))))
})

test_that("weights scaled by 1e-300 or 1e300 give the results of the weights as they are", {
  d <- pseudo_data()
  fits <- function(c) {
    s <- transform(d$sample, w = c * w)
    pseudo <- bhf_fit(y ~ x1 + x2, s, "area", pop_means = d$pop, weights = "w", pseudo = TRUE)
    list(pseudo = pseudo[c("coefficients", "vcov", "areas", "pseudo")],
         mse = bhf_mse(pseudo, method = "analytic")$areas$mse,
         plain = bhf_fit(y ~ x1 + x2, s, "area", pop_means = d$pop, weights = "w")$areas)
  }
  reference <- fits(1)
  expect_true(all(is.finite(reference$plain$direct_se[reference$plain$n > 1])))
  for (c in c(1e-300, 1e300)) {
    expect_equal(fits(c), reference, tolerance = 1e-9, info = format(c))
  }
  pop <- simulate_population()
  ebp <- function(c) {
    withr::with_seed(3, bhf_ebp(income ~ x, pop$sample, "area", pop$census, L = 5,
                                transformation = "log", weights = c * (1 + pop$sample$x^2)))
  }
  expect_equal(ebp(1e-300)$estimates, ebp(1)$estimates, tolerance = 1e-12)
})

test_that("the pseudo-EBLUP of a covariate in large units is that of the covariate as it is", {
  d <- pseudo_data()
  fit <- pseudo_fit(d)
  for (c in c(1e140, 1e-140)) {
    big <- list(sample = transform(d$sample, x2 = c * x2), pop = transform(d$pop, x2 = c * x2))
    scaled <- pseudo_fit(big)
    expect_equal(scaled$areas, fit$areas, tolerance = 1e-9, info = c)
    expect_equal(scaled$coefficients * c(1, 1, c), fit$coefficients, tolerance = 1e-9, info = c)
    expect_equal(bhf_mse(scaled, method = "analytic")$areas$mse,
                 bhf_mse(fit, method = "analytic")$areas$mse, tolerance = 1e-9, info = c)
  }
})

# ---- the two-fold pseudo-EBLUP: areas nested in regions ----------------------------------------

# twofold_data() (helper-twofold.R) with unequal, response-related weights: 8 regions of 4 areas,
# area 3 without units (its region sampled) and region 8 (areas 29 to 32) without sample.
twofold_weighted_data <- function(seed = 1) {
  d <- twofold_data(seed = seed, unsampled = c(3, 29:32))
  d$sample$w <- withr::with_seed(seed + 1, round(runif(nrow(d$sample), 1, 20) *
                                                   (1 + (d$sample$y > median(d$sample$y))), 2))
  d
}

twofold_pseudo_fit <- function(d, ...) {
  bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means, region = "region", weights = "w",
          pseudo = TRUE, ...)
}

# The two-fold pseudo-EBLUP from dense matrices of the sample at (su, sv, se): the weighted means
# ybar = L y (L the d x n matrix of the normalised weights), their covariance
# S = sv Zr Zr' + diag(su + se delta) over the d sampled areas, the effects' BLUPs from them,
# eta(beta) = (S - se diag(delta)) S^-1 (ybar - Xbar beta), beta_w solving
# X'W (y - X beta - Za eta(beta)) = 0, and its covariance A^-1 K V K' A^-T with
# K = X'W (I - Za H L), V the units' covariance. Areas outside the sample get v_r (sampled
# region) or 0; the conditional variance of v_r + u_a is su + sv - c' S^-1 c; the BLUPs'
# variances under the model, Var(u_a) = su^2 [S^-1]_aa and Var(v_r) = sv^2 1_r' S^-1 1_r,
# standardise them.
dense_twofold_pseudo <- function(s, pop_means, su, sv, se) {
  X <- cbind(1, s$x)
  areas <- unique(s$area)
  Za <- outer(s$area, areas, "==") * 1
  region_of <- s$region[match(areas, s$area)]
  regions <- sort(unique(region_of))
  L <- t(Za * s$w) / colSums(Za * s$w)
  delta <- rowSums(L^2)
  Rm <- outer(region_of, region_of, "==") * 1
  S <- sv * Rm + diag(su + se * delta)
  H <- (S - se * diag(delta)) %*% solve(S)
  K <- t(X) %*% diag(s$w) %*% (diag(nrow(s)) - Za %*% H %*% L)
  A <- K %*% X
  beta <- drop(solve(A, K %*% s$y))
  V <- se * diag(nrow(s)) + su * tcrossprod(Za) + sv * outer(s$region, s$region, "==")
  vcov <- solve(A) %*% K %*% V %*% t(K) %*% t(solve(A))
  r <- drop(L %*% s$y - L %*% X %*% beta)
  Zr <- outer(region_of, regions, "==") * 1
  v <- drop(sv * t(Zr) %*% solve(S, r))
  u <- drop(su * solve(S, r))
  m <- nrow(pop_means)
  mean <- numeric(m)
  k <- match(seq_len(m), areas)
  g <- match(pop_means$region, regions)
  mean[!is.na(g)] <- v[g[!is.na(g)]]
  mean[!is.na(k)] <- mean[!is.na(k)] + u[k[!is.na(k)]]
  sd <- sqrt(vapply(seq_len(m), function(a) {
    c_a <- sv * (region_of == pop_means$region[a]) + su * (areas == a)
    su + sv - sum(c_a * solve(S, c_a))
  }, numeric(1)))
  S_inv <- solve(S)
  list(beta = beta, vcov = vcov, v = v, u = u, mean = mean, sd = sd,
       eblup = drop(cbind(1, pop_means$x) %*% beta) + mean,
       standardised_u = u / sqrt(su^2 * diag(S_inv)),
       standardised_v = v / sqrt(sv^2 * diag(t(Zr) %*% S_inv %*% Zr)))
}

test_that("the two-fold pseudo-EBLUP, its covariance and effects match a dense computation", {
  d <- twofold_weighted_data()
  fit <- twofold_pseudo_fit(d)
  ref <- dense_twofold_pseudo(d$sample, d$pop_means, fit$sigma2_u, fit$sigma2_v, fit$sigma2_e)
  expect_gt(fit$sigma2_v, 0)
  expect_equal(unname(fit$coefficients), ref$beta, tolerance = 1e-10)
  expect_equal(unname(fit$vcov), unname(ref$vcov), tolerance = 1e-9)
  expect_equal(fit$areas$eblup, ref$eblup, tolerance = 1e-10)
  expect_equal(fit$regions$v, c(ref$v, NA), tolerance = 1e-10)
  sampled <- fit$areas$n > 0
  expect_equal(fit$areas$u[sampled], ref$u, tolerance = 1e-9)
  expect_true(all(is.na(fit$areas$u[!sampled])))
  # The pseudo-conditional distributions of v_r + u_ra that the weighted EBP draws from.
  s <- d$sample
  parts <- pseudo_eblup_parts(cbind(1, s$x), s$y, s$w, s$area - 1L, 32L, fit$sigma2_u,
                              fit$sigma2_e, regions = list(area_region = d$pop_means$region - 1L,
                                                           n = 8L), sigma2_v = fit$sigma2_v)
  expect_equal(parts$effect_mean, ref$mean, tolerance = 1e-9)
  expect_equal(parts$effect_sd, ref$sd, tolerance = 1e-9)
  # summary()'s normality checks read the weighted fit's own standardised effects.
  expect_equal(fit$standardised_effects$area, ref$standardised_u, tolerance = 1e-9)
  expect_equal(fit$standardised_effects$region, ref$standardised_v, tolerance = 1e-9)
  # The unweighted two-fold fit differs: the weights matter.
  plain <- bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means, region = "region")
  expect_gt(max(abs(plain$areas$eblup - fit$areas$eblup)), 0.01)
  expect_error(bhf_mse(fit, method = "analytic"), 'use `method = "bootstrap"`', fixed = TRUE,
               class = "tavren_error_input")
})

test_that("with sigma2_v = 0 the two-fold pseudo-EBLUP is the one-fold one", {
  d <- twofold_weighted_data()
  s <- d$sample
  X <- cbind(1, s$x)
  Xmean <- cbind(1, d$pop_means$x)
  k <- withr::with_seed(3, exp(runif(nrow(s), -0.5, 0.5)))
  regions <- list(area_region = d$pop_means$region - 1L, n = 8L)
  for (scales in list(NULL, k)) {
    info <- if (is.null(scales)) "homoscedastic" else "scales"
    one <- pseudo_eblup_parts(X, s$y, s$w, s$area - 1L, 32L, 0.4, 1.3, Xmean, scales)
    two <- pseudo_eblup_parts(X, s$y, s$w, s$area - 1L, 32L, 0.4, 1.3, Xmean, scales,
                              regions = regions, sigma2_v = 0)
    for (name in c("beta", "vcov", "u", "gamma", "delta", "xbar", "eblup")) {
      expect_equal(two[[name]], one[[name]], tolerance = 1e-12, info = paste(info, name))
    }
    expect_equal(two$effect_mean, ifelse(is.na(one$u), 0, one$u), tolerance = 1e-12, info = info)
    expect_equal(two$effect_sd, sqrt(0.4 * (1 - one$gamma)), tolerance = 1e-12, info = info)
  }
})

test_that("with equal weights the two-fold pseudo-EBLUP is the two-fold EBLUP without correction", {
  d <- twofold_weighted_data()
  sizes <- data.frame(area = d$pop_means$area, N = 40)
  for (case in list(list(w = 1, method = "REML"), list(w = 52.5, method = "ML"))) {
    d$sample$w <- case$w
    plain <- bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means, region = "region",
                     method = case$method)
    # pop_sizes, which would give the EBLUP its finite-population correction, does not enter.
    fit <- twofold_pseudo_fit(d, pop_sizes = sizes, method = case$method)
    info <- case$method
    expect_equal(fit$coefficients, plain$coefficients, tolerance = 1e-9, info = info)
    expect_equal(fit$vcov, plain$vcov, tolerance = 1e-8, info = info)
    expect_equal(fit$areas$eblup, plain$areas$eblup, tolerance = 1e-9, info = info)
    expect_equal(fit$areas$u, plain$areas$u, tolerance = 1e-8, info = info)
    expect_equal(fit$regions$v, plain$regions$v, tolerance = 1e-8, info = info)
  }
})

test_that("the two-fold pseudo-EBLUP bootstrap follows its error over simulated populations", {
  d <- twofold_weighted_data()
  fit <- twofold_pseudo_fit(d)
  s <- d$sample
  X <- cbind(1, s$x)
  Xmean <- cbind(1, d$pop_means$x)
  beta <- unname(fit$coefficients)
  R <- 200
  sq_err <- matrix(0, R, 32)
  withr::with_seed(11, for (r in seq_len(R)) {
    v <- rnorm(8, sd = sqrt(fit$sigma2_v))
    u <- rnorm(32, sd = sqrt(fit$sigma2_u)) + v[d$pop_means$region]
    sim <- d
    sim$sample$y <- drop(X %*% beta) + u[s$area] + rnorm(nrow(s), sd = sqrt(fit$sigma2_e))
    f <- suppressWarnings(twofold_pseudo_fit(sim))
    sq_err[r, ] <- (f$areas$eblup - drop(Xmean %*% beta) - u)^2
  })
  empirical <- colMeans(sq_err)
  boot <- withr::with_seed(3, bhf_mse(fit, B = 200))
  expect_identical(boot$bootstrap$used, 200L)
  # The region draws matter most in the region without sample, whose MSE is sigma2_v + sigma2_u
  # plus the coefficients' error.
  expect_equal(mean(boot$areas$mse / empirical), 1, tolerance = 0.1)
  expect_equal(boot$areas$mse, empirical, tolerance = 0.3)
  expect_true(all(boot$areas$mse[29:32] > fit$sigma2_v + fit$sigma2_u))
})

test_that("the two-fold pseudo-EBLUP bootstrap is the same for any ncores and future plan", {
  d <- twofold_weighted_data()
  fit <- twofold_pseudo_fit(d)
  local <- withr::with_seed(8, bhf_mse(fit, B = 70))
  expect_identical(withr::with_seed(8, bhf_mse(fit, B = 70, ncores = 2)), local)
  d$sample$k <- withr::with_seed(4, exp(runif(nrow(d$sample), -0.7, 0.7)))
  scaled <- twofold_pseudo_fit(d, k = "k")
  b <- withr::with_seed(8, bhf_mse(scaled, B = 40))
  expect_identical(withr::with_seed(8, bhf_mse(scaled, B = 40, ncores = 2)), b)
  expect_gt(max(abs(b$areas$mse / local$areas$mse - 1)), 0.01)
  expect_mse_same_under_plans(fit, 70, 8, local)
})

test_that("the weighted EBP with regions simulates around the two-fold pseudo-EBLUP", {
  d <- twofold_weighted_data()
  census <- d$census[c("area", "region", "x")]
  L <- 400
  ebp <- withr::with_seed(1, suppressWarnings(
    bhf_ebp(y ~ x, d$sample, "area", census, region = "region", weights = "w",
            transformation = "none", L = L),
    classes = "tavren_warning_undefined_indicator"))
  fit <- bhf_fit(y ~ x, d$sample, "area", pop_data = census, region = "region", weights = "w",
                 pseudo = TRUE)
  expect_equal(unname(ebp$fit$coefficients), unname(fit$coefficients), tolerance = 1e-10)
  expect_equal(ebp$fit$areas$eblup, fit$areas$eblup, tolerance = 1e-10)
  # The EBP of the mean averages x'beta_w + (v + u) + e over the census units and L draws: within
  # four Monte Carlo standard errors sqrt((Var(v + u | sample) + sigma2_e / N) / L) of the
  # pseudo-EBLUP, with the conditional sd of the dense computation.
  ref <- dense_twofold_pseudo(d$sample, d$pop_means, fit$sigma2_u, fit$sigma2_v, fit$sigma2_e)
  se <- sqrt((ref$sd^2 + fit$sigma2_e / ebp$estimates$N) / L)
  expect_true(all(abs(ebp$estimates$mean - fit$areas$eblup) < 4 * se))
  # Its bootstrap refits the weighted two-fold model: reproducible for any ncores.
  run <- function(ncores) {
    withr::with_seed(2, suppressWarnings(
      bhf_ebp(y ~ x, d$sample, "area", census, region = "region", weights = "w",
              transformation = "none", L = 10, B = 4, ncores = ncores),
      classes = "tavren_warning_undefined_indicator"))
  }
  one <- run(1)
  expect_identical(one$mse, run(2)$mse)
  expect_true(all(one$mse$mean > 0))
})
