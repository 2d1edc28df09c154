# Fixtures and dense references of the two-fold model, areas nested in regions.

# A census of `G` regions of `per` areas of 40 units each, with one covariate, drawn from the
# two-fold model, and a sample of 2 to 6 units from every area but those of `unsampled`. With
# `heteroscedastic`, the unit errors have sd k = exp(0.4 x), a column of census and sample
# (`k2` = k^2 in the sample, for nlme's varFixed()).
twofold_data <- function(G = 8, per = 4, sigma2_v = 0.6, sigma2_u = 0.3, seed = 1,
                         unsampled = integer(0), heteroscedastic = FALSE) {
  withr::with_seed(seed, {
    m <- G * per
    census <- data.frame(area = rep(seq_len(m), each = 40), x = rnorm(40 * m))
    census$region <- (census$area - 1L) %/% per + 1L
    v <- rnorm(G, sd = sqrt(sigma2_v))[census$region]
    u <- rnorm(m, sd = sqrt(sigma2_u))[census$area]
    e <- rnorm(40 * m)
    if (heteroscedastic) {
      census$k <- exp(0.4 * census$x)
      e <- e * census$k
    }
    census$y <- 1 + 2 * census$x + v + u + e
    rows <- split(seq_len(nrow(census)), census$area)
    rows <- rows[setdiff(seq_len(m), unsampled)]
    sample <- census[unlist(lapply(rows, function(i) sample(i, sample(2:6, 1L)))), ]
    if (heteroscedastic) sample$k2 <- sample$k^2
    pop_means <- aggregate(x ~ area + region, census, mean)
    list(sample = sample, census = census[intersect(c("area", "region", "x", "k"), names(census))],
         pop_means = pop_means[order(pop_means$area), ])
  })
}

# The dense covariance over sigma2_e of a sample: I + gamma_u Z_a Z_a' + gamma_v Z_r Z_r', with
# error scales `k` diag(k^2) in place of I.
dense_twofold_covariance <- function(area, region, gamma_u, gamma_v, k = 1) {
  Za <- outer(area, unique(area), "==") * 1
  Zr <- outer(region, unique(region), "==") * 1
  diag(k^2 * rep(1, length(area))) + gamma_u * tcrossprod(Za) + gamma_v * tcrossprod(Zr)
}

# The (restricted) log-likelihood with sigma2_e profiled out, from the dense covariance:
# -(nu log Q + log det V0 [+ log det X'V0^-1 X]) / 2, nu = n or n - p, as the native search
# maximises it.
dense_twofold_profile <- function(X, y, area, region, gamma_u, gamma_v, reml) {
  V0 <- dense_twofold_covariance(area, region, gamma_u, gamma_v)
  V_inv <- solve(V0)
  A <- crossprod(X, V_inv %*% X)
  beta <- solve(A, crossprod(X, V_inv %*% y))
  r <- y - drop(X %*% beta)
  nu <- if (reml) length(y) - ncol(X) else length(y)
  ll <- -0.5 * (nu * log(sum(r * drop(V_inv %*% r))) + determinant(V0)$modulus)
  if (reml) ll <- ll - 0.5 * determinant(A)$modulus
  list(loglik = as.numeric(ll), beta = drop(beta))
}

# The ratios (gamma_u, gamma_v) >= 0 that maximise dense_twofold_profile() for the units of
# `sample`, by optim()'s L-BFGS-B from (0.5, 0.5), with the profile at them.
dense_twofold_maximum <- function(sample, reml) {
  X <- cbind(1, sample$x)
  profile <- function(g) {
    dense_twofold_profile(X, sample$y, sample$area, sample$region, g[1], g[2], reml)$loglik
  }
  best <- stats::optim(c(0.5, 0.5), function(g) -profile(g), method = "L-BFGS-B", lower = 0,
                       control = list(factr = 1, pgtol = 0, ndeps = c(1e-6, 1e-6)))
  list(gamma = best$par, loglik = -best$value, profile = profile)
}

# BLUPs of the region and area effects at the fit's estimates from the dense V:
# v_r = sigma2_v 1_r' V^-1 (y - X beta), u_a = sigma2_u 1_a' V^-1 (y - X beta).
dense_twofold_blups <- function(fit, X, y, area, region, k = 1) {
  V <- fit$sigma2_e * dense_twofold_covariance(area, region, fit$sigma2_u / fit$sigma2_e,
                                               fit$sigma2_v / fit$sigma2_e, k)
  Vr <- solve(V, y - drop(X %*% fit$coefficients))
  list(v = fit$sigma2_v * tapply(Vr, region, sum), u = fit$sigma2_u * tapply(Vr, area, sum))
}

# lme4's fit of the same model, with tolerances tight enough for 1e-6 agreement.
lmer_twofold <- function(sample, reml) {
  lme4::lmer(y ~ x + (1 | region / area), sample, REML = reml,
             control = lme4::lmerControl(optimizer = "nloptwrap",
                                         optCtrl = list(xtol_abs = 1e-12, ftol_abs = 1e-14,
                                                        xtol_rel = 1e-12, ftol_rel = 1e-14)))
}
