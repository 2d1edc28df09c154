# The unit-level bootstraps on the replicate engine: every specification but the plain one-fold
# fit by REML or ML, which keeps R's generator.

# One fit of each specification whose bootstrap runs on the engine, with the draws it uses.
engine_cases <- function() {
  d <- twofold_data(G = 4, per = 3, seed = 4, heteroscedastic = TRUE)
  N <- setNames(rep(40, 12), d$pop_means$area)
  s <- d$sample
  s$z <- s$x
  one_fold <- function(...) bhf_fit(y ~ x, s, "area", pop_means = d$pop_means[c("area", "x")],
                                    pop_sizes = N, ...)
  two_fold <- function(...) bhf_fit(y ~ x, s, "area", region = "region",
                                    pop_means = d$pop_means, pop_sizes = N, ...)
  list(scaled = list(fit = one_fold(k = "k"), draws = "units"),
       twofold = list(fit = two_fold(), draws = "units"),
       twofold_scaled = list(fit = two_fold(k = "k"), draws = "units"),
       henderson = list(fit = one_fold(method = "H3"), draws = "units"),
       henderson_summaries = list(fit = one_fold(method = "H3"), draws = "summaries"),
       varfun = list(fit = bhf_fit(y ~ x, s, "area", pop_means = d$pop_means[c("area", "x")],
                                   heteroscedasticity = ~ z, variance_function = "exp"),
                     draws = "units"),
       twofold_summaries = list(fit = two_fold(), draws = "summaries"))
}

run_case <- function(case, ...) {
  withr::with_seed(4, list(bhf_mse(case$fit, B = 70, draws = case$draws, quiet = TRUE, ...),
                           runif(1)))
}

test_that("every engine bootstrap is the same for any ncores and any future plan", {
  skip_if_not_installed("future")
  cases <- engine_cases()
  one <- lapply(cases, run_case, ncores = 1)
  for (name in names(cases)) {
    expect_identical(run_case(cases[[name]], ncores = 2), one[[name]], info = name)
    expect_true(all(is.finite(one[[name]][[1]]$areas$mse)), info = name)
    expect_gt(one[[name]][[1]]$bootstrap$used, 60)
  }
  # A progress bar runs the replicates in more ranges of whole blocks: the same totals.
  case <- cases$twofold_scaled
  shown <- withr::with_seed(4, {
    capture.output(boot <- tavren:::engine_bootstrap_mse(case$fit, 70L, 1L, progress = TRUE))
    boot
  })
  expect_identical(shown, withr::with_seed(4, tavren:::engine_bootstrap_mse(case$fit, 70L, 1L)))
  expect_identical(shown$mse, one$twofold_scaled[[1]]$areas$mse)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  for (name in names(cases)) {
    expect_identical(run_case(cases[[name]], ncores = 1, use_future = TRUE), one[[name]],
                     info = name)
  }
  future::plan(future::multisession, workers = 2)
  for (name in names(cases)) {
    expect_identical(run_case(cases[[name]], ncores = 2, use_future = TRUE), one[[name]],
                     info = name)
  }
})

test_that("a two-fold replicate is the refit of the draws of its stream", {
  d <- twofold_data(G = 4, per = 3, seed = 5)
  fit <- bhf_fit(y ~ x, d$sample, "area", region = "region", pop_means = d$pop_means)
  X <- cbind(1, d$sample$x)
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_v = fit$sigma2_v, sigma2_e = fit$sigma2_e)
  spec <- tavren:::fit_model_spec(fit)
  # The region effects, then the area effects (their sums are d$u), then the unit errors; the
  # populations are infinite, so there are no mean errors outside the sample.
  draws <- tavren:::ebp_bootstrap_draws_cpp(spec, params,
                                            withr::with_seed(6, floor(runif(2) * 2^32)), 0L)
  y_star <- drop(X %*% params$beta) + draws$u[fit$design$area + 1L] + draws$e
  refit <- bhf_fit(y ~ x, transform(d$sample, y = y_star), "area", region = "region",
                   pop_means = d$pop_means)
  truth <- drop(cbind(1, d$pop_means$x) %*% params$beta) + draws$u
  expect_equal(withr::with_seed(6, bhf_mse(fit, B = 1))$areas$mse, (refit$areas$eblup - truth)^2,
               tolerance = 1e-8)
})

test_that("the engine refuses the plain fit, whose bootstrap keeps R's generator", {
  d <- twofold_data(G = 4, per = 3, seed = 2)
  X <- cbind(1, d$sample$x)
  spec <- tavren:::model_spec(X, numeric(0), d$sample$area - 1L, 12L, "REML")
  params <- list(beta = c(1, 2), sigma2_u = 0.3, sigma2_e = 1)
  expect_error(tavren:::model_bootstrap_replicates_cpp(spec, params, c(1, 2), 0L, 10L, 1L),
               "caller's generator")
  plain <- bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means[c("area", "x")])
  expect_error(bhf_mse(plain, B = 10, use_future = TRUE), "draws from R's generator",
               class = "tavren_error_input")
})
