# Fixtures of the EBP: a nested-error population on the log scale, its sample and its census.

# A census of `m` areas with `N` units each and one covariate; the sample takes `n` units of each
# of the first `sampled` areas. log(income) = 2 + 0.5 x + u + e with sigma2_u = 0.25 and
# sigma2_e = 0.5, so that income is skewed as incomes are. `id` identifies the census units, and
# `income` is that of every census unit.
simulate_population <- function(m = 12, N = 60, n = 8, sampled = m - 2, seed = 3) {
  withr::with_seed(seed, {
    area <- rep(sprintf("a%02d", seq_len(m)), each = N)
    x <- rnorm(m * N, mean = rep(rnorm(m), each = N))
    group <- factor(sample(c("g1", "g2", "g3"), m * N, replace = TRUE))
    u <- rnorm(m, sd = 0.5)
    income <- exp(2 + 0.5 * x + 0.3 * (group == "g2") + rep(u, each = N) +
                    rnorm(m * N, sd = sqrt(0.5)))
    census <- data.frame(area = area, x = x, group = group, id = seq_len(m * N))
    picked <- unlist(lapply(seq_len(sampled), function(a) (a - 1) * N + sample(N, n)))
    list(sample = data.frame(census[picked, ], income = income[picked]), census = census,
         income = income)
  })
}
