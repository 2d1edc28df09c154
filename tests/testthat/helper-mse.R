# Independent references for the MSE: the second-order terms from the dense covariance matrix of
# the general linear mixed model, and simulated populations.

# g1, g2, g3, the non-sampled units' mean-error variance and the MSE of the EBLUP of every area's
# finite-population mean, from V = sigma2_u Z Z' + sigma2_e I written out in full (Rao and Molina,
# 2015, Sections 5.2 and 7.2). The target of area a is l_a'beta + c_a u_a plus c_a times the
# non-sampled mean error, c_a = 1 - n_a / N_a, l_a = Xmean_a - (n_a / N_a) xbar_a; the BLUP's
# coefficients b_a = c_a sigma2_u V^-1 z_a; g3 = tr(J' V J I^-1) with J = db_a/d(sigma2_u,
# sigma2_e) by central differences; the ML bias is I^-1 (tr(A^-1 X' dV^-1/d theta_j X))_j / 2.
dense_mse_terms <- function(args, sigma2_u, sigma2_e, reml) {
  X <- args$X
  n <- nrow(X)
  m <- args$m
  counts <- tabulate(args$area + 1L, m)
  Z <- outer(args$area, seq_len(m) - 1L, "==") * 1
  xbar <- crossprod(Z, X) / pmax(counts, 1)
  f <- ifelse(is.finite(args$Npop), counts / args$Npop, 0)
  c_a <- 1 - f
  L <- args$Xmean - f * xbar
  V_of <- function(theta) theta[1] * tcrossprod(Z) + theta[2] * diag(n)
  b_of <- function(theta, a) c_a[a] * theta[1] * solve(V_of(theta), Z[, a])
  g1_of <- function(theta, a) {
    c_a[a]^2 * (theta[1] - theta[1]^2 * sum(Z[, a] * solve(V_of(theta), Z[, a])))
  }
  out_of <- function(theta, a) {
    if (is.finite(args$Npop[a]) && args$Npop[a] > counts[a]) {
      c_a[a]^2 * theta[2] / (args$Npop[a] - counts[a])
    } else 0
  }
  theta <- c(sigma2_u, sigma2_e)
  V_inv <- solve(V_of(theta))
  A_inv <- solve(crossprod(X, V_inv %*% X))
  dV <- list(tcrossprod(Z), diag(n))
  info <- matrix(0, 2, 2)
  for (j in 1:2) for (k in 1:2) {
    info[j, k] <- 0.5 * sum(diag(V_inv %*% dV[[j]] %*% V_inv %*% dV[[k]]))
  }
  info_inv <- solve(info)
  bias <- -0.5 * drop(info_inv %*% vapply(dV, function(D) {
    sum(diag(A_inv %*% crossprod(X, V_inv %*% D %*% V_inv %*% X)))
  }, 0))
  h <- 1e-5 * theta
  step <- function(j) replace(c(0, 0), j, h[j])
  derivative <- function(fun, a, j) (fun(theta + step(j), a) - fun(theta - step(j), a)) / (2 * h[j])
  terms <- t(vapply(seq_len(m), function(a) {
    b <- b_of(theta, a)
    d <- L[a, ] - drop(crossprod(X, b))
    J <- cbind(derivative(b_of, a, 1), derivative(b_of, a, 2))
    g <- c(g1 = g1_of(theta, a), g2 = sum(d * (A_inv %*% d)),
           g3 = sum((crossprod(J, V_of(theta) %*% J)) * info_inv), out = out_of(theta, a))
    total <- function(th, a) g1_of(th, a) + out_of(th, a)
    grad <- c(derivative(total, a, 1), derivative(total, a, 2))
    mse <- g[["g1"]] + g[["g2"]] + 2 * g[["g3"]] + g[["out"]] - if (reml) 0 else sum(bias * grad)
    c(g, mse = mse)
  }, numeric(5)))
  as.data.frame(terms)
}

