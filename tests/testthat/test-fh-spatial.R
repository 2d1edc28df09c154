# The spatial Fay-Herriot model against its dense form.

# A k x k grid of areas with rook neighbours, row-standardised, and data from the spatial model.
spatial_fixture <- function(k = 6, rho = 0.6, sigma2 = 1.5, missing = c(5, 20), seed = 3) {
  M <- k * k
  grid <- expand.grid(i = seq_len(k), j = seq_len(k))
  neighbours <- as.matrix(stats::dist(grid)) == 1
  W <- neighbours / rowSums(neighbours)
  withr::with_seed(seed, {
    d <- data.frame(x = rnorm(M), psi = runif(M, 0.3, 1.5))
    v <- solve(diag(M) - rho * W, rnorm(M, sd = sqrt(sigma2)))
    d$y <- 1 + 2 * d$x + v + rnorm(M, sd = sqrt(d$psi))
  })
  d$y[missing] <- NA
  list(d = d, W = W, S = !is.na(d$y), X = cbind(1, d$x))
}

# Dense quantities at phi = (sigma2, rho): G, V on the sample, its inverse, the GLS fit, the BLUP
# weights B = G[, S] V^-1 of every area and the REML log-likelihood.
dense_spatial <- function(phi, f) {
  M <- nrow(f$W)
  S <- f$S
  G <- phi[1] * solve(crossprod(diag(M) - phi[2] * f$W))
  V <- G[S, S] + diag(f$d$psi[S])
  V_inv <- solve(V)
  XS <- f$X[S, ]
  C <- solve(t(XS) %*% V_inv %*% XS)
  beta <- drop(C %*% t(XS) %*% V_inv %*% f$d$y[S])
  r <- f$d$y[S] - drop(XS %*% beta)
  loglik <- -0.5 * ((sum(S) - 2) * log(2 * pi) + determinant(V)$modulus +
                      determinant(solve(C))$modulus + sum(r * (V_inv %*% r)))
  list(G = G, V = V, V_inv = V_inv, C = C, beta = beta, B = unname(G[, S] %*% V_inv),
       eblup = unname(drop(f$X %*% beta + G[, S] %*% V_inv %*% r)), loglik = as.numeric(loglik))
}

test_that("the spatial fit maximises the dense REML likelihood and predicts by the dense BLUP", {
  f <- spatial_fixture()
  fit <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W)
  best <- stats::optim(c(1, 0.3), function(phi) -dense_spatial(phi, f)$loglik,
                       method = "L-BFGS-B", lower = c(1e-6, -0.999), upper = c(50, 0.999),
                       control = list(factr = 10, pgtol = 0))
  expect_equal(c(fit$sigma2_v, fit$rho), best$par, tolerance = 1e-3)
  expect_gte(as.numeric(logLik(fit)), -best$value - 1e-8)
  ref <- dense_spatial(c(fit$sigma2_v, fit$rho), f)
  expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-10)
  expect_equal(unname(coef(fit)), ref$beta, tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), ref$C, tolerance = 1e-8)
  expect_equal(fit$areas$eblup, ref$eblup, tolerance = 1e-8)
  sparse <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = Matrix::Matrix(f$W, sparse = TRUE))
  expect_equal(sparse$areas$eblup, fit$areas$eblup)
})

test_that("the spatial analytic MSE is the Singh-Shukla-Kundu approximation in dense form", {
  f <- spatial_fixture()
  fit <- fh_mse(fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W))
  phi <- c(fit$sigma2_v, fit$rho)
  ref <- dense_spatial(phi, f)
  h <- 1e-5
  derivative <- function(k, what) {
    step <- replace(c(0, 0), k, h)
    (dense_spatial(phi + step, f)[[what]] - dense_spatial(phi - step, f)[[what]]) / (2 * h)
  }
  dB <- lapply(1:2, derivative, what = "B")
  dV <- lapply(1:2, derivative, what = "V")
  XS <- f$X[f$S, ]
  P <- ref$V_inv - ref$V_inv %*% XS %*% ref$C %*% t(XS) %*% ref$V_inv
  information <- outer(1:2, 1:2, Vectorize(function(k, l) {
    sum(diag(P %*% dV[[k]] %*% P %*% dV[[l]])) / 2
  }))
  inverse <- solve(information)
  g1 <- unname(diag(ref$G - ref$B %*% ref$G[f$S, ]))
  d <- f$X - ref$B %*% XS
  g2 <- rowSums((d %*% ref$C) * d)
  g3 <- Reduce(`+`, lapply(1:4, function(kl) {
    k <- (kl - 1) %/% 2 + 1
    l <- (kl - 1) %% 2 + 1
    inverse[k, l] * rowSums((dB[[k]] %*% ref$V) * dB[[l]])
  }))
  expect_equal(fit$areas$mse, g1 + g2 + 2 * g3, tolerance = 1e-6)
})

