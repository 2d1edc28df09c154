# The fitted-model object: labels, agreement with the native routine, methods and output.

test_that("the public fit agrees with the native routine on the same data", {
  fit <- do.call(bhf_fit, corn_fit_args())
  native <- native_fit(corn_args())
  expect_equal(unname(coef(fit)), drop(native$beta))
  expect_equal(unname(vcov(fit)), native$vcov)
  expect_equal(c(fit$sigma2_u, fit$sigma2_e), c(native$sigma2_u, native$sigma2_e))
  expect_equal(fit$areas$eblup, drop(native$eblup))
  expect_named(coef(fit), c("(Intercept)", "corn_pixels", "soybean_pixels"))
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))

  ml <- do.call(bhf_fit, c(corn_fit_args(), method = "ML"))
  expect_equal(ml$sigma2_u, native_fit(corn_args(FALSE))$sigma2_u)
})

test_that("areas keep the user's labels, whatever their type and order", {
  d <- corn_fit_args()
  reference <- do.call(bhf_fit, d)$areas
  names_by_code <- cornsoy_counties$county_name

  # Character labels, units shuffled, population rows in another order, plus two counties
  # without sample units: one a factor level of the sample, one only in the population table.
  shuffled <- withr::with_seed(1, sample(nrow(cornsoy)))
  data <- cornsoy[shuffled, ]
  data$name <- factor(names_by_code[data$county], levels = c(names_by_code, "Story"))
  pop_order <- c(12:1)
  pop_means <- data.frame(name = c(names_by_code[pop_order], "Story", "Boone"),
                          corn_pixels = c(d$pop_means$corn_pixels[pop_order], 280, 300),
                          soybean_pixels = c(d$pop_means$soybean_pixels[pop_order], 210, 190))
  pop_sizes <- data.frame(name = names_by_code, size = cornsoy_counties$population_segments)
  fit <- bhf_fit(d$formula, data, "name", pop_means, pop_sizes)
  areas <- as.data.frame(fit)

  expect_identical(areas$area, pop_means$name)
  expect_equal(areas$eblup[1:12], reference$eblup[pop_order])
  expect_equal(areas$direct[1:12], reference$direct[pop_order])
  expect_identical(areas$n, c(reference$n[pop_order], 0L, 0L))
  synthetic <- drop(cbind(1, as.matrix(pop_means[13:14, -1])) %*% coef(fit))
  expect_equal(areas$eblup[13:14], unname(synthetic))
  expect_identical(areas$direct[13:14], c(NA_real_, NA_real_))

  # The area as a vector of integer labels: the population tables key on "area".
  fit_vec <- bhf_fit(d$formula, cornsoy, cornsoy$county + 100L,
                     transform(setNames(d$pop_means, c("area", "corn_pixels", "soybean_pixels")), area = area + 100L))
  expect_identical(as.data.frame(fit_vec)$area, 101:112)
  expect_equal(as.data.frame(fit_vec)$eblup, drop(native_fit(modifyList(corn_args(), list(Npop = rep(Inf, 12))))$eblup))
})

test_that("factor covariates expand as model.matrix() does, population means included", {
  d <- corn_fit_args()
  data <- cornsoy
  data$wet <- factor(ifelse(seq_len(nrow(data)) %% 3 == 0, "yes", "no"))
  pop_means <- transform(d$pop_means, wetyes = 1 / 3)
  fit <- bhf_fit(corn_hectares ~ corn_pixels + wet, data, "county", pop_means)
  expect_named(coef(fit), c("(Intercept)", "corn_pixels", "wetyes"))
  Xmean <- cbind(1, pop_means$corn_pixels, 1 / 3)
  expect_equal(fit$areas$eblup - fit$areas$u, drop(Xmean %*% coef(fit)))
})

test_that("the bootstrap MSE does not depend on ncores and is reproducible", {
  fit <- do.call(bhf_fit, corn_fit_args())
  one <- withr::with_seed(1, bhf_mse(fit, B = 40, ncores = 1))
  expect_identical(withr::with_seed(1, bhf_mse(fit, B = 40, ncores = 2)), one)
  areas <- as.data.frame(one)
  expect_equal(areas$rmse, sqrt(areas$mse))
  expect_equal(areas$cv, 100 * areas$rmse / abs(areas$eblup))
  native <- withr::with_seed(1, native_mse(modifyList(corn_mse_args(B = 40L), list(Npop = corn_args()$Npop))))
  expect_equal(areas$mse, drop(native$mse))
})

