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
  # Area 2 and region 8 (areas 29 to 32) are not sampled; with and without error scales.
  for (scaled in c(FALSE, TRUE)) {
    d <- twofold_data(G = 8, per = 4, seed = 5, unsampled = c(2, 29:32), heteroscedastic = scaled)
    fit <- fit_regions(d, k = if (scaled) "k")
    s <- d$sample
    k <- if (scaled) s$k else 1
    # Var(b_hat) = G Z'V^-1 Z G at the estimates, with beta known, as for the one-fold effects.
    V <- fit$sigma2_e * dense_twofold_covariance(s$area, s$region, fit$sigma2_u / fit$sigma2_e,
                                                 fit$sigma2_v / fit$sigma2_e, k)
    V_inv <- solve(V)
    Za <- outer(s$area, sort(unique(s$area)), "==") * 1
    Zr <- outer(s$region, sort(unique(s$region)), "==") * 1
    sd_u <- fit$sigma2_u * sqrt(diag(crossprod(Za, V_inv %*% Za)))
    sd_v <- fit$sigma2_v * sqrt(diag(crossprod(Zr, V_inv %*% Zr)))
    dense <- dense_twofold_blups(fit, cbind(1, s$x), s$y, s$area, s$region, k)
    checks <- summary(fit)$diagnostics
    expect_equal(checks["area effects", ], tavren:::distribution_checks(dense$u / sd_u),
                 tolerance = 1e-6, info = paste("scaled:", scaled))
    expect_equal(checks["region effects", ], tavren:::distribution_checks(dense$v / sd_v),
                 tolerance = 1e-6, info = paste("scaled:", scaled))
    expect_true(all(is.finite(checks)))
  }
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

# ---- heteroscedastic unit errors: known scales k and the alpha model -------------------------

test_that("the two-fold fit with known scales matches nlme's lme() with varFixed() variances", {
  skip_if_not_installed("nlme")
  d <- twofold_data(G = 8, per = 4, seed = 2, heteroscedastic = TRUE)
  # BFGS with tight tolerances: nlme's default optimiser stops short of ML's maximum by 1e-8.
  control <- nlme::lmeControl(opt = "optim", optimMethod = "BFGS", tolerance = 1e-12,
                              msTol = 1e-14, msMaxIter = 1000)
  for (method in c("REML", "ML")) {
    fit <- fit_regions(d, k = "k", method = method)
    ref <- nlme::lme(y ~ x, random = ~ 1 | region / area, data = d$sample, method = method,
                     weights = nlme::varFixed(~ k2), control = control)
    vc <- as.numeric(nlme::VarCorr(ref)[c(2, 4, 5), "Variance"])  # region, area, residual
    expect_equal(c(fit$sigma2_v, fit$sigma2_u, fit$sigma2_e), vc, tolerance = 1e-6, info = method)
    expect_equal(unname(fit$coefficients), unname(nlme::fixef(ref)), tolerance = 1e-6,
                 info = method)
    expect_equal(unname(fit$vcov), unname(ref$varFix), tolerance = 1e-5, info = method)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-9,
                 info = method)
    re <- nlme::ranef(ref)
    expect_equal(fit$regions$v, re$region[as.character(fit$regions$region), 1],
                 tolerance = 1e-5, info = method)
    eff <- ranef(fit)
    expect_equal(eff$u, re$area[paste0(eff$region, "/", eff$area), 1], tolerance = 1e-5,
                 info = method)
  }
})

