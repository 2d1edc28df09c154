# Fixtures and dense reference computations for the Fay-Herriot model.

# m areas with one covariate, sampling variances between 0.3 and 2, the area effects of variance
# sigma2_v; the areas in `missing` have no direct estimate.
fh_areas <- function(m = 25, sigma2_v = 1, seed = 2, missing = integer(0)) {
  withr::with_seed(seed, {
    d <- data.frame(area = sprintf("a%02d", seq_len(m)), x = rnorm(m), psi = runif(m, 0.3, 2))
    d$y <- 1 + 2 * d$x + rnorm(m, sd = sqrt(sigma2_v)) + rnorm(m, sd = sqrt(d$psi))
  })
  d$y[missing] <- NA
  d
}

# The ML or REML log-likelihood of the Fay-Herriot model at sigma2_v = A, beta profiled, from the
# dense covariance matrix V = diag(A + psi), with beta and its covariance.
fh_dense_loglik <- function(A, X, y, psi, reml) {
  V <- diag(A + psi, length(y))
  V_inv <- solve(V)
  XtVX <- crossprod(X, V_inv %*% X)
  beta <- solve(XtVX, crossprod(X, V_inv %*% y))
  r <- y - X %*% beta
  nu <- length(y) - if (reml) ncol(X) else 0
  ll <- -0.5 * (nu * log(2 * pi) + determinant(V)$modulus + drop(t(r) %*% V_inv %*% r))
  if (reml) ll <- ll - 0.5 * determinant(XtVX)$modulus
  list(loglik = as.numeric(ll), beta = drop(beta), vcov = solve(XtVX))
}

# The estimate of sigma2_v that maximises the dense log-likelihood (REML, ML) or solves the
# Fay-Herriot moment equation, found by optimize() and uniroot() on [0, upper].
fh_dense_estimate <- function(X, y, psi, method, upper = 50) {
  if (method == "FH") {
    moment <- function(A) {
      fit <- fh_dense_loglik(A, X, y, psi, FALSE)
      sum((y - X %*% fit$beta)^2 / (A + psi)) - (length(y) - ncol(X))
    }
    if (moment(0) <= 0) return(0)
    return(stats::uniroot(moment, c(0, upper), tol = 1e-14)$root)
  }
  stats::optimize(function(A) fh_dense_loglik(A, X, y, psi, method == "REML")$loglik,
                  c(0, upper), maximum = TRUE, tol = 1e-12)$maximum
}