test_that("splitting the bootstrap into several calls draws and averages as one call", {
  fit <- do.call(bhf_fit, corn_fit_args())
  whole <- withr::with_seed(5, list(tavren:::run_bootstrap(fit, 100L, 1L, chunk = 100L), runif(1)))
  split <- withr::with_seed(5, list(tavren:::run_bootstrap(fit, 100L, 1L, chunk = 32L), runif(1)))
  expect_equal(split[[1]]$mse, whole[[1]]$mse, tolerance = 1e-12)
  expect_identical(split[[1]]$used, whole[[1]]$used)
  expect_identical(split[[2]], whole[[2]])
})

test_that("the progress bar leaves the MSE identical bit for bit", {
  fit <- do.call(bhf_fit, corn_fit_args())
  quiet <- withr::with_seed(9, tavren:::run_bootstrap(fit, 150L, 1L, progress = FALSE))
  capture.output(shown <- withr::with_seed(9, tavren:::run_bootstrap(fit, 150L, 2L, progress = TRUE)))
  expect_identical(shown, quiet)
})

test_that("generics agree with lme4 on the same sample", {
  skip_if_not_installed("lme4")
  sim <- simulate_sample(rep(c(2, 5, 11), 8), p = 3, seed = 11)
  data <- data.frame(y = sim$y, x1 = sim$X[, 2], x2 = sim$X[, 3], area = sim$area + 1L)
  pop <- data.frame(area = 1:24, x1 = 2, x2 = 2)
  for (reml in c(TRUE, FALSE)) {
    fit <- bhf_fit(y ~ x1 + x2, data, "area", pop, method = if (reml) "REML" else "ML")
    ref <- lme4::lmer(y ~ x1 + x2 + (1 | area), data = transform(data, area = factor(area)), REML = reml,
                      control = lme4::lmerControl(optimizer = "bobyqa",
                                                  optCtrl = list(rhobeg = 1e-2, rhoend = 1e-12)))
    label <- if (reml) "REML" else "ML"
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-6, info = label)
    expect_identical(attr(logLik(fit), "df"), attr(logLik(ref), "df"))
    expect_equal(AIC(fit), AIC(ref), tolerance = 1e-6, info = label)
    expect_equal(BIC(fit), BIC(ref), tolerance = 1e-6, info = label)
    expect_equal(fixef(fit), lme4::fixef(ref), tolerance = 1e-5, info = label)
    expect_equal(sigma(fit), sigma(ref), tolerance = 1e-5, info = label)
    expect_identical(nobs(fit), nobs(ref))
    expect_equal(unname(vcov(fit)), unname(as.matrix(vcov(ref))), tolerance = 1e-4, info = label)
    effects <- ranef(fit)
    expect_identical(effects$area, 1:24)
    expect_equal(effects$u, lme4::ranef(ref)$area[as.character(effects$area), 1], tolerance = 1e-5)
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-5, info = label)
    expect_equal(unname(fitted(fit, level = 0)), unname(predict(ref, re.form = NA)), tolerance = 1e-5)
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-5, info = label)
  }
  expect_equal(residuals(fit, level = 0), data$y - drop(model.matrix(fit) %*% coef(fit)))
  expect_identical(formula(fit), y ~ x1 + x2, ignore_attr = TRUE)
})

test_that("confint() and summary() follow their closed forms", {
  fit <- do.call(bhf_fit, corn_fit_args())
  se <- sqrt(diag(vcov(fit)))
  q <- qt(0.95, fit$n - 3)
  expect_equal(confint(fit, level = 0.9), cbind(`5 %` = coef(fit) - q * se, `95 %` = coef(fit) + q * se))
  expect_equal(confint(fit, 2), confint(fit)[2, , drop = FALSE])

  s <- summary(fit)
  fixed <- var(drop(model.matrix(fit) %*% coef(fit)))
  total <- fixed + fit$sigma2_u + fit$sigma2_e
  expect_equal(s$r_squared, c(marginal = fixed / total, conditional = (fixed + fit$sigma2_u) / total))
  expect_equal(s$variance[["icc"]], fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e))
  z <- residuals(fit) / sigma(fit)
  expect_equal(s$diagnostics["unit residuals", "Shapiro-Wilk p"], shapiro.test(z)$p.value)
  centred <- z - mean(z)
  expect_equal(s$diagnostics["unit residuals", "skewness"], mean(centred^3) / mean(centred^2)^1.5)
  expect_equal(s$coefficients[, "Pr(>|t|)"], 2 * pt(-abs(coef(fit) / se), fit$n - 3))
})