test_that("two-fold EBLUPs with scales add the plain mean of the observed units", {
  skip_if_not_installed("nlme")
  # Area 3 is unsampled in a sampled region, region 6 (areas 21 to 24) is unsampled.
  d <- twofold_data(G = 6, per = 4, seed = 4, unsampled = c(3, 21:24), heteroscedastic = TRUE)
  N <- data.frame(area = 1:24, N = 40)
  fit <- fit_regions(d, k = "k", pop_sizes = N)
  ref <- nlme::lme(y ~ x, random = ~ 1 | region / area, data = d$sample,
                   weights = nlme::varFixed(~ k2),
                   control = nlme::lmeControl(opt = "optim", optimMethod = "BFGS",
                                              tolerance = 1e-12, msTol = 1e-14))
  # The population mean: the observed units' y and, for the other units, x'beta + v_r + u_a
  # with nlme's estimates (v_r alone in an unsampled area, nothing in an unsampled region).
  beta <- nlme::fixef(ref)
  re <- nlme::ranef(ref)
  census <- cbind(d$census, y = NA_real_)
  census$y[as.integer(rownames(d$sample))] <- d$sample$y
  v <- re$region[as.character(census$region), 1]
  u <- re$area[paste0(census$region, "/", census$area), 1]
  predicted <- beta[1] + beta[2] * census$x + ifelse(is.na(v), 0, v) + ifelse(is.na(u), 0, u)
  expected <- tapply(ifelse(is.na(census$y), predicted, census$y), census$area, mean)
  expect_equal(fit$areas$eblup, as.vector(expected), tolerance = 1e-6)
})

test_that("a two-fold fit with constant scales is the homoscedastic one, sigma2_e rescaled", {
  d <- twofold_data(G = 6, per = 4, seed = 3)
  plain <- fit_regions(d)
  # Up to the search's resolution, about 1e-6 of the ratios where the likelihood is flat.
  for (c in c(1, 2)) {
    scaled <- fit_regions(d, k = rep(c, nrow(d$sample)))
    expect_equal(c(scaled$sigma2_v, scaled$sigma2_u, c^2 * scaled$sigma2_e),
                 c(plain$sigma2_v, plain$sigma2_u, plain$sigma2_e), tolerance = 1e-6, info = c)
    expect_equal(scaled$coefficients, plain$coefficients, tolerance = 1e-7, info = c)
    expect_equal(scaled$areas$eblup, plain$areas$eblup, tolerance = 1e-7, info = c)
    expect_equal(scaled$effects, plain$effects, tolerance = 1e-6, info = c)
    expect_equal(as.numeric(logLik(scaled)), as.numeric(logLik(plain)), tolerance = 1e-10,
                 info = c)
  }
})

test_that("a region variance estimated as 0 with scales gives the one-fold fit with scales", {
  # A fixture whose estimate is on the boundary (truth 0).
  d <- twofold_data(G = 8, per = 4, sigma2_v = 0, seed = 2, heteroscedastic = TRUE)
  expect_warning(fit <- fit_regions(d, k = "k"), "region-effect variance is estimated as 0",
                 class = "tavren_warning_boundary")
  expect_identical(fit$sigma2_v, 0)
  one_fold <- bhf_fit(y ~ x, d$sample, area = "area", pop_means = d$pop_means, k = "k")
  expect_equal(c(fit$sigma2_u, fit$sigma2_e), c(one_fold$sigma2_u, one_fold$sigma2_e),
               tolerance = 1e-8)
  expect_equal(fit$coefficients, one_fold$coefficients, tolerance = 1e-9)
  expect_equal(fit$areas$eblup, one_fold$areas$eblup, tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(one_fold)), tolerance = 1e-10)
})

test_that("the native two-fold fit's region precisions and log-likelihood are the dense ones", {
  d <- twofold_data(G = 5, per = 3, seed = 6, unsampled = 13:15, heteroscedastic = TRUE)
  s <- d$sample
  X <- cbind(1, s$x)
  res <- tavren:::fit_unit_model(tavren:::unit_model(
    X, s$y, s$area - 1L, 15L, "REML", s$k,
    list(area_region = (seq_len(15) - 1L) %/% 3L, n = 5L), cbind(1, d$pop_means$x),
    rep(Inf, 15)))
  gamma_u <- res$sigma2_u / res$sigma2_e
  gamma_v <- res$sigma2_v / res$sigma2_e
  # W_r = 1'H_r^-1 1, H_r = diag(k^2) + gamma_u Z_a Z_a' over the region's units.
  W <- vapply(1:4, function(r) {
    in_r <- s$region == r
    sum(solve(dense_twofold_covariance(s$area[in_r], s$region[in_r], gamma_u, 0, s$k[in_r])))
  }, numeric(1))
  expect_equal(drop(res$region_precision), c(W, NA), tolerance = 1e-10)
  # The restricted log-likelihood at the estimates from the dense V = sigma2_e V0 (Harville 1977):
  # -((n - p) log 2 pi + log det V + log det X'V^-1 X + r'V^-1 r) / 2.
  V <- res$sigma2_e * dense_twofold_covariance(s$area, s$region, gamma_u, gamma_v, s$k)
  V_inv <- solve(V)
  A <- crossprod(X, V_inv %*% X)
  r <- s$y - drop(X %*% solve(A, crossprod(X, V_inv %*% s$y)))
  dense <- -0.5 * ((nrow(X) - 2) * log(2 * pi) + as.numeric(determinant(V)$modulus) +
                     as.numeric(determinant(A)$modulus) + sum(r * drop(V_inv %*% r)))
  expect_equal(res$loglik, dense, tolerance = 1e-10)
})

