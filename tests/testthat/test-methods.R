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
  whole <- withr::with_seed(5, list(tavren:::run_bootstrap(fit, 100L, 1L, 100L), runif(1)))
  split <- withr::with_seed(5, list(tavren:::run_bootstrap(fit, 100L, 1L, 32L), runif(1)))
  expect_equal(split[[1]]$mse, whole[[1]]$mse, tolerance = 1e-12)
  expect_identical(split[[1]]$used, whole[[1]]$used)
  expect_identical(split[[2]], whole[[2]])
})

test_that("print() and summary() describe the fit", {
  d <- corn_fit_args()
  fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy, area = "county",
                 pop_means = d$pop_means, pop_sizes = d$pop_sizes)
  expect_snapshot(print(fit, digits = 4))
  boot <- withr::with_seed(1, bhf_mse(fit, B = 30, ncores = 1))
  expect_snapshot(summary(boot))
  expect_output(expect_invisible(print(fit)), "converged")
})

test_that("a boundary fit warns and says so", {
  data <- data.frame(y = rep(c(-1.5, 0.2, 0.9, 2.4), 15), area = rep(1:15, each = 4))
  expect_warning(fit <- bhf_fit(y ~ 1, data, "area", data.frame(area = 1:15)),
                 class = "tavren_warning_boundary")
  expect_output(print(fit), "area-effect variance estimated as 0")
})
