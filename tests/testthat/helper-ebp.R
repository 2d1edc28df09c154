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

# Evaluates `expr`, a call of bhf_ebp() with the arguments `args`. Without a transformation the
# simulated incomes of simulate_population() go below 0, where the Gini coefficient and the
# quintile share ratio are undefined: that warning, tested on its own in test-ebp.R, is muffled.
quiet_if_untransformed <- function(expr, args) {
  untransformed <- is.null(args$transformation) || identical(args$transformation, "none")
  withCallingHandlers(expr, tavren_warning_undefined_indicator = function(w) {
    if (untransformed) invokeRestart("muffleWarning")
  })
}

# The model description of the Box-Cox profile likelihood of the response y with model matrix X and
# 0-based area codes among m areas; `...` as unit_model() takes them (scales, regions, alpha_Z).
box_cox_model <- function(y, X, codes, m, reml, shift = 0, ...) {
  tavren:::unit_model(X, y, codes, m, if (reml) "REML" else "ML",
                      transformation = list(type = "box_cox", shift = shift, lambda = NULL), ...)
}

# The replicates of the EBP's bootstrap (bootstrap_replicates(), all refitted) of the model with
# parameters `params` under set.seed(seed), beside what each replicate drew
# (ebp_bootstrap_draws_cpp() on the same stream) and its bootstrap sample rebuilt from the draws,
# z* = X beta + u*[area] + e*: what a test refits on its own.
ebp_bootstrap_with_samples <- function(params, X, codes, m, method, B, seed, linked = NULL,
                                       regions = NULL, weights = NULL, scales = NULL) {
  boot <- withr::with_seed(seed, tavren:::bootstrap_replicates(params, X, codes, m, method, B,
                                                               linked, regions, weights, scales))
  stream_seed <- withr::with_seed(seed, floor(runif(2) * 2^32))
  model <- tavren:::unit_model(X, numeric(0), codes, m, method, scales, regions, weights = weights)
  draws <- lapply(seq_len(B) - 1L, function(b) {
    tavren:::ebp_bootstrap_draws_cpp(model, params, stream_seed, b)
  })
  eta <- unname(drop(X %*% params$beta))
  list(boot = boot, draws = draws, z = lapply(draws, function(d) eta + d$u[codes + 1L] + d$e))
}