test_that("the alpha model of a two-fold fit is fitted to the two-fold residuals", {
  d <- twofold_data(G = 8, per = 4, seed = 7, heteroscedastic = TRUE)
  alpha <- fit_regions(d, heteroscedasticity = ~ x)
  # The logistic transform of the squared conditional residuals y - x'beta - v - u of the
  # homoscedastic two-fold fit, regressed on x (Elbers, Lanjouw and Lanjouw 2003).
  e <- residuals(fit_regions(d))
  A <- 1.05 * max(e^2)
  reg <- lm(log(e^2 / (A - e^2)) ~ x, data = d$sample)
  B <- exp(fitted(reg))
  v <- A * B / (1 + B) + 0.5 * summary(reg)$sigma^2 * A * B * (1 - B) / (1 + B)^3
  expect_equal(alpha$sample$scales, unname(sqrt(v / mean(v))), tolerance = 1e-8)
  known <- fit_regions(list(sample = cbind(d$sample, kk = sqrt(v / mean(v))),
                            pop_means = d$pop_means), k = "kk")
  expect_equal(alpha[c("coefficients", "sigma2_u", "sigma2_v", "sigma2_e")],
               known[c("coefficients", "sigma2_u", "sigma2_v", "sigma2_e")], tolerance = 1e-8)
  expect_equal(alpha$areas$eblup, known$areas$eblup, tolerance = 1e-8)
})

test_that("the alpha model's homoscedastic two-fold fit does not repeat the fit's warnings", {
  # 4 contrasts of areas within regions, and area 1 missing from the population table.
  d <- twofold_data(G = 4, per = 2, seed = 1, heteroscedastic = TRUE)
  classes <- character(0)
  withCallingHandlers(
    bhf_fit(y ~ x, d$sample, area = "area", region = "region", pop_means = d$pop_means[-1, ],
            heteroscedasticity = ~ x),
    warning = function(w) {
      classes <<- c(classes, class(w)[1])
      invokeRestart("muffleWarning")
    })
  expect_identical(sum(classes == "tavren_warning_identifiability"), 1L)
  expect_identical(sum(classes == "tavren_warning_areas"), 1L)
})

test_that("the two-fold bootstrap with scales is thread-free and scales the unit errors", {
  d <- twofold_data(G = 6, per = 3, seed = 8, unsampled = c(2, 16:18), heteroscedastic = TRUE)
  fit <- fit_regions(d, k = "k")
  a <- withr::with_seed(11, bhf_mse(fit, B = 300, ncores = 1))
  b <- withr::with_seed(11, bhf_mse(fit, B = 300, ncores = 2))
  expect_identical(a$areas$mse, b$areas$mse)
  expect_identical(a$bootstrap$used, 300L)
  # Synthetic in the unsampled region: MSE = sigma2_v + sigma2_u + x'Var(beta_hat)x up to the
  # replicates' Monte Carlo error (about 8 % at B = 300) and the variance estimates' own.
  x <- cbind(1, d$pop_means$x[16:18])
  expected <- fit$sigma2_v + fit$sigma2_u + rowSums((x %*% fit$vcov) * x)
  expect_equal(a$areas$mse[16:18], expected, tolerance = 0.25)
  # Unit scales of 1 give the homoscedastic bootstrap's draws and refits.
  unit <- fit_regions(d, k = rep(1, nrow(d$sample)))
  plain <- fit_regions(d)
  expect_equal(withr::with_seed(3, bhf_mse(unit, B = 40))$areas$mse,
               withr::with_seed(3, bhf_mse(plain, B = 40))$areas$mse, tolerance = 1e-8)
  expect_error(bhf_mse(fit, draws = "summaries"), "drawn unit by unit only",
               class = "tavren_error_input")
})

