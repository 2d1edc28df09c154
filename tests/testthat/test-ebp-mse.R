# The EBP's bootstrap on the replicate engine: its replicates against refits of their own
# samples, its reproducibility for any threads and future plan, and its MSE against the EBLUP's.

pop <- simulate_population()
X <- stats::model.matrix(~ x + group, pop$sample)
codes <- match(pop$sample$area, sort(unique(pop$census$area))) - 1L  # areas 10 and 11 unsampled
z <- log(pop$sample$income)
m <- 12L
regions <- list(area_region = (seq_len(m) - 1L) %/% 4L, n = 3L)
# The population has no region effects; these responses get some.
region_effect <- c(-0.8, 0, 0.8)[regions$area_region[codes + 1L] + 1L]
scales <- withr::with_seed(2, runif(nrow(X), 0.5, 2))
weights <- withr::with_seed(5, runif(nrow(X), 1, 4))
fitted_params <- function(method, regions = NULL, ...) {
  res <- tavren:::fit_sample_native(X, if (is.null(regions)) z else z + region_effect, codes, m,
                                    method, regions, ...)
  list(beta = drop(res$beta), sigma2_u = res$sigma2_u, sigma2_e = res$sigma2_e,
       sigma2_v = res$sigma2_v)
}

test_that("a replicate's refit is lme4's fit of the sample rebuilt from its draws", {
  skip_if_not_installed("lme4")
  params <- fitted_params("REML")
  linked <- c(3L, 1L, 40L)
  run <- ebp_bootstrap_with_samples(params, X, codes, m, "REML", B = 3, seed = 11, linked = linked)
  expect_length(run$boot, 3)
  for (b in 1:3) {
    r <- run$boot[[b]]
    expect_identical(r$u, run$draws[[b]]$u)
    expect_identical(c(r$seed_census, r$seed_ebp), run$draws[[b]]$seeds)
    expect_equal(r$z_linked, run$z[[b]][linked], tolerance = 1e-14)
    frame <- data.frame(zb = run$z[[b]], area = factor(codes, levels = 0:(m - 1L)))
    ref <- lme4::lmer(zb ~ 0 + X + (1 | area), frame, REML = TRUE,
                      control = lme4::lmerControl(check.conv.singular = "ignore"))
    s2u <- lme4::VarCorr(ref)$area[1]
    s2e <- sigma(ref)^2
    n <- tabulate(codes + 1L, m)
    gamma <- s2u / (s2u + s2e / n)
    u_hat <- lme4::ranef(ref, drop = TRUE)$area[as.character(0:(m - 1L))]
    u_hat[n == 0] <- 0
    expect_equal(r$refit$beta, unname(lme4::fixef(ref)), tolerance = 1e-5, info = b)
    expect_equal(r$refit$sigma2_e, s2e, tolerance = 1e-5, info = b)
    expect_equal(r$refit$effects$mean, unname(u_hat), tolerance = 1e-4, info = b)
    expect_equal(r$refit$effects$sd, sqrt(s2u * (1 - gamma)), tolerance = 1e-4, info = b)
  }
})

test_that("every model description's replicate is its fit of the sample rebuilt from its draws", {
  # The reference is the R path of the point estimates: the native fit of the model description and,
  # with weights, the pseudo-EBP's parameters computed in R.
  cases <- list(
    list(name = "regions", method = "REML", regions = regions),
    list(name = "scales", method = "ML", scales = scales),
    list(name = "weights", method = "REML", weights = weights),
    list(name = "H3 weighted", method = "H3", weights = weights))
  for (case in cases) {
    params <- fitted_params(case$method, case$regions, case$scales, case$weights)
    run <- ebp_bootstrap_with_samples(params, X, codes, m, case$method, B = 2, seed = 3,
                                      regions = case$regions, weights = case$weights,
                                      scales = case$scales)
    expect_length(run$boot, 2)
    for (b in 1:2) {
      res <- tavren:::fit_sample_native(X, run$z[[b]], codes, m, case$method, case$regions,
                                        case$scales, case$weights)
      ref <- list(beta = drop(res$beta), effects = tavren:::effect_distributions(res))
      if (!is.null(case$weights)) {
        ref <- tavren:::pseudo_effect_parameters(X, run$z[[b]], case$weights, codes, m,
                                                 res$sigma2_u, res$sigma2_e, case$scales)
      }
      r <- run$boot[[b]]$refit
      info <- paste(case$name, b)
      expect_equal(r$beta, unname(ref$beta), tolerance = 1e-10, info = info)
      expect_equal(r$sigma2_e, res$sigma2_e, tolerance = 1e-10, info = info)
      expect_equal(r$effects, ref$effects, tolerance = 1e-10, info = info)
    }
  }
  # With regions, the drawn area effects share their region's effect: within-region spread
  # sigma2_u, total spread sigma2_u + sigma2_v (pooled over many replicates' draws).
  params <- list(beta = c(0, 0, 0, 0), sigma2_u = 0.2, sigma2_e = 1, sigma2_v = 2)
  model <- tavren:::unit_model(X, numeric(0), codes, m, "REML", regions = regions)
  u <- sapply(0:399, function(b) tavren:::ebp_bootstrap_draws_cpp(model, params, c(1, 2), b)$u)
  region_mean <- apply(u, 2, function(x) ave(x, regions$area_region))
  expect_equal(mean(u^2), 2.2, tolerance = 0.1)
  expect_equal(sum((u - region_mean)^2) / (ncol(u) * (m - 3)), 0.2, tolerance = 0.1)
})

