# Shared fixtures and independent reference computations for the tests.

# Arguments of the native fit on the Iowa corn data: 37 segments in 12 counties.
corn_args <- function(reml = TRUE) {
  list(X = cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels),
       y = cornsoy$corn_hectares,
       area = cornsoy$county - 1L,
       m = 12L,
       reml = reml,
       Xmean = cbind(1, cornsoy_counties$mean_corn_pixels, cornsoy_counties$mean_soybean_pixels),
       Npop = as.double(cornsoy_counties$population_segments))
}

native_fit <- function(args) {
  .Call("_tavren_bhf_fit_cpp", args$X, args$y, args$area, args$m, args$reml, args$Xmean,
        args$Npop, PACKAGE = "tavren")
}

# A nested-error sample: `sizes` units in each of length(sizes) areas (0 for an area without
# units), p covariates including the intercept, units shuffled so that areas are not grouped.
simulate_sample <- function(sizes, p = 3, sigma2_u = 1, sigma2_e = 4, seed = 1) {
  withr::with_seed(seed, {
    m <- length(sizes)
    area <- sample(rep(seq_len(m) - 1L, sizes))
    n <- length(area)
    X <- cbind(1, matrix(rnorm(n * (p - 1), mean = 2), n, p - 1))[, seq_len(p), drop = FALSE]
    beta <- seq_len(p)
    u <- rnorm(m, sd = sqrt(sigma2_u))
    y <- drop(X %*% beta) + u[area + 1L] + rnorm(n, sd = sqrt(sigma2_e))
    Xmean <- cbind(1, matrix(rnorm(m * (p - 1), mean = 2, sd = 0.3), m, p - 1))[, seq_len(p), drop = FALSE]
    Npop <- sizes * 20 + 5
    list(X = X, y = y, area = area, m = m, reml = TRUE, Xmean = Xmean, Npop = as.double(Npop))
  })
}

# Restricted (reml = TRUE) or plain log-likelihood of the nested-error model at the given
# parameters, from the dense covariance matrix V = sigma2_e I + sigma2_u Z Z'.
dense_loglik <- function(args, beta, sigma2_u, sigma2_e, reml) {
  Z <- outer(args$area, sort(unique(args$area)), "==") * 1
  V <- sigma2_e * diag(length(args$y)) + sigma2_u * tcrossprod(Z)
  V_inv <- solve(V)
  r <- args$y - drop(args$X %*% beta)
  ll <- -0.5 * (determinant(V)$modulus + sum(r * drop(V_inv %*% r)))
  if (reml) ll <- ll - 0.5 * determinant(crossprod(args$X, V_inv %*% args$X))$modulus
  as.numeric(ll)
}

# The score of the profile (restricted) log-likelihood in gamma = sigma2_u / sigma2_e, with the GLS
# coefficients and sigma2_e at gamma, evaluated area by area and with the within-area residuals
# summed directly: w_k = n_k / (gamma n_k + 1), A = X'H^-1 X, Q = (y - X beta)'H^-1 (y - X beta)
# and score = -(sum w_k - nu sum w_k^2 resid_k^2 / Q - [REML] sum w_k^2 xbar_k A^-1 xbar_k') / 2.
straightforward_profile <- function(args, gamma) {
  area <- factor(args$area)
  n_k <- as.vector(table(area))
  xbar <- rowsum(args$X, area) / n_k
  ybar <- drop(rowsum(args$y, area)) / n_k
  Xc <- args$X - xbar[area, , drop = FALSE]
  yc <- args$y - ybar[area]
  w <- n_k / (gamma * n_k + 1)
  A <- crossprod(Xc) + crossprod(xbar, w * xbar)
  beta <- drop(solve(A, crossprod(Xc, yc) + crossprod(xbar, w * ybar)))
  resid <- ybar - drop(xbar %*% beta)
  Q <- sum((yc - drop(Xc %*% beta))^2) + sum(w * resid^2)
  nu <- length(args$y) - if (args$reml) ncol(args$X) else 0
  trace_term <- if (args$reml) sum(w^2 * rowSums((xbar %*% solve(A)) * xbar)) else 0
  list(score = -0.5 * (sum(w) - nu * sum(w^2 * resid^2) / Q - trace_term), beta = beta,
       sigma2_e = Q / nu)
}

# The EBLUP of every area from variance components and coefficients, written out directly:
# u_a = sigma2_u / (sigma2_u + sigma2_e / n_a) (ybar_a - xbar_a beta) and, with f_a = n_a / N_a,
# eblup_a = f_a ybar_a + (1 - f_a) (Xr_a beta + u_a), Xr_a the non-sampled units' covariate mean,
# that is f_a ybar_a + (Xmean_a - f_a xbar_a) beta + (1 - f_a) u_a.
closed_form_eblup <- function(args, beta, sigma2_u, sigma2_e) {
  u <- rep(NA_real_, args$m)
  eblup <- drop(args$Xmean %*% beta)
  for (a in seq_len(args$m)) {
    units <- args$area == a - 1L
    n_a <- sum(units)
    if (n_a == 0) next
    ybar <- mean(args$y[units])
    xbar <- colMeans(args$X[units, , drop = FALSE])
    u[a] <- sigma2_u / (sigma2_u + sigma2_e / n_a) * (ybar - sum(xbar * beta))
    f <- if (is.finite(args$Npop[a])) n_a / args$Npop[a] else 0
    eblup[a] <- f * ybar + sum((args$Xmean[a, ] - f * xbar) * beta) + (1 - f) * u[a]
  }
  list(u = u, eblup = eblup)
}