test_that("predict() gives the EBLUPs of new population tables without refitting", {
  d <- corn_fit_args()
  fit <- do.call(bhf_fit, d)
  expect_identical(predict(fit), as.data.frame(fit))
  expect_equal(predict(fit, d$pop_means, d$pop_sizes), as.data.frame(fit)[c("area", "n", "direct", "eblup")])

  # Other covariate means for two sampled counties and one unsampled county, no correction.
  newdata <- data.frame(county = c(5L, 99L, 2L), corn_pixels = c(300, 320, 280),
                        soybean_pixels = c(200, 180, 210))
  pred <- predict(fit, newdata)
  synthetic <- drop(cbind(1, as.matrix(newdata[-1])) %*% coef(fit))
  expect_identical(pred$area, newdata$county)
  expect_identical(pred$n, c(3L, 0L, 1L))
  expect_equal(pred$eblup, synthetic + c(fit$areas$u[5], 0, fit$areas$u[2]))
  expect_identical(pred$direct[2], NA_real_)

  # A finite population: f ybar + (Xbar - f xbar)'beta + (1 - f) u, f = n / N.
  sized <- predict(fit, newdata[1, ], pop_sizes = c(`5` = 30))
  units <- cornsoy$county == 5
  f <- 3 / 30
  xbar <- c(1, colMeans(cornsoy[units, c("corn_pixels", "soybean_pixels")]))
  expect_equal(sized$eblup, f * mean(cornsoy$corn_hectares[units]) +
                 sum((c(1, 300, 200) - f * xbar) * coef(fit)) + (1 - f) * fit$areas$u[5])
  expect_error(predict(fit, newdata[-2]), '`newdata` must have a column for every covariate',
               class = "tavren_error_input")
})

test_that("pop_means may leave out sampled areas, whose units still inform the fit", {
  d <- corn_fit_args()
  full <- do.call(bhf_fit, d)
  three <- d$pop_means[c(7, 2, 11), ]
  expect_warning(part <- do.call(bhf_fit, replace(d, "pop_means", list(three))),
                         '`pop_means` lacks 9 of the 12 sampled areas ("1", "3", "4", "5", "6"',
                         class = "tavren_warning_areas", fixed = TRUE)
  # The areas enter the native sums in another order: equal up to rounding.
  expect_equal(coef(part), coef(full), tolerance = 1e-12)
  expect_equal(c(part$sigma2_u, part$sigma2_e), c(full$sigma2_u, full$sigma2_e), tolerance = 1e-12)
  expect_equal(part$areas$eblup, full$areas$eblup[c(7, 2, 11)], tolerance = 1e-12)
  expect_identical(part$areas$area, c(7L, 2L, 11L))
  expect_equal(ranef(part), ranef(full), tolerance = 1e-12)
  expect_output(print(part), "37 sample units in 12 sampled areas; 3 areas predicted.", fixed = TRUE)
  # Without finite populations, the first counties keep their codes and their bootstrap draws.
  d$pop_sizes <- NULL
  expect_warning(first <- do.call(bhf_fit, replace(d, "pop_means", list(d$pop_means[1:5, ]))),
                 class = "tavren_warning_areas")
  boot <- withr::with_seed(2, bhf_mse(first, B = 20))
  expect_equal(boot$areas$mse, withr::with_seed(2, bhf_mse(do.call(bhf_fit, d), B = 20))$areas$mse[1:5],
               tolerance = 1e-10)
})

test_that("print() and summary() describe the fit", {
  d <- corn_fit_args()
  fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy, area = "county",
                 pop_means = d$pop_means, pop_sizes = d$pop_sizes)
  expect_snapshot(print(fit, digits = 4))
  boot <- withr::with_seed(1, bhf_mse(fit, B = 30, ncores = 1))
  expect_snapshot(print(summary(boot), digits = 4))
  expect_output(expect_invisible(print(fit)), "converged")
})

test_that("a boundary fit warns and says so", {
  data <- data.frame(y = rep(c(-1.5, 0.2, 0.9, 2.4), 15), area = rep(1:15, each = 4))
  expect_warning(fit <- bhf_fit(y ~ 1, data, "area", data.frame(area = 1:15)),
                 class = "tavren_warning_boundary")
  expect_output(print(fit), "area-effect variance estimated as 0")
})
