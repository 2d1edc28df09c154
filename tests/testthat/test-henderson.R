# Henderson's method III, plain and survey-weighted, against dense computations of its moment
# equations.

# Method III by dense matrices of the sample, with design weights w (all 1 for the plain method):
# W = diag(w), M the weighted centring within areas (y - ybar_iw), Z the area indicators.
#   within: e = K y, K = (I - Xt (Xt'W Xt)^+ Xt'W) M, Xt = M X; E(e'We) = sigma2_e tr(K'WK) (K Z = 0);
#   total:  y'Qy, Q = (I - H)'W(I - H), H = X (X'WX)^-1 X'W; E(y'Qy) = sigma2_e tr(Q) +
#           sigma2_u tr(Q ZZ').
# The expectations are the traces of the actual matrices, not the closed forms of the core.
# The Moore-Penrose inverse of a symmetric positive semi-definite matrix.
generalised_inverse <- function(A) {
  e <- eigen(A, symmetric = TRUE)
  keep <- e$values > 1e-10 * max(e$values)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

dense_henderson <- function(X, y, area, w = rep(1, length(y))) {
  n <- length(y)
  Z <- outer(area, sort(unique(area)), "==") * 1
  W <- diag(w)
  M <- diag(n) - Z %*% diag(1 / colSums(w * Z)) %*% t(w * Z)
  Xt <- M %*% X
  K <- (diag(n) - Xt %*% generalised_inverse(t(Xt) %*% W %*% Xt) %*% t(Xt) %*% W) %*% M
  e <- K %*% y
  sigma2_e <- sum(w * e^2) / sum(diag(t(K) %*% W %*% K))
  H <- X %*% solve(t(X) %*% W %*% X, t(X) %*% W)
  Q <- t(diag(n) - H) %*% W %*% (diag(n) - H)
  untruncated <- (drop(t(y) %*% Q %*% y) - sum(diag(Q)) * sigma2_e) /
    sum(diag(Q %*% tcrossprod(Z)))
  list(sigma2_e = sigma2_e, sigma2_u = max(0, untruncated), untruncated = untruncated)
}

# A small sample of unequal areas with an area-level covariate z (constant within areas), whose
# within-area rank is below that of X, and unequal design weights.
henderson_sample <- function(seed = 3, sigma2_u = 1) {
  withr::with_seed(seed, {
    n_i <- c(2, 3, 4, 5, 3, 6, 2, 5)
    m <- length(n_i)
    area <- rep(seq_len(m), n_i)
    n <- length(area)
    x <- rnorm(n)
    z <- rep(rnorm(m), n_i)
    y <- 1 + 2 * x + 0.5 * z + rnorm(m, sd = sqrt(sigma2_u))[area] + rnorm(n)
    list(data = data.frame(y = y, x = x, z = z, area = area, w = runif(n, 1, 5)),
         pop_means = data.frame(area = seq_len(m), x = rnorm(m), z = rnorm(m)),
         pop_sizes = stats::setNames(n_i * 10, seq_len(m)))
  })
}

test_that("method III components solve the plain and the weighted moment equations", {
  s <- henderson_sample()
  X <- cbind(1, s$data$x, s$data$z)
  cases <- list(list(label = "plain", weights = NULL, pseudo = FALSE, w = rep(1, nrow(X))),
                list(label = "weighted", weights = "w", pseudo = TRUE, w = s$data$w))
  for (case in cases) {
    fit <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, method = "H3",
                   weights = case$weights, pseudo = case$pseudo)
    ref <- dense_henderson(X, s$data$y, s$data$area, case$w)
    expect_gt(ref$untruncated, 0)
    expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-10, info = case$label)
    expect_equal(fit$sigma2_u, ref$sigma2_u, tolerance = 1e-10, info = case$label)
    expect_identical(fit$method, "H3")
    expect_output(print(fit), if (case$pseudo) "method III with survey weights" else
                    "fitted by Henderson's method III (H3)", fixed = TRUE)
  }
})

