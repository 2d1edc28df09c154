# The two-fold nested-error model: areas nested in regions.

fit_regions <- function(d, ...) {
  bhf_fit(y ~ x, d$sample, area = "area", region = "region", pop_means = d$pop_means, ...)
}

test_that("the native two-fold likelihood and its score match a dense computation", {
  d <- twofold_data(G = 5, per = 3)$sample
  X <- cbind(1, d$x)
  area <- as.integer(factor(d$area)) - 1L
  m <- max(area) + 1L
  region_of_area <- (sort(unique(d$area)) - 1L) %/% 3L
  points <- list(c(0.3, 0.6), c(0, 1.5), c(2, 0), c(0, 0), c(1e-3, 40))
  for (reml in c(TRUE, FALSE)) {
    for (g in points) {
      native <- tavren:::twofold_loglik_cpp(X, d$y, area, m, region_of_area, 5L, g[1], g[2], reml)
      dense <- dense_twofold_profile(X, d$y, area, d$region, g[1], g[2], reml)
      info <- sprintf("reml = %s, gamma = (%g, %g)", reml, g[1], g[2])
      expect_equal(native$loglik, dense$loglik, tolerance = 1e-10, info = info)
      expect_equal(drop(native$beta), unname(dense$beta), tolerance = 1e-10, info = info)
      h <- 1e-6 * pmax(g, 1e-2)
      for (j in 1:2) {
        up <- g; up[j] <- up[j] + h[j]
        down <- g; down[j] <- max(down[j] - h[j], 0)
        slope <- (dense_twofold_profile(X, d$y, area, d$region, up[1], up[2], reml)$loglik -
                  dense_twofold_profile(X, d$y, area, d$region, down[1], down[2], reml)$loglik) /
          (up[j] - down[j])
        expect_equal(native$score[j], slope, tolerance = 1e-5, info = paste(info, "score", j))
      }
    }
  }
})

test_that("the two-fold fit matches lme4 by REML and ML", {
  skip_if_not_installed("lme4")
  d <- twofold_data(G = 10, per = 5, seed = 2)
  for (method in c("REML", "ML")) {
    fit <- fit_regions(d, method = method)
    ref <- lmer_twofold(d$sample, reml = method == "REML")
    vc <- as.data.frame(lme4::VarCorr(ref))  # area:region, region, residual
    expect_equal(c(fit$sigma2_u, fit$sigma2_v, fit$sigma2_e), vc$vcov, tolerance = 1e-6,
                 info = method)
    expect_equal(unname(fit$coefficients), unname(lme4::fixef(ref)), tolerance = 1e-7)
    expect_equal(unname(fit$vcov), unname(as.matrix(stats::vcov(ref))), tolerance = 1e-5)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-8)
    re <- lme4::ranef(ref)
    expect_equal(fit$regions$v, re$region[as.character(fit$regions$region), 1], tolerance = 1e-5)
    eff <- ranef(fit)
    expect_equal(eff$u, re$`area:region`[paste0(eff$area, ":", eff$region), 1], tolerance = 1e-5)
  }
})

test_that("a maximum far along the ridge of large sigma2_v is reached, as lme4 reaches it", {
  skip_if_not_installed("lme4")
  # A reviewer's case: the search used to stop at ratios (0.120, 8.21), short of (0.110, 3.16).
  d <- twofold_data(G = 6, per = 4, unsampled = c(3, 10))
  expect_no_warning(fit <- fit_regions(d))
  expect_true(fit$converged)
  vc <- as.data.frame(lme4::VarCorr(lmer_twofold(d$sample, reml = TRUE)))
  expect_equal(c(fit$sigma2_u, fit$sigma2_v, fit$sigma2_e), vc$vcov, tolerance = 1e-6)
})