test_that("the spatial residuals are standardised by the SAR variance of each area", {
  f <- spatial_fixture()
  fit <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W)
  ref <- dense_spatial(c(fit$sigma2_v, fit$rho), f)
  z <- unname((f$d$y[f$S] - drop(f$X[f$S, ] %*% ref$beta)) / sqrt(diag(ref$V)))
  expect_equal(residuals(fit), z, tolerance = 1e-8)
  expect_equal(summary(fit)$diagnostics[1, "Shapiro-Wilk p"], stats::shapiro.test(z)$p.value,
               tolerance = 1e-6)
  # On data from the model itself (12 x 12 grids, rho = 0.9), their spread is that of a
  # standard normal; standardised by sigma2_v + psi alone it was some 1.7.
  spread <- vapply(1:4, function(seed) {
    g <- spatial_fixture(k = 12, rho = 0.9, missing = 1:3, seed = seed)
    stats::sd(residuals(fh_fit(y ~ x, g$d, vardir = "psi", proximity = g$W)))
  }, numeric(1))
  expect_equal(mean(spread), 1, tolerance = 0.1)
})

test_that("the spatial logLik counts rho among the parameters", {
  f <- spatial_fixture()
  fit <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W)
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 4L)
  dense <- dense_spatial(c(fit$sigma2_v, fit$rho), f)$loglik
  expect_equal(stats::AIC(fit), -2 * dense + 2 * 4, tolerance = 1e-8)
  expect_equal(stats::BIC(fit), -2 * dense + log(sum(f$S)) * 4, tolerance = 1e-8)
})

test_that("the spatial bootstrap MSE is reproducible and does not depend on ncores", {
  skip_on_os("windows")
  f <- spatial_fixture(k = 4, missing = 3)
  fit <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W)
  one <- withr::with_seed(5, fh_mse(fit, method = "bootstrap", B = 4, ncores = 1))
  expect_identical(withr::with_seed(5, fh_mse(fit, method = "bootstrap", B = 4, ncores = 2)),
                   one)
  expect_true(all(is.finite(one$areas$mse) & one$areas$mse > 0))
})

test_that("fh_fit() rejects a malformed proximity matrix and unsupported options", {
  f <- spatial_fixture(k = 4, missing = integer(0))
  unscaled <- f$W
  unscaled[c(3, 7), ] <- 2 * unscaled[c(3, 7), ]
  cases <- list(
    list(args = list(proximity = f$W[-1, ]), msg = "`proximity` must be a numeric 16 x 16 matrix"),
    list(args = list(proximity = unscaled), msg = 'the rows of "3", "7" do not'),
    list(args = list(proximity = replace(f$W, 1, NA)), msg = "`proximity` must have finite entries"),
    list(args = list(method = "ML"), msg = '`method` must be "REML" for the spatial model'),
    list(args = list(transformation = "log"), msg = '`transformation` must be "none" for the spatial model'))
  for (case in cases) {
    args <- list(formula = y ~ x, data = f$d, vardir = "psi", proximity = f$W)
    args[names(case$args)] <- case$args
    expect_error(do.call(fh_fit, args), case$msg, fixed = TRUE, class = "tavren_error_input",
                 info = case$msg)
  }
})