# A fit as analytic_mse_terms() reads it, from the native fit of `args`.
analytic_fit <- function(args, res = native_fit(args)) {
  list(sigma2_u = res$sigma2_u, sigma2_e = res$sigma2_e, vcov = res$vcov,
       method = if (args$reml) "REML" else "ML", converged = res$convergence,
       design = list(X = args$X, area = args$area, m = args$m, Xmean = args$Xmean,
                     Npop = args$Npop))
}

# Empirical MSE of the EBLUPs over `R` populations generated from the nested-error model with the
# design of `args` (fixed X, Xmean, Npop), the squared errors behind it (R x m), and the mean of
# `estimate(args_r, fit_r)` over the populations.
# The true mean of area a is Xmean_a beta + u_a + f_a ebar_sa + (1 - f_a) ebar_ra, drawing the
# mean error ebar_ra of the N_a - n_a non-sampled units directly.
simulate_populations <- function(args, beta, sigma2_u, sigma2_e, R, estimate, seed = 1) {
  withr::with_seed(seed, {
    m <- args$m
    counts <- tabulate(args$area + 1L, m)
    finite <- is.finite(args$Npop)
    f <- ifelse(finite, counts / args$Npop, 0)
    sd_r <- ifelse(finite & args$Npop > counts,
                   sqrt(sigma2_e / pmax(args$Npop - counts, 1)), 0)
    sq_err <- estimates <- matrix(0, R, m)
    for (r in seq_len(R)) {
      u <- rnorm(m, 0, sqrt(sigma2_u))
      e <- rnorm(nrow(args$X), 0, sqrt(sigma2_e))
      ebar_s <- as.vector(tapply(e, factor(args$area, 0:(m - 1)), sum, default = 0)) /
        pmax(counts, 1)
      theta <- drop(args$Xmean %*% beta) + u + f * ebar_s + (1 - f) * rnorm(m, 0, sd_r)
      args$y <- drop(args$X %*% beta) + u[args$area + 1L] + e
      fit <- native_fit(args)
      sq_err[r, ] <- (drop(fit$eblup) - theta)^2
      estimates[r, ] <- estimate(args, fit)
    }
    list(empirical = colMeans(sq_err), estimate = colMeans(estimates), counts = counts,
         sq_err = sq_err)
  })
}

# Arguments of the native summaries bootstrap for the generating model in `args` (as
# corn_mse_args() gives it), from the design summaries of its X.
summaries_mse_args <- function(args) {
  s <- .Call("_tavren_bhf_design_summaries_cpp", args$X, args$area, args$m, PACKAGE = "tavren")
  c(s[c("XtX", "area_means", "counts", "to_user", "from_user")],
    args[c("Xmean", "Npop", "beta", "sigma2_u", "sigma2_e", "B", "reml", "ncores")])
}

# The native summaries bootstrap of such arguments: a model description without units that
# carries the summaries.
native_summaries_mse <- function(a) {
  model <- list(X = matrix(0, 0L, ncol(a$XtX)), y = numeric(0), area = integer(0),
               m = length(a$counts), method = if (a$reml) "REML" else "ML", Xmean = a$Xmean,
               Npop = a$Npop, summaries = a[c("XtX", "area_means", "counts", "to_user", "from_user")])
  .Call("_tavren_model_bootstrap_cpp", model, a[c("beta", "sigma2_u", "sigma2_e")], a$B, a$ncores,
        PACKAGE = "tavren")
}

