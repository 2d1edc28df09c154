# Transformations of the Fay-Herriot model: direct estimates and sampling variances to the model
# scale, and the EBLUPs back to the scale of the direct estimates.

# The model-scale direct estimates y and sampling variances psi (NA out of the sample).
# log: y = log(direct), psi = vardir / direct^2 by the delta method. arcsin: y =
# asin(sqrt(direct)), psi = 1 / (4 n_eff), the variance of the arcsine square root of a
# proportion from n_eff independent draws (Jiang, Lahiri, Wan and Wu, 2001), with n_eff =
# direct (1 - direct) / vardir where the sizes are not given. Given sizes alone decide psi, so
# that an area with n_eff but no vardir stays in the sample. psi = 0 (vardir = 0, n_eff = Inf)
# is an area known exactly.
transform_direct <- function(direct, vardir, n_eff, transformation, labels, call) {
  known <- !is.na(direct)
  switch(transformation,
    none = list(y = direct, psi = vardir),
    log = {
      bad <- known & direct <= 0
      if (any(bad)) {
        stop_input(sprintf(paste("The direct estimates must be positive under the log",
                                 "transformation; %s. Use `transformation = \"none\"` or set",
                                 "them to NA."),
                           format_labels_with(labels[bad], "is not", "are not")), call)
      }
      list(y = log(direct), psi = vardir / direct^2)
    },
    arcsin = {
      bad <- known & (direct < 0 | direct > 1)
      if (any(bad)) {
        stop_input(sprintf(paste("The direct estimates must be proportions in [0, 1] under the",
                                 "arcsin transformation; %s."),
                           format_labels_with(labels[bad], "is outside", "are outside")), call)
      }
      if (is.null(n_eff)) {
        n_eff <- direct * (1 - direct) / vardir
        n_eff[which(vardir == 0)] <- Inf  # a proportion known exactly, 0 and 1 included
      }
      list(y = asin(sqrt(direct)), psi = 1 / (4 * n_eff))
    })
}

# The EBLUPs on the scale of the direct estimates. "naive": h(eblup), h the inverse
# transformation (sin^2 clipped to [0, pi/2] for arcsin). "corrected": the expectation of
# h(theta_i) under theta_i ~ N(eblup_i, gamma_i psi_i), the conditional distribution of the area's
# value given its direct estimate at the estimated parameters, N(x'beta, sigma2_v) out of the
# sample (exp(mean + variance / 2) for the log). "crude" (log): exp(eblup + mse / 2) with the
# analytic MSE on the log scale, which adds the error of the estimated parameters.
# "slud_maiti" (log): the "corrected" value with its bias of order 1/m removed (see
# fh-slud-maiti.R). An area known exactly keeps its direct estimate under every method.
back_transform_fh <- function(fit) {
  m <- fit$model
  if (fit$back_transformation == "none") return(m$eblup)
  value <- switch(fit$back_transformation,
    naive = back_transform_value(m$eblup, fit$transformation),
    slud_maiti = slud_maiti_predictor(fit),
    {
      variance <- if (fit$back_transformation == "crude") fh_analytic_terms(fit)$mse else
        ifelse(m$in_sample, m$gamma * m$psi, fit$sigma2_v)
      switch(fit$transformation,
             log = exp(m$eblup + 0.5 * variance),
             arcsin = expected_clipped_sin2(m$eblup, sqrt(variance)))
    })
  value[m$exact] <- back_transform_value(m$y[m$exact], fit$transformation)
  value
}

# The inverse transformation: a model-scale value on the scale of the direct estimates, the
# arcsine's clipped to [0, pi/2].
back_transform_value <- function(theta, transformation) {
  switch(transformation, none = theta, log = exp(theta),
         arcsin = sin(pmin(pmax(theta, 0), pi / 2))^2)
}

# E[sin^2(min(max(Z, 0), pi/2))] for Z ~ N(mean, sd^2), elementwise: the probability mass
# beyond pi/2 (where the value is 1) plus the integral of sin^2(z) times the normal density
# over [0, pi/2], restricted to mean +- 10 sd, beyond which the density is below 1e-22 of its
# peak. Gauss-Legendre quadrature on that stretch stays accurate for a narrow normal, whose
# mass it then covers closely, and for one centred outside [0, pi/2]. Where the stretch lies
# within [0, pi/2] the clipping has no effect, and the expectation is that of sin^2(Z) =
# (1 - cos 2Z) / 2 from the normal's characteristic function, E cos 2Z = cos(2 mean)
# exp(-2 sd^2): exact, and accurate however small sd is against mean. A zero sd gives the naive
# value.
expected_clipped_sin2 <- function(mean, sd) {
  upper <- pi / 2
  above <- stats::pnorm((mean - upper) / sd)
  a <- pmax(0, pmin(upper, mean - quadrature_span * sd))
  b <- pmax(0, pmin(upper, mean + quadrature_span * sd))
  half <- (b - a) / 2
  nodes <- gauss_legendre_nodes
  inside <- numeric(length(mean))
  for (k in seq_along(nodes$x)) {
    z <- a + half * (nodes$x[k] + 1)
    inside <- inside + nodes$w[k] * sin(z)^2 * stats::dnorm(z, mean, sd)
  }
  value <- above + half * inside
  unclipped <- mean - quadrature_span * sd >= 0 & mean + quadrature_span * sd <= upper
  value[unclipped] <- sin(mean[unclipped])^2 -
    cos(2 * mean[unclipped]) * expm1(-2 * sd[unclipped]^2) / 2
  narrow <- !(sd > 0)
  value[narrow] <- sin(pmin(pmax(mean[narrow], 0), upper))^2
  value
}

quadrature_span <- 10

# Nodes and weights of the 64-point Gauss-Legendre rule on [-1, 1], from the eigenvalues of the
# Jacobi matrix (Golub and Welsch, 1969).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1L)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(k, k + 1L)] <- jacobi[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(jacobi, symmetric = TRUE)
  list(x = rev(e$values), w = rev(2 * e$vectors[1L, ]^2))
}
gauss_legendre_nodes <- gauss_legendre(64L)