# The same fit by nlme, tightened so that its optimum is comparable to ours.
nlme_fit <- function(args, reml) {
  d <- data.frame(y = args$y, args$X[, -1, drop = FALSE], area = factor(args$area))
  covariates <- setdiff(names(d), c("y", "area"))
  formula <- reformulate(if (length(covariates)) covariates else "1", response = "y")
  fit <- nlme::lme(formula, random = ~ 1 | area, data = d, method = if (reml) "REML" else "ML",
                   control = nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12, niterEM = 200,
                                              msMaxIter = 500, maxIter = 500))
  vc <- as.numeric(nlme::VarCorr(fit)[, "Variance"])
  list(beta = unname(nlme::fixef(fit)), sigma2_u = vc[1], sigma2_e = vc[2])
}

# Runs `code` in a fresh Rscript session with tavren attached; returns its exit status and output.
run_r_script <- function(code, timeout = 60) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(tavren)", deparse(code)), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  stdout <- suppressWarnings(system2(rscript, script, stdout = TRUE, stderr = TRUE, env = env,
                                     timeout = timeout))
  status <- attr(stdout, "status")
  list(status = if (is.null(status)) 0L else as.integer(status), stdout = as.character(stdout))
}

# Arguments of the native bootstrap under the fitted corn model.
corn_mse_args <- function(B = 20L, ncores = 1L, reml = TRUE) {
  a <- corn_args(reml)
  fit <- native_fit(a)
  list(X = a$X, area = a$area, m = a$m, Xmean = a$Xmean, Npop = a$Npop, beta = drop(fit$beta),
       sigma2_u = fit$sigma2_u, sigma2_e = fit$sigma2_e, B = as.integer(B), reml = reml,
       ncores = as.integer(ncores))
}

native_mse <- function(args) {
  .Call("_tavren_pbmse_bhf_cpp", args$X, args$area, args$m, args$Xmean, args$Npop, args$beta,
        args$sigma2_u, args$sigma2_e, args$B, args$reml, args$ncores, PACKAGE = "tavren")
}

# The parametric bootstrap written out in R: the same draws in the same order (rnorm() is R's
# normal generator, as in the native code), each replicate refitted by the native fit.
reference_mse <- function(args) {
  n <- nrow(args$X)
  m <- args$m
  n_a <- tabulate(args$area + 1L, m)
  N <- args$Npop[seq_len(m)]
  finite <- is.finite(N)
  frac_s <- ifelse(finite, pmin(n_a / N, 1), 0)
  frac_s[finite & n_a == 0] <- 0
  frac_r <- ifelse(finite & N > n_a, (N - n_a) / N, 0)
  sd_r <- ifelse(finite & N > n_a, sqrt(args$sigma2_e / (N - n_a)), 0)
  sum_sq <- numeric(m)
  used <- 0L
  for (r in seq_len(args$B)) {
    u <- rnorm(m, 0, sqrt(args$sigma2_u))
    e <- rnorm(n, 0, sqrt(args$sigma2_e))
    ebar_r <- rnorm(m, 0, sd_r)
    y <- drop(args$X %*% args$beta) + u[args$area + 1L] + e
    refit <- tryCatch(native_fit(list(X = args$X, y = y, area = args$area, m = m,
                                      reml = args$reml, Xmean = args$Xmean, Npop = args$Npop)),
                      error = function(err) NULL)
    if (is.null(refit)) next
    ebar_s <- ifelse(n_a > 0, tapply(factor(args$area, 0:(m - 1)), X = e, FUN = sum, default = 0) /
                       pmax(n_a, 1), 0)
    theta <- drop(args$Xmean %*% args$beta) + u + frac_s * ebar_s + frac_r * ebar_r
    sum_sq <- sum_sq + (drop(refit$eblup) - theta)^2
    used <- used + 1L
  }
  list(mse = if (used > 0) sum_sq / used else rep(NA_real_, m), B = used)
}

# Arguments of bhf_fit() for the corn model, with the counties as keys.
corn_fit_args <- function() {
  list(formula = corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy, area = "county",
       pop_means = data.frame(county = cornsoy_counties$county,
                              corn_pixels = cornsoy_counties$mean_corn_pixels,
                              soybean_pixels = cornsoy_counties$mean_soybean_pixels),
       pop_sizes = stats::setNames(cornsoy_counties$population_segments, cornsoy_counties$county))
}

# The fit by the area-by-area reference: the root of its score in log gamma, found to 1e-13, and
# the coefficients and sigma2_e there. Exact only when `args` is on the scale of its residuals:
# callers subtract a known linear fit first and add it back to the coefficients.
reference_fit <- function(args) {
  score <- function(log_gamma) straightforward_profile(args, exp(log_gamma))$score
  gamma <- exp(stats::uniroot(score, c(log(1e-6), log(1e6)), tol = 1e-13)$root)
  at <- straightforward_profile(args, gamma)
  list(beta = at$beta, sigma2_u = gamma * at$sigma2_e, sigma2_e = at$sigma2_e)
}

# 15 areas of 6 units, y = 3 + slope * (x - shift) + u + e with x ~ shift + N(0, 1) and
# sigma2_u = sigma2_e = 1.
extreme_sample <- function(slope = 1, shift = 0, reml = TRUE, seed = 2) {
  withr::with_seed(seed, {
    area <- rep(0:14, each = 6)
    z <- rnorm(90)
    y <- 3 + slope * z + rnorm(15)[area + 1L] + rnorm(90)
  })
  list(X = cbind(1, shift + z), y = y, area = area, m = 15L, reml = reml,
       Xmean = cbind(1, rep(shift, 15)), Npop = rep(Inf, 15))
}
