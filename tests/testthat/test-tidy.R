# tidy(), glance() and augment() against lme4 (unit level) and the dense Fay-Herriot likelihood.

results <- report_results()

test_that("a nested-error fit's tidy tables agree with lme4", {
  skip_if_not_installed("lme4")
  fit <- results$fit
  ref <- lme4::lmer(corn_hectares ~ corn_pixels + soybean_pixels + (1 | county), cornsoy,
                    REML = TRUE)
  tidied <- tidy(fit, conf.level = 0.9)
  se <- sqrt(diag(as.matrix(stats::vcov(ref))))
  expect_identical(tidied$term, names(lme4::fixef(ref)))
  expect_equal(tidied$estimate, unname(lme4::fixef(ref)), tolerance = 1e-6)
  expect_equal(tidied$std.error, unname(se), tolerance = 1e-5)
  expect_equal(tidied$statistic, unname(lme4::fixef(ref) / se), tolerance = 1e-5)
  # Intervals and p-values on n - p = 34 degrees of freedom.
  expect_equal(tidied$conf.high, unname(lme4::fixef(ref) + stats::qt(0.95, 34) * se),
               tolerance = 1e-5)
  expect_equal(tidied$p.value, unname(2 * stats::pt(-abs(lme4::fixef(ref) / se), 34)),
               tolerance = 1e-5)
  expect_named(tidy(fit, conf.int = FALSE), c("term", "estimate", "std.error", "statistic",
                                              "p.value"))

  glanced <- glance(fit)
  components <- as.data.frame(lme4::VarCorr(ref))$vcov
  expect_equal(nrow(glanced), 1L)
  expect_equal(glanced$nobs, 37L)
  expect_equal(glanced$n_areas, 12L)
  expect_equal(c(glanced$sigma2_u, glanced$sigma2_e), components, tolerance = 1e-5)
  expect_equal(glanced$icc, components[1] / sum(components), tolerance = 1e-5)
  expect_equal(c(glanced$logLik, glanced$AIC, glanced$BIC),
               c(as.numeric(stats::logLik(ref)), stats::AIC(ref), stats::BIC(ref)),
               tolerance = 1e-6)

  augmented <- augment(fit)
  expect_named(augmented, c("area", "corn_hectares", ".fitted", ".fixed", ".resid", ".std.resid"))
  expect_equal(augmented$.fitted, unname(stats::fitted(ref)), tolerance = 1e-5)
  expect_equal(augmented$.fixed, unname(drop(lme4::getME(ref, "X") %*% lme4::fixef(ref))),
               tolerance = 1e-5)
  expect_equal(augmented$.resid, unname(stats::residuals(ref)), tolerance = 1e-5)
  expect_equal(augmented$.std.resid, unname(stats::residuals(ref) / stats::sigma(ref)),
               tolerance = 1e-5)
  expect_equal(augmented$area, cornsoy$county)
  with_data <- augment(fit, data = cornsoy["soybean_hectares"])
  expect_identical(names(with_data),
                   c("soybean_hectares", ".fitted", ".fixed", ".resid", ".std.resid"))
  expect_error(augment(fit, data = cornsoy[-1, ]), "`data` must have one row per sample unit",
               class = "tavren_error_input")
  expect_error(tidy(fit, conf.int = NA), "`conf.int` must be TRUE or FALSE",
               class = "tavren_error_input")
  expect_error(glance(fit, extra = 1), "Unused argument", class = "tavren_error_input")
})

test_that("an EBP's tidy tables are those of its model of the transformed response", {
  skip_if_not_installed("lme4")
  x <- results$ebp
  pop <- simulate_population()
  shift <- x$transformation$shift
  ref <- lme4::lmer(log(income + shift) ~ x + (1 | area), pop$sample, REML = TRUE)
  expect_equal(tidy(x)$estimate, unname(lme4::fixef(ref)), tolerance = 1e-6)
  expect_equal(tidy(x)$std.error, unname(sqrt(diag(as.matrix(stats::vcov(ref))))),
               tolerance = 1e-5)
  glanced <- glance(x)
  expect_equal(glanced$logLik, as.numeric(stats::logLik(ref)), tolerance = 1e-6)
  expect_identical(glanced$transformation, "log")
  expect_identical(glanced$L, 10L)
  # augment(): the area-by-indicator table in long form.
  long <- augment(x)
  expect_equal(nrow(long), nrow(x$estimates) * length(unique(long$indicator)))
  expect_equal(long$ebp[long$indicator == "fgt0"], x$estimates$fgt0)
  expect_equal(long$mse[long$indicator == "gini"], x$mse$gini)
})

