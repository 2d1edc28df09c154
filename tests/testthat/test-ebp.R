# EBP point estimates against closed forms, their reproducibility, the census model matrix and
# the input checks.

pop <- simulate_population()
run_ebp <- function(..., seed = 1, pop_data = pop$census) {
  quiet_if_untransformed(withr::with_seed(seed, bhf_ebp(income ~ x + group, pop$sample,
                                                        area = "area", pop_data = pop_data, ...)),
                         list(...))
}

# The census linear predictors and the conditional distributions of the area effects of a fit,
# computed directly from the census rows and the fitted parameters.
census_reference <- function(ebp) {
  fit <- ebp$fit
  X <- model.matrix(~ x + group, pop$census)
  eta <- drop(X %*% fit$coefficients)
  n <- fit$areas$n
  gamma <- ifelse(n > 0, fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / n), 0)
  list(eta = split(eta, factor(pop$census$area, unique(pop$census$area))),
       mu = ifelse(n > 0, fit$areas$u, 0), s2 = fit$sigma2_u * (1 - gamma), s2e = fit$sigma2_e)
}

test_that("without a transformation the EBP of the mean is the EBLUP of the census mean", {
  L <- 2000
  ebp <- run_ebp(L = L)
  ref <- census_reference(ebp)
  eblup <- vapply(ref$eta, mean, numeric(1)) + ref$mu
  N <- lengths(ref$eta)
  mc_se <- sqrt((ref$s2 + ref$s2e / N) / L)  # the sd of the average of L census means
  expect_true(all(abs(ebp$estimates$mean - eblup) < 4.5 * mc_se))
  expect_equal(ebp$estimates$N, N, ignore_attr = TRUE)
  expect_equal(ebp$estimates$n, c(rep(8, 10), 0, 0))
})

test_that("under log the EBPs of the mean and the head-count ratio approach their closed forms", {
  L <- 2000
  ebp <- run_ebp(L = L, transformation = "log", poverty_line = 6)
  ref <- census_reference(ebp)
  s2e <- ref$s2e
  for (a in seq_along(ref$eta)) {
    eta <- ref$eta[[a]]
    mu <- ref$mu[a]
    s2 <- ref$s2[a]
    N <- length(eta)
    # Lognormal mean, and the variance of one census mean: that of exp(u) times the units'
    # part, plus the units' own variance given u.
    c_e <- mean(exp(eta + s2e / 2))
    mean_exact <- c_e * exp(mu + s2 / 2)
    var_mean <- c_e^2 * (exp(s2) - 1) * exp(2 * mu + s2) +
      exp(2 * mu + 2 * s2) * sum(exp(2 * eta)) * (exp(2 * s2e) - exp(s2e)) / N^2
    expect_lt(abs(ebp$estimates$mean[a] - mean_exact), 4.5 * sqrt(var_mean / L))
    # The head-count ratio: the average over units of P(eta + u + e < log 6), and the variance
    # of one census's ratio by quadrature over the area effect.
    hcr_exact <- mean(pnorm((log(6) - eta - mu) / sqrt(s2 + s2e)))
    u <- mu + sqrt(s2) * qnorm(ppoints(2000))
    p <- vapply(u, function(v) pnorm((log(6) - eta - v) / sqrt(s2e)), numeric(N))
    var_hcr <- var(colMeans(p)) + mean(colSums(p * (1 - p))) / N^2
    expect_lt(abs(ebp$estimates$fgt0[a] - hcr_exact), 4.5 * sqrt(var_hcr / L))
  }
})

test_that("the EBPs are reproducible under set.seed() for any number of threads", {
  one <- run_ebp(L = 20, transformation = "box_cox", seed = 5)
  two <- run_ebp(L = 20, transformation = "box_cox", seed = 5, ncores = 2)
  expect_identical(one$estimates, two$estimates)
  expect_false(identical(one$estimates, run_ebp(L = 20, transformation = "box_cox", seed = 6)$estimates))
})