test_that("the two-fold bootstrap MSE with scales tracks the empirical MSE of populations", {
  skip_on_cran()
  # Populations of 4 regions of 3 areas of 40 units whose unit variance grows with x; the sample
  # is the first units of each area, none of area 5's. The mean over populations of the bootstrap
  # MSE should match the empirical MSE of the EBLUPs of the finite-population means, summed over
  # the areas, within Monte Carlo error.
  sizes <- c(3, 5, 8, 4, 0, 6, 2, 9, 5, 3, 7, 4)
  Npop <- 40
  area <- rep(seq_along(sizes), each = Npop)
  region <- (area - 1L) %/% 3L + 1L
  in_sample <- sequence(rep(Npop, 12)) <= rep(sizes, each = Npop)
  sim <- withr::with_seed(12, replicate(100, simplify = FALSE, {
    x <- rexp(length(area)) * 2
    k <- sqrt(0.5 + x)
    y <- 1 + 0.8 * x + rnorm(4, sd = 0.6)[region] + rnorm(12, sd = 0.5)[area] +
      rnorm(length(area), sd = k)
    d <- data.frame(y, x, k, area, region)
    pop <- data.frame(area = seq_along(sizes), region = (seq_along(sizes) - 1L) %/% 3L + 1L,
                      x = as.vector(tapply(x, area, mean)))
    # Some populations estimate a variance as 0 or rest on few contrasts: the bootstrap covers
    # them as well.
    fit <- suppressWarnings(
      bhf_fit(y ~ x, d[in_sample, ], "area", region = "region", pop_means = pop,
              pop_sizes = data.frame(area = pop$area, N = Npop), k = "k"))
    mse <- bhf_mse(fit, B = 40, quiet = TRUE)$areas$mse
    rbind(err2 = (fit$areas$eblup - tapply(y, area, mean))^2, mse = mse)
  }))
  expect_mse_calibrated(sim)
})

test_that("two-fold EBPs with scales or the alpha model give the EBLUPs' means", {
  # Area 3 is unsampled in a sampled region, region 6 (areas 21 to 24) is unsampled.
  d <- twofold_data(G = 6, per = 4, seed = 9, unsampled = c(3, 21:24), heteroscedastic = TRUE)
  L <- 300
  cases <- list(list(k = "k"), list(heteroscedasticity = ~ x))
  for (case in cases) {
    ebp <- withr::with_seed(1, suppressWarnings(do.call(bhf_ebp, c(list(
      y ~ x, d$sample, area = "area", region = "region", pop_data = d$census, L = L,
      poverty_line = 0.5), case))))
    fit <- ebp$fit
    info <- names(case)
    expect_false(is.null(fit$regions), info = info)
    expect_false(is.null(fit$sample$scales), info = info)
    # Without a transformation the EBP of the mean is the EBLUP up to the Monte Carlo error of
    # L censuses, whose sd is at most that of the total effect plus the units' mean error (whose
    # variance is bounded generously by 10 times the sample's mean unit variance over 40 units).
    unit_var <- 10 * fit$sigma2_e * mean(fit$sample$scales^2)
    sd_mc <- sqrt(fit$sigma2_v + fit$sigma2_u + unit_var / 40) / sqrt(L)
    expect_lt(max(abs(ebp$estimates$mean - fit$areas$eblup) / sd_mc), 4.5)
  }
})

test_that("the two-fold EBP bootstrap with scales is independent of ncores", {
  d <- twofold_data(G = 4, per = 3, seed = 10, unsampled = 12, heteroscedastic = TRUE)
  run <- function(ncores) {
    withr::with_seed(2, suppressWarnings(
      bhf_ebp(y ~ x, d$sample, area = "area", region = "region", pop_data = d$census, L = 10,
              B = 4, poverty_line = 0.5, ncores = ncores, k = "k")))
  }
  one <- run(1)
  expect_identical(one$mse, run(2)$mse)
  expect_identical(one$bootstrap$used, 4L)
})