test_that("a Fay-Herriot fit's tidy tables agree with the dense likelihood", {
  x <- results$fh
  d <- fh_areas(missing = c(3, 7))
  kept <- !is.na(d$y)
  X <- cbind(1, d$x)
  dense <- fh_dense_loglik(x$sigma2_v, X[kept, ], d$y[kept], d$psi[kept], reml = TRUE)
  tidied <- tidy(x)
  se <- sqrt(diag(dense$vcov))
  expect_equal(tidied$estimate, unname(dense$beta), tolerance = 1e-8)
  expect_equal(tidied$std.error, unname(se), tolerance = 1e-8)
  expect_equal(tidied$conf.low, unname(dense$beta - stats::qnorm(0.975) * se), tolerance = 1e-8)
  expect_equal(tidied$p.value, unname(2 * stats::pnorm(-abs(dense$beta / se))), tolerance = 1e-8)
  glanced <- glance(x)
  expect_equal(c(glanced$nobs, glanced$n_areas), c(23, 25))
  expect_equal(glanced$logLik, dense$loglik, tolerance = 1e-8)
  expect_equal(glanced$AIC, -2 * dense$loglik + 2 * 3, tolerance = 1e-8)
  # EBLUP = gamma direct + (1 - gamma) synthetic in the sample, the synthetic estimate outside.
  augmented <- augment(x)
  synthetic <- drop(X %*% dense$beta)
  gamma <- x$sigma2_v / (x$sigma2_v + d$psi)
  expect_equal(augmented$.fixed, synthetic, tolerance = 1e-8)
  expect_equal(augmented$.fitted,
               ifelse(kept, gamma * d$y + (1 - gamma) * synthetic, synthetic), tolerance = 1e-8)
  # broom's convention: .resid the raw residual y - EBLUP = (1 - gamma) (y - synthetic), the
  # standardised one (y - synthetic) / sqrt(sigma2_v + psi); NA out of the sample.
  expect_equal(augmented$.resid, (1 - gamma) * (d$y - synthetic), tolerance = 1e-8)
  expect_equal(augmented$.std.resid, (d$y - synthetic) / sqrt(x$sigma2_v + d$psi),
               tolerance = 1e-8)
  expect_identical(which(is.na(augmented$.resid)), c(3L, 7L))
})

test_that("augment() standardises unit residuals by their own scale with known error scales", {
  skip_if_not_installed("nlme")
  data <- withr::with_seed(5, {
    area <- rep(1:8, c(3, 5, 8, 4, 12, 6, 2, 9))
    x <- rexp(length(area)) * 2
    k <- sqrt(0.5 + x)
    data.frame(y = 1 + 0.8 * x + rnorm(8, sd = 1.2)[area] + rnorm(length(area), sd = 2 * k),
               x = x, k = k, kk = k^2, area = area)
  })
  fit <- bhf_fit(y ~ x, data, "area", pop_means = data.frame(area = 1:8, x = 2), k = "k")
  ref <- nlme::lme(y ~ x, random = ~ 1 | area, data = data, method = "REML",
                   weights = nlme::varFixed(~ kk),
                   control = nlme::lmeControl(msTol = 1e-12, tolerance = 1e-12))
  augmented <- augment(fit)
  expect_equal(augmented$.resid, as.vector(stats::residuals(ref, level = 1)), tolerance = 1e-5)
  # Pearson residuals of lme(): e_ij / (sigma_e k_ij).
  expect_equal(augmented$.std.resid, as.vector(stats::residuals(ref, level = 1, type = "pearson")),
               tolerance = 1e-5)
})