test_that("bhf_ebp(B =) is the same for any ncores and any future plan", {
  skip_if_not_installed("future")
  d <- pop$sample
  d$k <- scales
  d$w <- weights
  d$region <- (match(d$area, sort(unique(pop$census$area))) - 1L) %/% 4L
  d$income_r <- d$income * exp(region_effect)
  census <- pop$census
  census$k <- withr::with_seed(4, runif(nrow(census), 0.5, 2))
  census$region <- (match(census$area, sort(unique(census$area))) - 1L) %/% 4L
  cases <- list(
    list(name = "plain", formula = income ~ x + group),
    list(name = "log with regions", formula = income_r ~ x + group, transformation = "log",
         region = "region"),
    list(name = "known scales", formula = income ~ x + group, transformation = "log", k = "k"),
    list(name = "weights", formula = income ~ x + group, transformation = "log", weights = "w"),
    list(name = "H3", formula = income ~ x + group, transformation = "log", method = "H3"))
  # 40 replicates: two blocks of the engine, so that two workers split the refits.
  run <- function(case, ...) {
    args <- c(list(case$formula, d, "area", census, L = 3, B = 40), case[-(1:2)], list(...))
    quiet_if_untransformed(withr::with_seed(8, do.call(bhf_ebp, args)), case)
  }
  local <- lapply(cases, function(case) run(case, ncores = 1))
  for (k in seq_along(cases)) {
    expect_identical(run(cases[[k]], ncores = 2)$mse, local[[k]]$mse, info = cases[[k]]$name)
    expect_true(all(is.finite(local[[k]]$mse$mean)), info = cases[[k]]$name)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- lapply(cases, function(case) run(case, use_future = TRUE))
  future::plan(future::multisession, workers = 2)
  for (k in seq_along(cases)) {
    split <- run(cases[[k]], use_future = TRUE)
    expect_identical(split$mse, sequential[[k]]$mse, info = cases[[k]]$name)
    expect_identical(split$mse, local[[k]]$mse, info = cases[[k]]$name)
    expect_identical(split$estimates, local[[k]]$estimates, info = cases[[k]]$name)
  }
})

test_that("the EBP's bootstrap MSE of the mean is the EBLUP's, plus the census and Monte Carlo terms", {
  # Without a transformation, the EBP of an area's census mean (N units, none sampled) errs by
  # the EBLUP's error of the model mean minus the census' mean error ebar (variance sigma2_e / N),
  # plus its own Monte Carlo error over L censuses, of variance (g1 + sigma2_e / N) / L with
  # g1 = sigma2_u (1 - gamma). The two bootstraps draw independently: the averages over the
  # areas agree within their Monte Carlo error (about 5 % each at B = 300).
  L <- 20
  ebp <- quiet_if_untransformed(withr::with_seed(6, bhf_ebp(
    income ~ x + group, pop$sample, "area", pop$census, L = L, B = 300)), list())
  fit <- ebp$fit
  eblup <- withr::with_seed(7, bhf_mse(fit, B = 300))
  n <- fit$areas$n
  N <- ebp$estimates$N
  gamma <- ifelse(n > 0, fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / n), 0)
  g1 <- fit$sigma2_u * (1 - gamma)
  expected <- eblup$areas$mse + fit$sigma2_e / N + (g1 + fit$sigma2_e / N) / L
  ratio <- mean(ebp$mse$mean) / mean(expected)
  expect_gt(ratio, 0.85)
  expect_lt(ratio, 1.15)
})
