# The Slud-Maiti back-transformation of a log-scale Fay-Herriot fit: the bias-corrected predictor
# of exp(theta_i) and its analytic second-order MSE, after Slud and Maiti (2006): their
# programme (remove the O(1/m) bias of the empirical best predictor, then a second-order MSE
# estimator with bias o(1/m)), the expansions below worked out here for the REML, ML and
# moment estimators of tavren's fit and checked by quadrature and simulation in the tests.
#
# Notation, per area: A = sigma2_v, V = A + psi, gamma = A / V, k = 1 - gamma = psi / V,
# g1 = A k = gamma psi, r = y - x'beta ~ N(0, V). With the parameters known, the best predictor
# of exp(theta_i) is its conditional mean exp(T), T = x'beta + gamma r + g1 / 2 (the mean of a
# log-normal). Its empirical version exp(T_hat), T_hat = eblup + g1_hat / 2, differs by
# delta = T_hat - T, which to second order is, with d = x'(beta_hat - beta) and a = A_hat - A,
#   delta = k d + a (u r + s) - a^2 (k / V^2) (r + psi / 2) - a d u,
# u = dgamma/dA = k / V and s = d(g1 / 2)/dA = k^2 / 2. Out of the sample T = x'beta + A / 2:
# the same with k = 1, u = 0, s = 1 / 2 and no second-order terms (the limit psi -> Inf).
# Expectations against exp(T) (or exp(2T)) tilt r to N(A, V) (or N(2A, V)). The moments of the
# estimators are those of fh_mse(): E d^2 = x'(X'V^-1X)^-1 x (xvx), E a^2 = Vbar, E a = bias,
# E[a d] = 0 (a is even, d odd in the errors), and the dependence of a on the area's own r
# through A_hat - A ~ sum_j c_j (r_j^2 - V_j), c_j = w_j^2 / sum w^2 for ML and REML (w = 1 / V,
# the scoring step of the likelihood), w_j / sum w for the moment method.

# The expansion's coefficients for every area of `fit` (see above), with the moments of the
# estimators of beta and sigma2_v; u_V = u / V and psi are 0 out of the sample, where their
# terms vanish.
slud_maiti_terms <- function(fit) {
  m <- fit$model
  A <- fit$sigma2_v
  out <- !m$in_sample
  estimator <- variance_estimator_terms(fit)
  V <- A + m$psi
  k <- m$psi / V
  k[out] <- 1
  u <- k / V
  u[out] <- 0
  u_V <- u / V
  u_V[out] <- 0
  psi <- m$psi
  psi[out] <- 0
  w <- 1 / V[!out]
  c_own <- numeric(length(k))
  c_own[!out] <- if (fit$method == "FH") w / sum(w) else w^2 / sum(w^2)
  list(A = A, k = k, u = u, s = k^2 / 2, u2V = k * u, u_V = u_V, psi = psi, c_own = c_own,
       g1 = A * k, xvx = estimator$xvx, variance = estimator$variance, bias = estimator$bias)
}

# Moments of T_hat - T to order 1/m against exp(tilt T), which tilts r to N(mu, V), mu = tilt A:
# E[d] = tilt gamma xvx (d holds w_i r_i x'(X'V^-1X)^-1 x) and E[a (u r + s)] = bias (u mu + s)
# + c_own (u (mu^3 + 2 mu V) + s mu^2). `linear = FALSE` gives the mean square of the
# first-order part, E[exp(tilt T) (T_hat - T)^2] / E exp(tilt T); otherwise the result is
# E[exp(tilt T) (exp(T_hat - T) - 1)] / E exp(tilt T), the mean of the second-order delta plus
# half that mean square.
expansion_moment <- function(t, tilt, linear = TRUE) {
  A <- t$A
  mu <- tilt * A
  square <- t$k^2 * t$xvx + t$variance * (t$u2V + (t$u * mu + t$s)^2)
  if (!linear) return(square)
  first <- t$k * tilt * (1 - t$k) * t$xvx + t$bias * (t$u * mu + t$s) +
    t$c_own * (t$u * mu^3 + 2 * tilt * A * t$k + t$s * mu^2)
  second <- -t$u_V * t$variance * (mu + t$psi / 2)
  first + second + square / 2
}

# The Slud-Maiti predictor of exp(theta_i) of every area: the empirical best predictor
# exp(eblup + g1 / 2) with its relative bias B of order 1/m removed, exp(eblup + g1 / 2 - B),
# B = E[exp(T) (exp(T_hat - T) - 1)] / E exp(T), E exp(T) = E exp(theta_i).
slud_maiti_predictor <- function(fit) {
  t <- slud_maiti_terms(fit)
  exp(fit$model$eblup + t$g1 / 2 - expansion_moment(t, 1))
}

# The second-order MSE of the Slud-Maiti predictor and its estimator. The best predictor exp(T)
# is the conditional mean, so the MSE splits exactly into M1 = E Var(exp(theta_i) | y) =
# exp(2 x'beta + 2A) (1 - exp(-g1)) and E[(prediction - exp(T))^2]; to order 1/m the latter is
# M2 = E[exp(2T) (T_hat - T)^2] (r tilted to N(2A, V), E exp(2T) = exp(2 x'beta + 2A - g1)),
# the same for the empirical best predictor exp(T_hat) and for its bias-corrected version (the
# cross terms of the correction are of order 1/m^2). M1 at the estimates is biased by order
# 1/m: with M1 = exp(2 x'beta) (exp(2A) - exp(h)), h = 2A - g1, E M1(beta_hat, A_hat) = M1 +
# 2 M1 xvx + M1_A bias + M1_AA Vbar / 2, which the estimator subtracts (the device of Prasad and
# Rao, 1990). The estimate is bounded below by the estimate of M2 (see bounded_mse()), which it
# can fall under where sigma2_v_hat is near 0, out of the sample above all (there M1 and its
# corrections are of the order of sigma2_v_hat and of its bias).
slud_maiti_mse <- function(fit) {
  t <- slud_maiti_terms(fit)
  A <- t$A
  scale <- exp(2 * fit$model$synthetic)
  h <- 2 * A - t$g1
  dh <- 2 - t$k^2             # dg1/dA = k^2
  d2h <- 2 * t$u2V            # d2g1/dA2 = -2 k^2 / V, 0 out of the sample
  M1 <- scale * (exp(2 * A) - exp(h))
  M1_A <- scale * (2 * exp(2 * A) - dh * exp(h))
  M1_AA <- scale * (4 * exp(2 * A) - (dh^2 + d2h) * exp(h))
  M2 <- scale * exp(h) * expansion_moment(t, 2, linear = FALSE)
  bounded_mse(data.frame(M1 = M1, M2 = M2),
              second_order = M1 * (1 - 2 * t$xvx) - M1_A * t$bias - M1_AA * t$variance / 2 + M2,
              floor = M2)
}