test_that("user indicators see the same censuses as the standard ones, in the EBPs and the MSEs", {
  ebp <- run_ebp(L = 15, B = 6, transformation = "log", poverty_line = function(y) median(y) / 2,
                 custom_indicators = list(my_mean = function(y, line) mean(y),
                                          my_fgt0 = function(y, line) mean(y < line)))
  for (part in c("estimates", "mse")) {
    expect_equal(ebp[[part]]$my_mean, ebp[[part]]$mean, tolerance = 1e-12, info = part)
    expect_equal(ebp[[part]]$my_fgt0, ebp[[part]]$fgt0, tolerance = 1e-12, info = part)
  }
  expect_true(all(ebp$mse$my_mean > 0))
  long <- as.data.frame(ebp)
  expect_identical(long$mse[long$indicator == "my_fgt0"], ebp$mse$my_fgt0)
  expect_equal(ebp$poverty_line, median(pop$sample$income) / 2)
})

test_that("undefined Gini coefficients and quintile share ratios are NA, with one warning", {
  # A shift of 3 under the log lets simulated incomes fall below 0 in most areas but not all
  # (a proportion of 0.1 % to 13 % of them). The user indicators see the same censuses: the areas
  # where some value is below 0 and the averages of the indicators defined there.
  custom <- list(below = function(y, line) max(y < 0), my_mean = function(y, line) mean(y),
                 my_fgt1 = function(y, line) mean(pmax(line - y, 0)) / line,
                 my_gini = function(y, line) {
                   sum(abs(outer(y, y, "-"))) / (2 * length(y)^2 * mean(y))
                 })
  expect_warning(ebp <- run_ebp(L = 5, B = 2, transformation = "log", shift = 3,
                                custom_indicators = custom),
                 class = "tavren_warning_undefined_indicator")
  below <- ebp$estimates$below > 0
  expect_true(any(below) && !all(below))
  for (name in c("gini", "qsr")) {
    expect_identical(is.na(ebp$estimates[[name]]), below, info = name)
    expect_true(all(is.na(ebp$mse[[name]][below])), info = name)
    expect_false(any(is.nan(ebp$estimates[[name]]) | is.nan(ebp$mse[[name]])), info = name)
  }
  expect_equal(ebp$estimates$gini[!below], ebp$estimates$my_gini[!below], tolerance = 1e-12)
  expect_equal(ebp$estimates$mean, ebp$estimates$my_mean, tolerance = 1e-12)
  expect_equal(ebp$estimates$fgt1, ebp$estimates$my_fgt1, tolerance = 1e-12)
  expect_true(all(is.finite(as.matrix(ebp$estimates[c("mean", "q10", "q50", "fgt0", "fgt1")]))))
  # One warning for both indicators, with the count of areas.
  warnings <- list()
  withCallingHandlers(run_ebp(L = 5, transformation = "log", shift = 3),
                      warning = function(w) {
                        warnings[[length(warnings) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1L)
  message <- conditionMessage(warnings[[1]])
  for (label in c("Gini coefficient", "quintile share ratio")) {
    expect_match(message, sprintf("The %s is undefined in %d areas", label, sum(below)),
                 fixed = TRUE)
  }
  expect_match(message, "`custom_indicators`", fixed = TRUE)
})

test_that("an MSE undefined in bootstrap populations alone is NA and counted apart", {
  # Area 2's Gini EBP is undefined; area 1's Gini MSE and area 3's ratio MSE are undefined through
  # bootstrap populations alone.
  result <- list(estimates = data.frame(area = 1:3, mean = c(1, 2, 3), gini = c(0.3, NaN, 0.2),
                                        qsr = c(2, 3, 4)),
                 mse = data.frame(area = 1:3, mean = c(0.1, 0.1, 0.1), gini = c(NaN, NaN, 0.01),
                                  qsr = c(0.1, 0.2, NaN)),
                 call = quote(bhf_ebp()))
  expect_warning(marked <- tavren:::mark_undefined_indicators(result),
                 class = "tavren_warning_undefined_indicator")
  expect_identical(marked$estimates$gini, c(0.3, NA, 0.2))
  expect_identical(marked$mse$gini, c(NA, NA, 0.01))
  expect_identical(marked$estimates$qsr, c(2, 3, 4))
  expect_identical(marked$mse$qsr, c(0.1, 0.2, NA))
  expect_identical(marked$estimates$mean, result$estimates$mean)
  message <- tryCatch(tavren:::mark_undefined_indicators(result), warning = conditionMessage)
  expect_match(message, paste("The Gini coefficient is undefined in 1 area (simulated values",
                              "below 0, or none above 0): their EBPs and MSEs are NA, and so are",
                              "the MSEs of 1 more area."), fixed = TRUE)
  expect_match(message, "The quintile share ratio is undefined in bootstrap populations of 1 area",
               fixed = TRUE)
  expect_silent(tavren:::mark_undefined_indicators(marked))
})

test_that("the simulated areas are sorted exactly whatever the spread of their units", {
  # Areas: spread near normal (bucket sort); one outlying unit (std::sort takes over); units
  # clipped by the Box-Cox inverse, tied in y but not in z; a single unit.
  etas <- list(withr::with_seed(1, rnorm(300)), c(rep(0, 200), 1e4), c(rep(-10, 50), rep(1, 50)),
               2)
  start <- c(0L, cumsum(lengths(etas)))
  seed <- c(11, 12)
  for (type in 0:2) {
    ebp <- tavren:::ebp_point_cpp(unlist(etas), start, numeric(0), integer(5), rep(0.1, 4),
                                  rep(0.3, 4), 0.5, type, 0, 0.5, 1, 3L, seed, 7L, 1L)
    for (a in seq_along(etas)) {
      draws <- tavren:::ebp_draw_area_cpp(etas[[a]], numeric(0), 0.1, 0.3, 0.5, type, 0, 0.5, 3L,
                                          seed, a + 6L)
      by_std_sort <- rowMeans(vapply(draws, tavren:::indicators_cpp, numeric(10), line = 1))
      expect_equal(ebp[a, ], by_std_sort, tolerance = 1e-13, info = paste(type, a))
    }
  }
  # Draws that overflow to infinity are sorted too, and what cannot be sorted is refused.
  huge <- tavren:::ebp_point_cpp(c(1.7e308, 0, -1.7e308), c(0L, 3L), numeric(0), c(0L, 0L), 0, 0,
                                 1e307, 0L, 0, 1, 1, 5L, seed, 0L, 1L)
  expect_identical(dim(huge), c(1L, 10L))
  expect_identical(huge[6], Inf)  # q90, between the sorted 0 and +Inf
  for (eta in list(c(0, NaN), c(0, Inf))) {
    expect_error(tavren:::ebp_point_cpp(eta, c(0L, 2L), numeric(0), c(0L, 0L), 0, 0, 1, 0L, 0, 1,
                                        1, 1L, seed, 0L, 1L),
                 "must be finite")
  }
})

test_that("the native simulation takes the unit spreads apart from the common spread", {
  # sd_units, when given, replaces sd_e, also for a census of one unit: with no area spread and
  # a unit spread 0, the simulated census is eta itself whatever sd_e. Unit spreads all equal to
  # sd_e give the draws of sd_e to the bit.
  seed <- c(3, 4)
  one <- tavren:::ebp_point_cpp(0.5, c(0L, 1L), numeric(0), c(0L, 0L), 0, 0, 5, 0L, 0, 1, 1, 3L,
                                seed, 0L, 1L, sd_units = 0)
  expect_identical(one[1:6], rep(0.5, 6))
  expect_identical(tavren:::ebp_draw_area_cpp(0.5, numeric(0), 0, 0, 5, 0L, 0, 1, 2L, seed, 0L,
                                              sd_units = 0), list(0.5, 0.5))
  eta <- c(0.5, 1, 2)
  point <- function(...) {
    tavren:::ebp_point_cpp(eta, c(0L, 1L, 3L), numeric(0), integer(3), c(0, 0.1), c(0.2, 0.2),
                           0.7, 1L, 0, 1, 2, 4L, seed, 0L, 1L, ...)
  }
  expect_identical(point(sd_units = rep(0.7, 3)), point())
  expect_false(identical(point(sd_units = rep(0.8, 3)), point()))
  expect_error(point(sd_units = c(0.7, 0.7)), "one value per unit")
})

test_that("the vectorised back-transformation agrees with R's exp(), log1p() and ^ everywhere", {
  # With no spread the one simulated census is eta itself, transformed back. The values run
  # through the vectorised range and beyond it: overflow, underflow, the Box-Cox clip and its
  # edge lambda z = -1 (z = -0.5 at lambda = 2), and lambda z far below the ulp of 1, where
  # log1p() must keep its digits. The references are R's (libm's): the Box-Cox inverse as
  # exp(log1p(lambda z) / lambda) for every lambda, and as (lambda z + 1)^(1 / lambda), another
  # formula, where |lambda| is large enough that rounding lambda z + 1 costs it nothing.
  z <- c(sinh(seq(-7.4, 7.4, length.out = 4001)), -1e300, 1e300, 0, -0.5, -2)
  back <- function(type, shift, lambda) {
    tavren:::ebp_draw_area_cpp(z, numeric(0), 0, 0, 0, type, shift, lambda, 1L, c(1, 2), 0L)[[1]]
  }
  cases <- list(list(type = 1L, lambda = 0, ref = exp(z) - 3),
                list(type = 2L, lambda = 1e-21, ref = exp(z) - 3))
  for (lambda in c(-2, -0.5, -1e-9, 1e-12, 1e-9, 1e-7, 1e-3, 0.0187, 0.5, 2)) {
    cases[[length(cases) + 1L]] <- list(type = 2L, lambda = lambda,
                                        ref = exp(log1p(pmax(lambda * z, -1)) / lambda) - 3)
  }
  for (lambda in c(-2, -0.5, 0.5, 2)) {
    cases[[length(cases) + 1L]] <- list(type = 2L, lambda = lambda,
                                        ref = pmax(lambda * z + 1, 0)^(1 / lambda) - 3)
  }
  for (case in cases) {
    y <- back(case$type, 3, case$lambda)
    ref <- case$ref
    expect_identical(is.finite(y), is.finite(ref), info = case$lambda)
    expect_identical(y[!is.finite(ref)], ref[!is.finite(ref)], info = case$lambda)
    # A few ulp of y + 3, times the magnification |log(y + 3)| of an error in the log, and the
    # rounding of the shift.
    ok <- is.finite(ref)
    v <- ref[ok] + 3
    scale <- 8 * .Machine$double.eps * (v * pmax(1, abs(log(pmax(v, 1e-300)))) + 3)
    expect_true(all(abs(y[ok] - ref[ok]) <= scale), info = case$lambda)
  }
})

test_that("the census model matrix uses the sample's terms and levels", {
  # scale() with the sample's centre and spread is the model with x: same fit, same census.
  plain <- run_ebp(L = 5, transformation = "log")
  scaled <- withr::with_seed(1, bhf_ebp(income ~ scale(x) + group, pop$sample, area = "area",
                                        pop_data = pop$census, L = 5, transformation = "log"))
  expect_equal(scaled$estimates, plain$estimates, tolerance = 1e-8)
  X <- model.matrix(~ x + group, pop$census)
  expect_equal(plain$fit$design$Xmean, rowsum(X, pop$census$area) / 60, ignore_attr = TRUE)

  sample <- tavren:::model_sample(income ~ x + group, pop$sample,
                                  list(values = pop$sample$area, key = "area", column = "area"),
                                  na.omit, quote(f()))
  sample$area <- sample$labels[sample$unit_area]
  huge <- transform(pop$census, x = replace(x, 1:2, 1e308))  # finite, with a sum that is not
  reader <- list(census = tavren:::read_census(huge, "area", sample, FALSE, quote(f())),
                 beta = c(1, 0, 0, 0))
  read <- tavren:::read_areas(1:2, reader)
  expect_equal(read$X[1:3, "x"], huge$x[1:3], ignore_attr = TRUE)
  expect_equal(read$means[2, ], colMeans(X[pop$census$area == "a02", ]), ignore_attr = TRUE)
  expect_equal(read$eta, rep(1, 120), ignore_attr = TRUE)
})

test_that("the EBPs and MSEs do not depend on the chunks or on how the census rows are ordered", {
  # Interleaved rows keep the order of the areas' first rows and of the rows within each area,
  # which the simulation follows; chunks of one area or of the whole census.
  interleaved <- pop$census[order(ave(seq_len(nrow(pop$census)), pop$census$area,
                                      FUN = seq_along)), ]
  run <- function(census, chunk_size, B = 4) {
    withr::with_options(list(tavren.chunk_size = chunk_size),
                        run_ebp(L = 6, B = B, transformation = "box_cox", pop_data = census,
                                custom_indicators = list(top = function(y, line) max(y))))
  }
  reference <- run(pop$census, 262144)
  for (case in list(list(pop$census, 1), list(interleaved, 1), list(interleaved, 1e6))) {
    other <- run(case[[1]], case[[2]])
    for (part in c("estimates", "mse", "fit")) {
      expect_identical(other[[part]], reference[[part]], info = paste(part, case[[2]]))
    }
  }
  # The bootstrap draws from R's generator after the seed of the point estimates.
  expect_identical(run(interleaved, 1, B = NULL)$estimates, reference$estimates)
})

test_that("a model of plain numeric covariates is read from the census columns, to the same bits", {
  # I(x) goes through the census model matrix, x is read from the column itself; the integer
  # column w too. Grouped and interleaved rows (the latter through a reordering of the rows).
  census <- transform(pop$census, w = as.integer(round(10 * x)))
  sample <- transform(pop$sample, w = as.integer(round(10 * x)))
  interleaved <- census[order(ave(seq_len(nrow(census)), census$area, FUN = seq_along)), ]
  run <- function(formula, census) {
    withr::with_seed(4, bhf_ebp(formula, sample, area = "area", pop_data = census, L = 4,
                                transformation = "log"))
  }
  for (rows in list(census, interleaved)) {
    plain <- run(income ~ x + w, rows)
    matrix_path <- run(income ~ I(x) + I(w), rows)
    expect_identical(plain$estimates, matrix_path$estimates)
    expect_identical(unname(plain$fit$design$Xmean), unname(matrix_path$fit$design$Xmean))
  }
})

test_that("the chunk summary gives the area sums and linear predictors of its rows", {
  X <- cbind(1, pop$census$x, as.integer(seq_len(nrow(pop$census)) %% 7))
  beta <- c(0.5, -2, 3)
  sizes <- c(3L, 4L, 5L)
  rows <- c(9L, 2L, 30L, 4L, 5L, 60L, 1L, 700L, 8L, 10L, 11L, 12L)
  expected_sums <- rowsum(X[rows, ], rep(1:3, sizes))
  columns <- list(X[, 2], as.integer(X[, 3]))
  by_rows <- tavren:::chunk_summary_cpp(columns, rows, 0L, sizes, beta, TRUE)
  expect_equal(by_rows$sums, expected_sums, ignore_attr = TRUE)
  expect_equal(by_rows$eta, drop(X[rows, ] %*% beta))
  expect_true(by_rows$finite)
  by_offset <- tavren:::chunk_summary_cpp(columns, NULL, 100L, sizes, beta, TRUE)
  expect_identical(by_offset, tavren:::chunk_summary_cpp(X[101:112, ], NULL, 0L, sizes, beta, FALSE))
  columns[[2]][rows[5]] <- NA
  expect_false(tavren:::chunk_summary_cpp(columns, rows, 0L, sizes, beta, TRUE)$finite)
  expect_error(tavren:::chunk_summary_cpp(columns, replace(rows, 1, 721L), 0L, sizes, beta, TRUE),
               "must be in the census")
  expect_error(tavren:::chunk_summary_cpp(columns, NULL, 715L, sizes, beta, TRUE),
               "must be in the census")
  expect_error(tavren:::chunk_summary_cpp(columns, rows, 0L, sizes, beta[-1], TRUE),
               "Inconsistent sizes")
  expect_error(tavren:::chunk_summary_cpp(list("a"), NULL, 0L, 1L, 1, FALSE), "must be numeric")
})

test_that("the census is simulated with the coefficients of the reported fit", {
  # The linear predictors come from a fit without census means, the reported fit has them.
  ebp <- run_ebp(L = 1, transformation = "log")
  sample <- tavren:::model_sample(income ~ x + group, pop$sample,
                                  list(values = pop$sample$area, key = "area", column = "area"),
                                  na.omit, quote(f()))
  codes <- match(sample$labels[sample$unit_area], ebp$estimates$area) - 1L
  native <- tavren:::fit_sample_native(sample$X, log(sample$y), codes, nrow(ebp$estimates), "REML")
  expect_identical(drop(native$beta), unname(ebp$fit$coefficients))
  expect_identical(c(native$sigma2_u, native$sigma2_e), c(ebp$fit$sigma2_u, ebp$fit$sigma2_e))
  expect_identical(drop(native$u), ebp$fit$areas$u)
})

test_that("the census areas are sorted by value whatever the type of the area column and the reads", {
  codes <- c(3L, 1L, 3L, 20L, 1L, 2L)
  sample_area <- c(1L, 1L, 20L)
  sample <- tavren:::model_sample(y ~ 1, data.frame(y = c(1, 2, 4), area = sample_area),
                                  list(values = sample_area, key = "area", column = "area"),
                                  na.fail, NULL)
  read <- function(area, rows = 1e6L) {
    tavren:::read_census(data.frame(area = area, x = seq_along(area)), "area", sample, FALSE, NULL,
                         rows = rows)
  }
  # Numbers sort as numbers, text as text (in the C locale), a factor in level order; the sample's
  # areas 1 and 20 are found by value in each.
  cases <- list(
    list(area = codes, labels = c(1L, 2L, 3L, 20L), order = c(2L, 5L, 6L, 1L, 3L, 4L),
         start = c(0L, 2L, 3L, 5L, 6L), sample_codes = c(0L, 3L)),
    list(area = as.double(codes), labels = c(1, 2, 3, 20), order = c(2L, 5L, 6L, 1L, 3L, 4L),
         start = c(0L, 2L, 3L, 5L, 6L), sample_codes = c(0L, 3L)),
    list(area = as.character(codes), labels = c("1", "2", "20", "3"),
         order = c(2L, 5L, 6L, 4L, 1L, 3L), start = c(0L, 2L, 3L, 4L, 6L), sample_codes = c(0L, 2L)),
    list(area = factor(codes, levels = c(20, 7, 3, 2, 1)),
         labels = factor(c(20, 3, 2, 1), levels = c(20, 7, 3, 2, 1)),
         order = c(4L, 1L, 3L, 6L, 2L, 5L), start = c(0L, 1L, 3L, 4L, 6L), sample_codes = c(3L, 0L)))
  for (case in cases) {
    for (rows in c(1L, 4L, 1e6L)) {
      census <- read(case$area, rows)
      info <- paste(class(case$area), rows)
      expect_identical(census$labels, case$labels, info = info)
      expect_identical(census$order, case$order, info = info)
      expect_identical(census$start, case$start, info = info)
      expect_identical(census$codes, rep(case$sample_codes, c(2L, 1L)), info = info)
    }
  }
  # Rows grouped by area in sorted order need no reordering, whatever the reads; a break across
  # reads is seen, and so are areas grouped out of order.
  for (rows in c(1L, 2L, 3L, 1e6L)) {
    expect_null(read(c(1L, 1L, 2L, 3L, 20L, 20L), rows)$order)
    expect_equal(read(c(1L, 1L, 20L, 1L, 20L, 2L), rows)$order, c(1L, 2L, 4L, 6L, 3L, 5L),
                 info = rows)
    expect_equal(read(c(20L, 20L, 1L, 1L, 2L), rows)$order, c(3L, 4L, 5L, 1L, 2L), info = rows)
  }
})

test_that("bhf_ebp() rejects bad input with classed errors that name it", {
  census_no_x <- pop$census[, c("area", "group")]
  census_no_area <- pop$census[pop$census$area != "a03", ]
  sample_zero <- transform(pop$sample, income = replace(income, 1, 0))
  census_inf <- transform(pop$census, x = replace(x, 700, Inf))
  census_na <- transform(pop$census, x = replace(x, 5, NA))
  census_huge <- transform(pop$census, x = replace(x, 5, 1e308))
  bad <- list(
    list(args = list(pop_data = census_inf), msg = 'column "x" is not finite for 1 units'),
    list(args = list(pop_data = census_na), msg = '`pop_data` has missing covariate values (1 in "x")'),
    list(args = list(pop_data = census_huge), msg = "The linear predictors of some census units"),
    list(args = list(transformation = "log", data = sample_zero), msg = "must be positive after the shift"),
    list(args = list(pop_data = census_no_x), msg = "`pop_data` must have the area column and the covariates of `formula`"),
    list(args = list(pop_data = census_no_area), msg = "`pop_data` must have units in every area of the sample"),
    list(args = list(poverty_line = -1), msg = "`poverty_line` must be"),
    list(args = list(L = 2.5), msg = "`L` must be a finite whole number"),
    list(args = list(L = 0), msg = "`L` must be a finite whole number"),
    list(args = list(B = 1.5), msg = "`B` must be a finite whole number"),
    list(args = list(custom_indicators = list(bad = function(y, line) stop("boom"))),
         msg = 'The custom indicator "bad" failed in area a01: boom'),
    list(args = list(custom_indicators = list(two = function(y, line) c(1, 2))),
         msg = 'The custom indicator "two" must return one finite number; in area a01'),
    list(args = list(custom_indicators = list(mean = function(y, line) 1)),
         msg = "must not reuse the names"))
  for (case in bad) {
    args <- list(formula = income ~ x + group, data = pop$sample, area = "area",
                 pop_data = pop$census, L = 3)
    args[names(case$args)] <- case$args
    expect_error(do.call(bhf_ebp, args), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
})

test_that("the bootstrap MSE of the EBP of the mean is about the variance of the census mean", {
  # Without a transformation the EBP of a census mean has MSE g1 + g2 + g3 (Prasad and Rao 1990)
  # plus its Monte Carlo variance g1 / L, where g1 = sigma2_u (1 - gamma) + sigma2_e / N is the
  # variance of the census mean given the sample (sigma2_u + sigma2_e / N out of the sample), and
  # g2 + g3 are the small cost of the estimated parameters.
  L <- 50
  ebp <- run_ebp(L = L, B = 200)
  fit <- ebp$fit
  n <- fit$areas$n
  gamma <- ifelse(n > 0, fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / n), 0)
  g1 <- fit$sigma2_u * (1 - gamma) + fit$sigma2_e / ebp$estimates$N
  ratio <- mean(ebp$mse$mean / (g1 * (1 + 1 / L)))
  expect_gt(ratio, 0.9)
  expect_lt(ratio, 1.6)
  expect_identical(ebp$bootstrap, list(B = 200L, used = 200L))
})

test_that("the bootstrap MSE is reproducible for any number of threads and tabulated per indicator", {
  one <- run_ebp(L = 10, B = 8, transformation = "log", seed = 3)
  two <- run_ebp(L = 10, B = 8, transformation = "log", seed = 3, ncores = 2)
  expect_identical(one$mse, two$mse)
  long <- as.data.frame(one)
  expect_equal(nrow(long), 12 * 10)
  fgt1 <- long[long$indicator == "fgt1", ]
  expect_equal(fgt1$ebp, one$estimates$fgt1)
  expect_equal(fgt1$rmse, sqrt(one$mse$fgt1))
  expect_equal(fgt1$cv, 100 * sqrt(one$mse$fgt1) / one$estimates$fgt1)
  expect_true(all(is.finite(long$mse) & long$mse > 0))
})

test_that("splitting the areas across two future workers gives the single-process results", {
  skip_if_not_installed("future")
  custom <- list(top = function(y, line) max(y))
  shuffled <- pop$census[withr::with_seed(9, sample(nrow(pop$census))), ]
  run <- function(...) {
    run_ebp(L = 10, B = 3, transformation = "log", custom_indicators = custom, seed = 4,
            pop_data = shuffled, benchmark = list(target = list(mean = 15, top = 40)), ...)
  }
  local <- run()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  split <- run(use_future = TRUE)  # eight groups of areas, at most two pending
  for (part in c("estimates", "mse", "fit")) {
    expect_identical(split[[part]], local[[part]], info = part)
  }
  expect_equal(tavren:::area_groups(list(m = 4L, start = c(0L, 10L, 20L, 70L, 80L)), 2L),
               c(0, 0, 0, 1))
})

test_that("the direct estimates and poverty line use the design weights, times population weights", {
  s <- pop$sample
  s$w <- withr::with_seed(8, runif(nrow(s), 1, 30)) * (1 + (s$income > median(s$income)))
  s$size <- withr::with_seed(9, sample(1:5, nrow(s), TRUE))
  census <- transform(pop$census, size = withr::with_seed(10, sample(1:5, nrow(pop$census), TRUE)))
  cases <- list(design = list(args = list(weights = "w"), w = s$w),
                sizes = list(args = list(pop_weights = "size"), w = s$size),
                both = list(args = list(weights = "w", pop_weights = "size"), w = s$w * s$size))
  for (name in names(cases)) {
    case <- cases[[name]]
    ebp <- withr::with_seed(1, do.call(bhf_ebp, c(list(income ~ x + group, s, "area", census,
                                                       transformation = "log", L = 2),
                                                  case$args)))
    line <- 0.6 * weighted_median(s$income, case$w)
    expect_equal(ebp$poverty_line, line, tolerance = 1e-12, info = name)
    direct <- ebp$direct[ebp$direct$n > 0, ]
    expect_identical(as.character(unique(direct$area)), sort(unique(s$area)), info = name)
    for (indicator in c("mean", "fgt0")) {
      z <- if (indicator == "mean") s$income else as.double(s$income < line)
      expect_equal(direct$direct[direct$indicator == indicator], hajek_by_area(z, case$w, s$area),
                   tolerance = 1e-12, info = paste(name, indicator))
    }
  }
})

test_that("the direct columns do not depend on the unit of the response", {
  s <- pop$sample
  run <- function(data) {
    withr::with_seed(1, bhf_ebp(income ~ x + group, data, "area", pop$census,
                                transformation = "log", L = 2))$direct
  }
  plain <- run(s)
  large <- run(transform(s, income = income * 2^1000))
  in_unit <- large$indicator %in% c("mean", "q10", "q25", "q50", "q75", "q90")
  expect_true(all(is.finite(large$direct_se[large$n > 1])))
  expect_equal(large$direct_se / ifelse(in_unit, 2^1000, 1), plain$direct_se, tolerance = 1e-12)
  expect_equal(large$direct / ifelse(in_unit, 2^1000, 1), plain$direct, tolerance = 1e-12)
})