test_that("equal weights give the plain method III, weights that differ between areas do not", {
  s <- henderson_sample()
  X <- cbind(1, s$data$x, s$data$z)
  plain <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, method = "H3")
  equal <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, method = "H3",
                   weights = rep(37.5, nrow(s$data)), pseudo = TRUE)
  expect_equal(equal$sigma2_e, plain$sigma2_e, tolerance = 1e-12)
  expect_equal(equal$sigma2_u, plain$sigma2_u, tolerance = 1e-12)
  # Weights constant within areas but not across them weigh the areas unequally in both
  # quadratic forms.
  by_area <- 1 + s$data$area
  area_weighted <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, method = "H3",
                           weights = by_area, pseudo = TRUE)
  ref <- dense_henderson(X, s$data$y, s$data$area, by_area)
  expect_equal(area_weighted$sigma2_u, ref$sigma2_u, tolerance = 1e-10)
  expect_false(isTRUE(all.equal(area_weighted$sigma2_u, plain$sigma2_u, tolerance = 1e-6)))
})

test_that("a negative moment estimate of sigma2_u is truncated at 0 with the boundary warning", {
  s <- henderson_sample(sigma2_u = 0)
  d <- s$data
  X <- cbind(1, d$x, d$z)
  for (weights in list(NULL, d$w)) {
    # Unit errors whose (weighted) area means are exactly 0: no spread between areas beyond
    # that of x and z.
    w <- if (is.null(weights)) rep(1, nrow(d)) else weights
    noise <- s$data$y - X %*% c(1, 2, 0.5)
    noise <- noise - (rowsum(w * noise, d$area) / rowsum(w, d$area))[d$area]
    d$y <- drop(X %*% c(1, 2, 0.5) + noise)
    ref <- dense_henderson(X, d$y, d$area, w)
    expect_lt(ref$untruncated, 0)
    expect_warning(
      fit <- bhf_fit(y ~ x + z, d, "area", pop_means = s$pop_means, method = "H3",
                     weights = weights, pseudo = !is.null(weights)),
      "estimated as 0", class = "tavren_warning_boundary")
    expect_identical(fit$sigma2_u, 0)
    expect_output(print(fit), "truncated at 0: the EBLUPs are synthetic", fixed = TRUE)
    expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-10)
    # sigma2_u = 0: the predictions are the synthetic regression estimates.
    Xmean <- cbind(1, s$pop_means$x, s$pop_means$z)
    expect_equal(fit$areas$eblup, drop(Xmean %*% fit$coefficients), tolerance = 1e-10)
  }
})

test_that("a method III fit predicts by the EBLUP and pseudo-EBLUP formulas at its components", {
  s <- henderson_sample()
  d <- s$data
  X <- cbind(1, d$x, d$z)
  Xmean <- cbind(1, s$pop_means$x, s$pop_means$z)
  Z <- outer(d$area, seq_len(8), "==") * 1
  n_i <- colSums(Z)
  N <- unname(s$pop_sizes)

  fit <- bhf_fit(y ~ x + z, d, "area", pop_means = s$pop_means, pop_sizes = s$pop_sizes,
                 method = "H3")
  su <- fit$sigma2_u
  se <- fit$sigma2_e
  V_inv <- solve(se * diag(nrow(d)) + su * tcrossprod(Z))
  vcov <- solve(t(X) %*% V_inv %*% X)
  beta <- drop(vcov %*% t(X) %*% V_inv %*% d$y)
  gamma <- su / (su + se / n_i)
  xbar <- t(Z) %*% X / n_i
  ybar <- drop(t(Z) %*% d$y) / n_i
  u <- gamma * (ybar - drop(xbar %*% beta))
  f <- n_i / N
  eblup <- f * ybar + drop((Xmean - f * xbar) %*% beta) + (1 - f) * u
  expect_equal(unname(fit$coefficients), beta, tolerance = 1e-10)
  expect_equal(unname(fit$vcov), unname(vcov), tolerance = 1e-10)
  expect_equal(fit$areas$u, u, tolerance = 1e-10)
  expect_equal(fit$areas$eblup, eblup, tolerance = 1e-10)

  # With weights, the pseudo-EBLUP of You and Rao (2002) at the weighted components.
  pf <- bhf_fit(y ~ x + z, d, "area", pop_means = s$pop_means, method = "H3", weights = "w",
                pseudo = TRUE)
  w <- d$w
  wi <- colSums(w * Z)
  delta <- colSums(w^2 * Z) / wi^2
  gw <- pf$sigma2_u / (pf$sigma2_u + pf$sigma2_e * delta)
  xw <- t(w * Z) %*% X / wi
  yw <- drop(t(w * Z) %*% d$y) / wi
  Zx <- X - (gw * xw)[d$area, ]
  beta_w <- solve(t(w * X) %*% Zx, t(w * Zx) %*% d$y)
  expect_equal(unname(pf$coefficients), drop(beta_w), tolerance = 1e-10)
  expect_equal(pf$areas$eblup,
               drop(Xmean %*% beta_w) + gw * (yw - drop(xw %*% beta_w)), tolerance = 1e-10)
})