test_that("a search at the maximum whose last step is lost in rounding reports convergence", {
  skip_if_not_installed("lme4")
  # One of the 4 in 1,000 such samples (10 regions of 6 areas, sigma2_v small) where no step could
  # raise the likelihood any more, with Newton's step just above its threshold: it used to warn.
  d <- twofold_data(G = 10, per = 6, sigma2_v = 0.05, sigma2_u = 0.25, seed = 70)
  expect_no_warning(fit <- fit_regions(d))
  expect_true(fit$converged)
  ref <- lmer_twofold(d$sample, reml = TRUE)
  vc <- as.data.frame(lme4::VarCorr(ref))
  expect_equal(c(fit$sigma2_u, fit$sigma2_v, fit$sigma2_e), vc$vcov, tolerance = 1e-5)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
})

test_that("the two-fold search lands on the maximum of the dense likelihood", {
  # Maxima far along the ridge of large gamma_v (where an earlier search stopped short: the
  # first three), next to gamma_u = 0, and on either boundary.
  cases <- list(
    list(G = 6, per = 4, unsampled = c(3, 10), seed = 1, method = "REML"),
    list(G = 4, per = 3, sigma2_v = 2, sigma2_u = 0.05, seed = 6, method = "ML"),
    list(G = 5, per = 6, unsampled = 1, sigma2_v = 5, sigma2_u = 0.01, seed = 29, method = "REML"),
    list(G = 5, per = 6, unsampled = 1, sigma2_v = 5, sigma2_u = 0.01, seed = 27, method = "REML"),
    list(G = 4, per = 3, sigma2_v = 2, sigma2_u = 0.05, seed = 28, method = "REML"),
    list(G = 6, per = 4, unsampled = c(3, 10), seed = 37, method = "ML"))
  for (case in cases) {
    d <- do.call(twofold_data, case[names(case) != "method"])
    info <- paste(names(case), vapply(case, toString, ""), sep = " = ", collapse = ", ")
    fit <- suppressWarnings(fit_regions(d, method = case$method),
                            classes = "tavren_warning_boundary")
    expect_true(fit$converged, info = info)
    gamma <- c(fit$sigma2_u, fit$sigma2_v) / fit$sigma2_e
    dense <- dense_twofold_maximum(d$sample, reml = case$method == "REML")
    expect_gte(dense$profile(gamma), dense$loglik - 1e-10, label = paste("the fit,", info))
    # L-BFGS-B's own precision on a profile this flat is about 1e-6.
    expect_equal(gamma[1], dense$gamma[1], tolerance = 1e-5, info = info)
    expect_equal(gamma[2], dense$gamma[2], tolerance = 1e-5, info = info)
  }
})

test_that("two-fold EBLUPs follow the dense BLUPs, inside and outside the sample", {
  # Areas 2 and 7 are not sampled (regions 1 and 2), nor is region 4 (areas 13 to 16).
  d <- twofold_data(G = 5, per = 4, seed = 3, unsampled = c(2, 7, 13:16))
  sizes <- data.frame(area = d$pop_means$area, N = 40)
  fit <- fit_regions(d, pop_sizes = sizes)
  s <- d$sample
  X <- cbind(1, s$x)
  dense <- dense_twofold_blups(fit, X, s$y, s$area, s$region)
  expect_equal(fit$regions$v[match(names(dense$v), fit$regions$region)], unname(c(dense$v)),
               tolerance = 1e-10)
  eff <- ranef(fit)
  expect_equal(eff$u, unname(c(dense$u))[match(eff$area, names(dense$u))], tolerance = 1e-10)

  beta <- fit$coefficients
  synthetic <- beta[1] + beta[2] * d$pop_means$x
  v_area <- fit$regions$v[match(d$pop_means$region, fit$regions$region)]
  v_area[is.na(v_area)] <- 0
  u_area <- fit$areas$u
  n <- tabulate(s$area, nrow(d$pop_means))
  f <- n / 40
  ybar <- tapply(s$y, factor(s$area, levels = d$pop_means$area), mean)
  xbar <- tapply(s$x, factor(s$area, levels = d$pop_means$area), mean)
  # f ybar + (1 - f) (xbar_r beta + v + u), xbar_r the mean of the units outside the sample.
  xbar_r <- (40 * d$pop_means$x - n * ifelse(n > 0, xbar, 0)) / (40 - n)
  expected <- ifelse(n > 0, f * ybar + (1 - f) * (beta[1] + beta[2] * xbar_r + v_area + u_area),
                     synthetic + v_area)
  expect_equal(fit$areas$eblup, unname(expected), tolerance = 1e-10)
  expect_equal(fit$areas$eblup[13:16], unname(synthetic[13:16]))  # an unsampled region
  expect_true(all(is.na(fit$areas$u[c(2, 7, 13:16)])))
  expect_identical(fit$regions$areas, c(3L, 3L, 4L, 0L, 4L))
  # All areas of equal size: a region's mean is the plain mean of its areas' dense predictions.
  region_of <- factor(d$pop_means$region, levels = fit$regions$region)
  expect_equal(fit$regions$eblup, as.vector(tapply(expected, region_of, mean)), tolerance = 1e-10)
  expect_true(all(is.na(fit_regions(d)$regions$eblup)))  # sizes unknown
})