test_that("a proximity matrix with names is matched to the areas by label", {
  f <- spatial_fixture(k = 4, missing = 3)
  f$d$area <- sprintf("r%02d", seq_len(nrow(f$d)))
  W <- f$W
  dimnames(W) <- list(f$d$area, f$d$area)
  ref <- fh_fit(y ~ x, f$d, vardir = "psi", area = "area", proximity = unname(f$W))
  rows <- withr::with_seed(1, sample(nrow(W)))
  columns <- withr::with_seed(2, sample(nrow(W)))
  for (proximity in list(W[rows, columns], Matrix::Matrix(W[rows, rows], sparse = TRUE))) {
    fit <- fh_fit(y ~ x, f$d, vardir = "psi", area = "area", proximity = proximity)
    expect_identical(c(fit$sigma2_v, fit$rho), c(ref$sigma2_v, ref$rho))
    expect_identical(fit$areas, ref$areas)
  }
  # The data in another order: every area keeps its own estimate.
  reordered <- fh_fit(y ~ x, f$d[rows, ], vardir = "psi", area = "area", proximity = W)
  expect_equal(c(reordered$sigma2_v, reordered$rho), c(ref$sigma2_v, ref$rho), tolerance = 1e-4)
  expect_equal(reordered$areas$eblup, ref$areas$eblup[rows], tolerance = 1e-4)
  # Without `area` the areas are the row numbers, which names that are numbers match.
  numbered <- fh_fit(y ~ x, f$d, vardir = "psi", proximity = f$W[rows, rows])
  expect_identical(rownames(f$W[rows, rows]), as.character(rows))
  expect_identical(numbered$areas$eblup, ref$areas$eblup)
})

test_that("fh_fit() refuses proximity names that do not match the areas", {
  f <- spatial_fixture(k = 3, missing = integer(0))
  f$d$area <- sprintf("r%d", seq_len(9))
  W <- f$W
  dimnames(W) <- list(f$d$area, f$d$area)
  cases <- list(
    list(proximity = `dimnames<-`(W, list(replace(f$d$area, 4, "zz"), f$d$area)),
         msg = '`proximity` must name its rows by the areas of `data`; "zz" is not an area, and "r4" has none.'),
    list(proximity = `colnames<-`(W, NULL), msg = "its columns have no names"),
    list(proximity = `dimnames<-`(W, list(f$d$area, replace(f$d$area, 2, "r1"))),
         msg = '`proximity` must list each area once, but repeats "r1"'),
    list(proximity = `dimnames<-`(W, list(1:9, 1:9)), msg = '"1", "2", "3", "4", "5" and 4 more are not areas'))
  for (case in cases) {
    expect_error(fh_fit(y ~ x, f$d, vardir = "psi", area = "area", proximity = case$proximity),
                 case$msg, fixed = TRUE, class = "tavren_error_input", info = case$msg)
  }
})

test_that("the spatial model keeps the direct estimate of an area known exactly", {
  f <- spatial_fixture(k = 4, missing = 3)
  exact <- replace(f$d, "psi", list(replace(f$d$psi, 7, 0)))
  expect_warning(fit <- fh_fit(y ~ x, exact, vardir = "psi", proximity = f$W),
                 '`vardir` is 0 for "7"', fixed = TRUE, class = "tavren_warning_exact")
  fit <- fh_mse(fit)
  # The other areas are estimated and predicted from the rest of the sample alone.
  ref <- fh_mse(fh_fit(y ~ x, replace(f$d, "y", list(replace(f$d$y, 7, NA))), vardir = "psi",
                       proximity = f$W))
  expect_identical(fit$areas$eblup[7], f$d$y[7])
  expect_identical(fit$areas$mse[7], 0)
  expect_equal(fit$areas$eblup[-7], ref$areas$eblup[-7])
  expect_equal(fit$areas$mse[-7], ref$areas$mse[-7])
})

test_that("the spatial fit refuses data beyond double precision with classed errors", {
  f <- spatial_fixture(k = 4, missing = integer(0))
  expect_error(fh_fit(y ~ x, transform(f$d, x = x * 1e300), vardir = "psi", proximity = f$W),
               '"x" is not. Rescale it', fixed = TRUE, class = "tavren_error_input")
  expect_error(fh_fit(y ~ x, f$d, vardir = f$d$psi * 1e-300, proximity = f$W),
               "The Fay-Herriot fit failed", class = "tavren_error_fit")
})