# The summaries bootstrap written out in R for a design with an intercept and one covariate x,
# where Xc'Xc has rank 1 and L = (0, sqrt(xc'xc)): the same draws in the same order (area effects,
# sampled areas' mean errors, w, the chi-squared rest q, non-sampled mean errors), turned into a
# unit-level sample with exactly these summaries, y = X beta + (u + ebar_s)[area] + e_c with
# e_c = xc w / sqrt(xc'xc) + sqrt(q) v, v a unit vector orthogonal to xc and to the areas, and
# refitted by the native unit-level fit.
reference_summaries_mse <- function(args) {
  n <- nrow(args$X)
  m <- args$m
  counts <- tabulate(args$area + 1L, m)
  sampled <- which(counts > 0)
  N <- args$Npop
  finite <- is.finite(N)
  frac_s <- ifelse(finite & counts > 0, pmin(counts / N, 1), 0)
  frac_r <- ifelse(finite & N > counts, (N - counts) / N, 0)
  sd_r <- ifelse(finite & N > counts, sqrt(args$sigma2_e / (N - counts)), 0)
  area_f <- factor(args$area, 0:(m - 1))
  centre_within <- function(v) v - ave(v, area_f)
  xc <- centre_within(args$X[, 2])
  v <- centre_within(withr::with_seed(99, rnorm(n)))
  v <- v - xc * sum(xc * v) / sum(xc^2)
  v <- v / sqrt(sum(v^2))
  df_q <- n - length(sampled) - 1
  sum_sq <- numeric(m)
  used <- 0L
  for (r in seq_len(args$B)) {
    u <- rnorm(m, 0, sqrt(args$sigma2_u))
    ebar_s <- numeric(m)
    ebar_s[sampled] <- rnorm(length(sampled), 0, sqrt(args$sigma2_e / counts[sampled]))
    w <- rnorm(1, 0, sqrt(args$sigma2_e))
    q <- if (df_q > 0) args$sigma2_e * rchisq(1, df_q) else 0
    ebar_r <- rnorm(m, 0, sd_r)
    y <- drop(args$X %*% args$beta) + (u + ebar_s)[args$area + 1L] + xc * w / sqrt(sum(xc^2)) +
      sqrt(q) * v
    refit <- tryCatch(native_fit(list(X = args$X, y = y, area = args$area, m = m,
                                      reml = args$reml, Xmean = args$Xmean, Npop = N)),
                      error = function(err) NULL)
    if (is.null(refit)) next
    theta <- drop(args$Xmean %*% args$beta) + u + frac_s * ebar_s + frac_r * ebar_r
    sum_sq <- sum_sq + (drop(refit$eblup) - theta)^2
    used <- used + 1L
  }
  list(mse = if (used > 0) sum_sq / used else rep(NA_real_, m), B = used)
}

# Per-area MSE and its Monte Carlo standard error from `chunks` squared-error means of equal
# weight (rows of `means`), and the same for the mean over the areas.
monte_carlo_summary <- function(means) {
  k <- nrow(means)
  list(mse = colMeans(means), se = apply(means, 2, stats::sd) / sqrt(k),
       overall = mean(means), overall_se = stats::sd(rowMeans(means)) / sqrt(k))
}

# A bootstrap run as `chunks` consecutive native calls of B / chunks replicates each, continuing
# one random stream, summarised by monte_carlo_summary().
chunked_bootstrap <- function(run, args, B, chunks = 20L) {
  args$B <- as.integer(B / chunks)
  monte_carlo_summary(t(vapply(seq_len(chunks), function(i) drop(run(args)$mse),
                               numeric(length(args$Npop)))))
}

# The bootstrap MSEs of populations simulated from a model against their squared errors: `sim`
# holds one matrix per population with rows `err2` (each area's squared error) and `mse` (its
# bootstrap MSE); the MSE summed over areas, averaged over populations, must be within a third of
# the empirical one.
expect_mse_calibrated <- function(sim) {
  err2 <- sapply(sim, function(r) r["err2", ])
  mse <- sapply(sim, function(r) r["mse", ])
  ratio <- sum(rowMeans(mse)) / sum(rowMeans(err2))
  expect_gt(ratio, 0.75)
  expect_lt(ratio, 1.33)
}

# bhf_mse() of `fit` with B replicates under set.seed(seed) gives `local`, its run in this
# session, also with `use_future = TRUE` under the sequential plan and under two multisession
# workers with ncores = 2: the engine's replicates split across processes add up to the same bits.
expect_mse_same_under_plans <- function(fit, B, seed, local) {
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(withr::with_seed(seed, bhf_mse(fit, B = B, use_future = TRUE)), local)
  future::plan(future::multisession, workers = 2)
  expect_identical(withr::with_seed(seed, bhf_mse(fit, B = B, use_future = TRUE, ncores = 2)),
                   local)
}