test_that("the bootstrap of a method III fit does not depend on ncores", {
  s <- henderson_sample()
  fit <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, pop_sizes = s$pop_sizes,
                 method = "H3")
  for (draws in c("units", "summaries")) {
    one <- withr::with_seed(1, bhf_mse(fit, B = 70, ncores = 1, draws = draws))
    two <- withr::with_seed(1, bhf_mse(fit, B = 70, ncores = 2, draws = draws))
    expect_identical(one$areas$mse, two$areas$mse, info = draws)
    expect_identical(one$bootstrap$used, 70L, info = draws)
    expect_true(all(is.finite(one$areas$mse) & one$areas$mse > 0), info = draws)
  }
  pseudo <- bhf_fit(y ~ x + z, s$data, "area", pop_means = s$pop_means, method = "H3",
                    weights = "w", pseudo = TRUE)
  expect_identical(withr::with_seed(2, bhf_mse(pseudo, B = 5))$areas$mse,
                   withr::with_seed(2, bhf_mse(pseudo, B = 5))$areas$mse)
})

test_that("bhf_ebp() by method III simulates from, and bootstraps with, the method III components", {
  pop <- simulate_population()
  pop$sample$w <- withr::with_seed(5, runif(nrow(pop$sample), 1, 4))
  X <- stats::model.matrix(~ x + group, pop$sample)
  z <- log(pop$sample$income)
  codes <- match(pop$sample$area, sort(unique(pop$census$area)))
  for (weights in list(NULL, "w")) {
    ebp <- withr::with_seed(4, bhf_ebp(income ~ x + group, pop$sample, "area", pop$census,
                                       transformation = "log", L = 5, B = 2, method = "H3",
                                       weights = weights))
    w <- if (is.null(weights)) rep(1, nrow(X)) else pop$sample$w
    ref <- dense_henderson(X, z, codes, w)
    expect_equal(ebp$fit$sigma2_u, ref$sigma2_u, tolerance = 1e-10)
    expect_equal(ebp$fit$sigma2_e, ref$sigma2_e, tolerance = 1e-10)
    expect_true(all(is.finite(ebp$mse$Mean) & ebp$mse$Mean > 0))
  }
  # A bootstrap refit is method III's: that of the replicate's sample, rebuilt from its draws.
  res <- tavren:::fit_sample_native(X, z, codes - 1L, 12L, "H3")
  params <- list(beta = drop(res$beta), sigma2_u = res$sigma2_u, sigma2_e = res$sigma2_e)
  run <- ebp_bootstrap_with_samples(params, X, codes - 1L, 12L, "H3", B = 1, seed = 2)
  expect_equal(run$boot[[1]]$refit$sigma2_e, dense_henderson(X, run$z[[1]], codes)$sigma2_e,
               tolerance = 1e-10)
})

test_that("method III refuses the combinations it has no definition for, with classed errors", {
  s <- henderson_sample()
  d <- s$data
  d$region <- (d$area + 1) %/% 2
  d$k <- 1 + (d$x > 0)
  pm <- transform(s$pop_means, region = (area + 1) %/% 2)
  bad <- list(
    list(call = quote(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3",
                              region = "region")), msg = "combined with `region`"),
    list(call = quote(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3", k = "k")),
         msg = "combined with `k`"),
    list(call = quote(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3",
                              heteroscedasticity = ~ x)),
         msg = "combined with `heteroscedasticity`"),
    list(call = quote(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H4")),
         msg = "`method`"),
    list(call = quote(bhf_ebp(y ~ x, d, "area", pop_data = d, method = "H3",
                              transformation = "box_cox", shift = "auto")),
         msg = "cannot estimate the Box-Cox `lambda`"),
    list(call = quote(bhf_ebp(y ~ x, d, "area", pop_data = d, method = "H3", region = "region")),
         msg = "combined with `region`"),
    list(call = quote(bhf_mse(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3"),
                              method = "analytic")),
         msg = "not available for a fit by Henderson's method III"))
  for (case in bad) {
    expect_error(eval(case$call), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
})
