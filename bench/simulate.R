# Simulated nested-error samples for the benchmarks: n units in m areas of unequal sample sizes,
# p covariates plus an intercept, sigma2_u = 1, sigma2_e = 4, and finite area populations.

# Area sample sizes between 1 and 2 n / m - 1 that add up to n: areas come in pairs whose sizes
# add up to 2 n / m, each pair's split drawn uniformly. Needs m even and n / m a whole number >= 1.
draw_area_sizes <- function(n, m) {
  mean_size <- n / m
  stopifnot(m %% 2 == 0, mean_size == round(mean_size), mean_size >= 1)
  first <- sample.int(2 * mean_size - 1, m / 2, replace = TRUE)
  sample(c(first, 2 * mean_size - first))
}

# One sample in the argument layout of the native routines (0-based area codes), together with
# the data frame the peer packages fit. Units are shuffled so that areas are not contiguous.
simulate_bhf <- function(n, m, p = 4, sigma2_u = 1, sigma2_e = 4, seed = 1) {
  set.seed(seed)
  sizes <- draw_area_sizes(n, m)
  area <- sample(rep.int(seq_len(m) - 1L, sizes))
  X <- cbind(1, matrix(rnorm(n * p, mean = 2), n, p))
  beta <- c(1, seq_len(p) / 2)
  u <- rnorm(m, sd = sqrt(sigma2_u))
  y <- drop(X %*% beta) + u[area + 1L] + rnorm(n, sd = sqrt(sigma2_e))
  Npop <- as.double(sizes * sample(5:50, m, replace = TRUE))
  # Population means: the sample mean shifted by noise that shrinks with the population.
  Xmean <- cbind(1, matrix(2 + rnorm(m * p, sd = 1 / sqrt(Npop)), m, p))
  list(X = X, y = y, area = area, m = as.integer(m), Xmean = Xmean, Npop = Npop,
       beta = beta, sigma2_u = sigma2_u, sigma2_e = sigma2_e)
}

# The sample as a data frame for lme4 and nlme: y, x1..xp and the area as a factor.
as_peer_frame <- function(s) {
  d <- data.frame(y = s$y, s$X[, -1, drop = FALSE], area = factor(s$area))
  names(d) <- c("y", paste0("x", seq_len(ncol(s$X) - 1)), "area")
  d
}