test_that("a zero variance component is estimated exactly, with the fit of the smaller model", {
  # Fixtures whose estimate is on the boundary: no region variance (seed 1, truth 0) and
  # no area variance (seed 1, truth 0).
  d <- twofold_data(sigma2_v = 0, seed = 1)
  expect_warning(fit <- fit_regions(d), "region-effect variance is estimated as 0",
                 class = "tavren_warning_boundary")
  expect_identical(fit$sigma2_v, 0)
  one_fold <- bhf_fit(y ~ x, d$sample, area = "area", pop_means = d$pop_means)
  expect_equal(c(fit$sigma2_u, fit$sigma2_e), c(one_fold$sigma2_u, one_fold$sigma2_e),
               tolerance = 1e-8)
  expect_equal(fit$areas$eblup, one_fold$areas$eblup, tolerance = 1e-7)
  expect_output(print(fit), "region-effect variance estimated as 0")

  d <- twofold_data(sigma2_u = 0, seed = 1)
  expect_warning(fit <- fit_regions(d), "area-effect variance is estimated as 0",
                 class = "tavren_warning_boundary")
  expect_identical(fit$sigma2_u, 0)
  by_region <- bhf_fit(y ~ x, d$sample, area = "region",
                       pop_means = aggregate(x ~ region, d$census, mean))
  expect_equal(c(fit$sigma2_v, fit$sigma2_e), c(by_region$sigma2_u, by_region$sigma2_e),
               tolerance = 1e-8)
})

test_that("regions work from census data as from population means", {
  d <- twofold_data(G = 4, per = 3, seed = 4, unsampled = 5)
  from_means <- fit_regions(d)
  from_census <- bhf_fit(y ~ x, d$sample, area = "area", region = "region", pop_data = d$census,
                         pop_sizes = NULL)
  expect_equal(from_census$sigma2_v, from_means$sigma2_v)
  # The census gives its counts as population sizes: the EBLUPs differ by the correction only.
  N <- data.frame(area = d$pop_means$area, N = 40)
  expect_equal(from_census$areas$eblup, fit_regions(d, pop_sizes = N)$areas$eblup,
               tolerance = 1e-10)
  # A region given as a vector, and its column in the population table named "region".
  vector_fit <- bhf_fit(y ~ x, d$sample, area = "area", region = d$sample$region,
                        pop_means = d$pop_means)
  expect_identical(vector_fit$areas$eblup, from_means$areas$eblup)
})

test_that("units dropped by na.action leave the regions aligned with the units kept", {
  d <- twofold_data(G = 4, per = 3, seed = 5)
  holed <- d$sample
  holed$x[c(2, 9)] <- NA
  fit <- fit_regions(list(sample = holed, pop_means = d$pop_means), na.action = na.omit)
  kept <- fit_regions(list(sample = d$sample[-c(2, 9), ], pop_means = d$pop_means))
  expect_equal(fit$areas$eblup, kept$areas$eblup)
})

test_that("bad regions are input errors that name the argument and the offending area", {
  d <- twofold_data(G = 3, per = 2, seed = 6)
  s <- d$sample
  moved <- s
  moved$region[which(moved$area == 3)[1]] <- 1L
  missing_region <- s
  missing_region$region[4] <- NA
  clash <- d$pop_means
  clash$region[clash$area == 4] <- 1L
  census_split <- d$census
  census_split$region[census_split$area == 2][1] <- 3L
  one_region <- s
  one_region$region <- 1L
  cases <- list(
    list(args = list(data = moved), msg = "`region` must be constant within each area: area \"3\" has units in regions \"1\" and \"2\""),
    list(args = list(data = missing_region), msg = "`region` must not have missing region labels"),
    list(args = list(pop_means = clash),
         msg = "area \"4\" is in region \"2\" in `data` but in region \"1\" in `pop_means`"),
    list(args = list(pop_means = d$pop_means[c("area", "x")]),
         msg = "`pop_means` must have the region column \"region\""),
    list(args = list(pop_means = NULL, pop_data = census_split),
         msg = "`pop_data` must be constant within each area: area \"2\""),
    list(args = list(data = one_region, pop_means = transform(d$pop_means, region = 1L)),
         msg = "at least two sampled regions"),
    list(args = list(region = "province"), msg = "there is no column \"province\""),
    list(args = list(region = 1:3), msg = "`region` must be NULL, a column name or have one value"))
  for (case in cases) {
    args <- list(formula = y ~ x, data = s, area = "area", region = "region",
                 pop_means = d$pop_means)
    args[names(case$args)] <- case$args
    expect_error(do.call(bhf_fit, args), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
})

test_that("regions of one sampled area each are refused: the likelihood is flat in the split", {
  d <- twofold_data(G = 8, per = 1, seed = 11)
  s <- d$sample
  # The dense profile depends on sigma2_u + sigma2_v alone: every split of 0.9 is as likely.
  X <- cbind(1, s$x)
  splits <- vapply(c(0, 0.3, 0.9), function(g) {
    dense_twofold_profile(X, s$y, s$area, s$region, g, 0.9 - g, reml = TRUE)$loglik
  }, numeric(1))
  expect_equal(splits, rep(splits[1], 3), tolerance = 1e-12)
  msg <- "each of the 8 sampled regions has one, so the region effects cannot be told apart"
  expect_error(fit_regions(d), msg, fixed = TRUE, class = "tavren_error_input")
  expect_error(bhf_ebp(y ~ x, s, area = "area", region = "region", pop_data = d$census, L = 2),
               msg, fixed = TRUE, class = "tavren_error_input")
})

test_that("a split of the variance that rests on fewer than 5 contrasts within regions warns", {
  d <- twofold_data(G = 8, per = 2, sigma2_v = 1, sigma2_u = 1, seed = 12)
  # Regions 1 to k keep their two areas, the other areas become regions of their own: k contrasts.
  with_shared <- function(k) {
    regroup <- function(t) transform(t, region = ifelse(region <= k, region, 100L + area))
    list(sample = regroup(d$sample), pop_means = regroup(d$pop_means))
  }
  expect_warning(fit_regions(with_shared(4)),
                 "rests on 4 contrasts of areas within regions \"1\", \"2\", \"3\", \"4\"",
                 fixed = TRUE, class = "tavren_warning_identifiability")
  expect_no_warning(fit_regions(with_shared(5)))
})

test_that("print(), summary() and as.data.frame() show the regions", {
  fit <- fit_regions(twofold_data(G = 4, per = 3, seed = 7))
  expect_output(print(fit), "sigma2_v = [0-9.]+ \\(regions\\), sigma2_u")
  expect_output(print(fit), "Areas nested in 4 regions, 4 of them sampled.")
  expect_output(print(summary(fit)), "sigma2_v = ")
  expect_identical(names(as.data.frame(fit))[1:2], c("area", "region"))
  expect_error(predict(fit, newdata = fit$areas), class = "tavren_error_input")
})

test_that("summary() checks the area and region effects over their sds from the dense V", {
  # Area 2 and region 8 (areas 29 to 32) are not sampled.
  d <- twofold_data(G = 8, per = 4, seed = 5, unsampled = c(2, 29:32))
  fit <- fit_regions(d)
  s <- d$sample
  # Var(b_hat) = G Z'V^-1 Z G at the estimates, with beta known, as for the one-fold effects.
  V <- fit$sigma2_e * dense_twofold_covariance(s$area, s$region, fit$sigma2_u / fit$sigma2_e,
                                               fit$sigma2_v / fit$sigma2_e)
  V_inv <- solve(V)
  Za <- outer(s$area, sort(unique(s$area)), "==") * 1
  Zr <- outer(s$region, sort(unique(s$region)), "==") * 1
  sd_u <- fit$sigma2_u * sqrt(diag(crossprod(Za, V_inv %*% Za)))
  sd_v <- fit$sigma2_v * sqrt(diag(crossprod(Zr, V_inv %*% Zr)))
  dense <- dense_twofold_blups(fit, cbind(1, s$x), s$y, s$area, s$region)
  checks <- summary(fit)$diagnostics
  expect_equal(checks["area effects", ], tavren:::distribution_checks(dense$u / sd_u),
               tolerance = 1e-6)
  expect_equal(checks["region effects", ], tavren:::distribution_checks(dense$v / sd_v),
               tolerance = 1e-6)
  expect_true(all(is.finite(checks)))
  expect_output(print(summary(fit)), "Standardised residuals, area and region effects")
})

test_that("the two-fold bootstrap MSE is reproducible, thread-free and draws region effects", {
  d <- twofold_data(G = 6, per = 3, seed = 8, unsampled = c(2, 16:18))
  fit <- fit_regions(d)
  # In the unsampled region (areas 16 to 18) the EBLUP is synthetic, with error
  # x'(beta_hat - beta) - v - u: MSE = sigma2_v + sigma2_u + x'Var(beta_hat)x, up to the
  # replicates' Monte Carlo error (about 7 % at B = 400) and the variance estimates' own.
  x <- cbind(1, d$pop_means$x[16:18])
  expected <- fit$sigma2_v + fit$sigma2_u + rowSums((x %*% fit$vcov) * x)
  for (draws in c("units", "summaries")) {
    a <- withr::with_seed(11, bhf_mse(fit, B = 400, ncores = 1, draws = draws))
    b <- withr::with_seed(11, bhf_mse(fit, B = 400, ncores = 2, draws = draws))
    expect_identical(a$areas$mse, b$areas$mse, info = draws)
    expect_identical(a$bootstrap$used, 400L)
    expect_equal(a$areas$mse[16:18], expected, tolerance = 0.25, info = draws)
    # Sampled areas are predicted far better than the unsampled region's.
    expect_lt(max(a$areas$mse[-c(2, 16:18)]), min(a$areas$mse[16:18]))
  }
  expect_error(bhf_mse(fit, method = "analytic"), "bootstrap MSE only",
               class = "tavren_error_input")
})

test_that("two-fold EBPs simulate each area's effect from its distribution given the sample", {
  # Area 3 is unsampled in a sampled region, region 6 (areas 21 to 24) is unsampled.
  d <- twofold_data(G = 6, per = 4, seed = 9, unsampled = c(3, 21:24))
  L <- 400
  ebp <- withr::with_seed(1, suppressWarnings(
    bhf_ebp(y ~ x, d$sample, area = "area", region = "region", pop_data = d$census, L = L,
            poverty_line = 0.5)))
  fit <- ebp$fit
  expect_false(is.null(fit$regions))
  # Without a transformation the EBP of the mean is the EBLUP up to the Monte Carlo error of
  # L censuses, whose sd is at most that of the total effect plus the units' mean error.
  sd_mc <- sqrt(fit$sigma2_v + fit$sigma2_u + fit$sigma2_e / 40) / sqrt(L)
  expect_lt(max(abs(ebp$estimates$mean - fit$areas$eblup) / sd_mc), 4.5)
  # In the unsampled region, y = x'beta + v + u + e with all three unknown: P(y < z) is
  # Phi((z - x'beta) / sqrt(sigma2_v + sigma2_u + sigma2_e)) unit by unit.
  eta <- drop(cbind(1, d$census$x) %*% fit$coefficients)
  total_sd <- sqrt(fit$sigma2_v + fit$sigma2_u + fit$sigma2_e)
  expected <- tapply(pnorm((0.5 - eta) / total_sd), d$census$area, mean)
  expect_equal(mean(ebp$estimates$fgt0[21:24]), mean(expected[21:24]), tolerance = 0.02)
})

test_that("the two-fold EBP bootstrap is reproducible and independent of ncores", {
  d <- twofold_data(G = 4, per = 3, seed = 10, unsampled = 12)
  run <- function(ncores) {
    withr::with_seed(2, suppressWarnings(
      bhf_ebp(y ~ x, d$sample, area = "area", region = "region", pop_data = d$census, L = 10,
              B = 4, poverty_line = 0.5, ncores = ncores)))
  }
  one <- run(1)
  expect_identical(one$mse, run(2)$mse)
  expect_identical(one$bootstrap$used, 4L)
  expect_true(all(one$mse$mean > 0))
})

test_that("regions with survey weights or error scales are refused for now", {
  d <- twofold_data(G = 5, per = 3)
  s <- d$sample
  s$w <- 2
  s$k <- 1
  cases <- list(
    list(args = list(weights = "w", pseudo = TRUE),
         msg = "`pseudo = TRUE` and `region` cannot be combined yet"),
    list(args = list(k = "k"), msg = "Heteroscedastic errors (`k` or `heteroscedasticity`)"))
  for (case in cases) {
    expect_error(do.call(bhf_fit, c(list(y ~ x, s, area = "area", region = "region",
                                         pop_means = d$pop_means), case$args)),
                 case$msg, fixed = TRUE, class = "tavren_error_input", info = case$msg)
  }
})

test_that("the intraclass correlation of a two-fold fit counts region and area effects", {
  fit <- fit_regions(twofold_data())
  icc <- (fit$sigma2_v + fit$sigma2_u) / (fit$sigma2_v + fit$sigma2_u + fit$sigma2_e)
  expect_equal(summary(fit)$variance[["icc"]], icc)
  expect_equal(generics::glance(fit)[c("sigma2_v", "icc")],
               data.frame(sigma2_v = fit$sigma2_v, icc = icc))
})

test_that("a two-fold search that did not converge says how it ended, in two-fold terms", {
  # A response constant within regions but for a trace: sigma2_v / sigma2_e rises to the cap.
  d <- twofold_data(G = 6, per = 3)
  s <- d$sample
  s$y <- ave(s$y, s$region) + 1e-6 * withr::with_seed(1, rnorm(nrow(s)))
  expect_warning(
    capped <- bhf_fit(y ~ x, s, "area", pop_means = d$pop_means, region = "region"),
    paste("the largest ratio sigma2_v / sigma2_e tried (1e8), as when the response hardly varies",
          "within regions"),
    fixed = TRUE, class = "tavren_warning_convergence")
  expect_false(capped$converged)
  expect_output(print(capped), "largest variance ratio tried (1e8): not converged", fixed = TRUE)
  # A search that stopped below the cap (at its step cap, say) names where it stopped and what
  # to do, in bhf_fit()'s wording, bhf_mse()'s warning and print().
  stopped <- capped
  stopped[c("sigma2_u", "sigma2_v", "sigma2_e")] <- list(0.3, 0.5, 1)
  message <- tavren:::twofold_convergence_message(stopped)
  expect_match(message, "at sigma2_u / sigma2_e = 0.3 and sigma2_v / sigma2_e = 0.5: its",
               fixed = TRUE)
  expect_match(message, "fit without `region`", fixed = TRUE)
  expect_warning(withr::with_seed(1, bhf_mse(stopped, B = 2)), message, fixed = TRUE,
                 class = "tavren_warning_convergence")
  expect_output(print(stopped), "stopped short of the likelihood's maximum: not converged",
                fixed = TRUE)
})
