# The area table of a unit-level sample, from which an area-level model is fitted.

test_that("fh_direct() gives each area's mean and the variance of simple random sampling", {
  units <- data.frame(region = c("b", "a", "b", "c", "a", "b", "a", "c", "d"),
                      y = c(4, 1, 6, 2, 3, 5, NA, 7, 9))
  table <- fh_direct(units, "y", "region", pop_sizes = c(a = 10, b = 30, c = Inf, d = 5))
  expect_named(table, c("region", "n", "direct", "vardir"))
  expect_identical(table$region, c("b", "a", "c", "d"))
  expect_identical(table$n, c(3L, 2L, 2L, 1L))
  expect_equal(table$direct, c(5, 2, 4.5, 9))
  # s^2 / n (1 - n / N); none for the area with one unit.
  expect_equal(table$vardir, c(1 / 3 * (1 - 3 / 30), 2 / 2 * (1 - 2 / 10), 12.5 / 2, NA))
})

test_that("fh_direct() with design weights gives the linearised variance of the Hajek mean", {
  units <- data.frame(area = rep(1:2, c(4, 3)), y = c(2, 5, 3, 8, 1, 4, 4),
                      w = c(10, 20, 10, 40, 5, 5, 15))
  table <- fh_direct(units, "y", "area", weights = "w")
  hajek <- function(y, w) {
    mean <- sum(w * y) / sum(w)
    c(mean, length(y) / (length(y) - 1) * sum(w^2 * (y - mean)^2) / sum(w)^2)
  }
  expect_equal(rbind(table$direct, table$vardir),
               sapply(split(units, units$area), function(a) hajek(a$y, a$w)), ignore_attr = TRUE)
})

test_that("two lines take a unit-level sample to a Fay-Herriot fit", {
  areas <- merge(fh_direct(cornsoy, "corn_hectares", "county"),
                 data.frame(county = cornsoy_counties$county,
                            pixels = cornsoy_counties$mean_corn_pixels))
  fit <- fh_fit(direct ~ pixels, areas, vardir = "vardir", area = "county")
  one_unit <- areas$county[areas$n == 1]
  expect_length(one_unit, 3L)
  expect_identical(fit$areas$in_sample, areas$n > 1)
  expect_identical(fit$areas$direct_cv[fit$areas$area %in% one_unit], rep(NA_real_, 3))
})

test_that("fh_direct() rejects malformed input with classed errors", {
  units <- data.frame(area = c(1, 1, 2, 2), y = c(1, 2, 3, 5), s = letters[1:4])
  cases <- list(list(args = list(response = "z"), msg = '`response` must name a column of `data`, not "z".'),
                list(args = list(response = "s"), msg = '`response` must name a numeric column; "s" is a character.'),
                list(args = list(area = 1), msg = "`area` must name a column of `data`, not 1."),
                list(args = list(pop_sizes = c(`1` = 10)), msg = '`pop_sizes` must have a size for every area of the sample; "2" is missing'),
                list(args = list(pop_sizes = c(`1` = 10, `2` = 1)),
                     msg = '`pop_sizes` must be at least the sample size of each area (and positive); "2" is smaller'),
                list(args = list(response = quote(y)), msg = '`response` must name a column of `data` as text: write `response = "y"`'),
                list(args = list(area = quote(area)), msg = '`area` must name a column of `data` as text: write `area = "area"`'),
                list(args = list(data = transform(units, y = c(1, Inf, 3, NaN))),
                     msg = '`response` must be a finite number or NA (left out) for every unit; "1", "2" have units with Inf or NaN'),
                list(args = list(data = transform(units, y = y * 1e300)),
                     msg = '`response` must be of a magnitude whose sampling variances are numbers in double precision; those of "1", "2" overflow'),
                list(args = list(weights = c(1, -1, 1, 1)), msg = "`weights` must be positive finite"))
  for (case in cases) {
    args <- list(data = units, response = "y", area = "area")
    args[names(case$args)] <- case$args
    expect_error(do.call(fh_direct, args), case$msg, fixed = TRUE, class = "tavren_error_input",
                 info = case$msg)
  }
})

test_that("an area sampled in full has its mean with variance 0, kept by fh_fit()", {
  units <- data.frame(area = c("a", "a", "a", "b", "b", "c", "d", "d", "e", "e", "f", "f"),
                      y = c(2, 4, 9, 1, 5, 7, 3, 6, 2, 8, 4, 5), x = 0)
  sizes <- c(a = 3, b = 20, c = 1, d = 9, e = 10, f = 50)
  table <- fh_direct(units, "y", "area", pop_sizes = sizes)
  # s^2 / n (1 - n / N): 0 where n = N, one unit included.
  n <- c(3, 2, 1, 2, 2, 2)
  s2 <- c(13, 8, NA, 4.5, 18, 0.5)
  expect_equal(table$vardir, replace(s2 / n * (1 - n / sizes), 3, 0), ignore_attr = TRUE)
  expect_identical(table$vardir[c(1, 3)], c(0, 0))
  table$x <- c(1, 2, 3, 1, 5, 2)
  # Even where all other areas are predicted synthetically (sigma2_v = 0). fh_fit() warns of the
  # variances 0, which it cannot tell from those of samples; its documentation says how to
  # silence that warning for areas enumerated in full.
  expect_warning(suppressWarnings(fh_fit(direct ~ x, table, vardir = "vardir", area = "area"),
                                  classes = "tavren_warning_boundary"),
                 '`vardir` is 0 for "a", "c": each is taken as known exactly',
                 fixed = TRUE, class = "tavren_warning_exact")
  expect_warning(fit <- suppressWarnings(fh_fit(direct ~ x, table, vardir = "vardir", area = "area"),
                                         classes = "tavren_warning_exact"),
                 class = "tavren_warning_boundary")
  fit <- fh_mse(fit)
  expect_identical(fit$areas$eblup[c(1, 3)], c(5, 7))
  expect_identical(fit$areas$mse[c(1, 3)], c(0, 0))
  by_table <- fh_direct(units, "y", "area", pop_sizes = data.frame(area = names(sizes), N = sizes))
  expect_identical(by_table, table[names(by_table)])
})

test_that("fh_direct() does not depend on the scale of the weights", {
  units <- data.frame(area = rep(1:2, c(4, 3)), y = c(2, 5, 3, 8, 1, 4, 4),
                      w = c(10, 20, 10, 40, 5, 5, 15))
  table <- fh_direct(units, "y", "area", weights = "w")
  for (scale in c(1e-300, 1e300)) {
    expect_equal(fh_direct(units, "y", "area", weights = units$w * scale), table,
                 tolerance = 1e-14, info = scale)
  }
  huge <- fh_direct(transform(units, y = y * 1e150), "y", "area", weights = "w")
  expect_equal(huge$direct / 1e150, table$direct, tolerance = 1e-14)
  expect_equal(huge$vardir / 1e300, table$vardir, tolerance = 1e-14)
})

test_that("a sample of equal values has no variance estimate rather than 0, with a warning", {
  # "a": equal values, N > n; "b": a proportion of 0 from a sample, N unknown; "c": a sample
  # that varies; "d": sampled in full; "e": equal values whose weighted mean rounds (0.7 with
  # these weights), so that the residuals were some 1e-16 rather than 0.
  units <- data.frame(area = rep(c("a", "b", "c", "d", "e"), c(3, 4, 3, 2, 3)),
                      y = c(5, 5, 5, 0, 0, 0, 0, 1, 2, 6, 4, 4, 0.7, 0.7, 0.7),
                      w = c(1, 2, 4, 3, 1, 1, 2, 1, 1, 2, 1, 3, 0.1, 0.2, 0.3))
  sizes <- c(a = 10, b = Inf, c = 20, d = 2, e = 50)
  for (weights in list(NULL, "w")) {
    info <- if (is.null(weights)) "equal weights" else "design weights"
    expect_warning(table <- fh_direct(units, "y", "area", weights = weights, pop_sizes = sizes),
                   '`response` does not vary within the samples of "a", "b", "e". A variance estimate of 0 from a sample does not make a mean exact',
                   fixed = TRUE, class = "tavren_warning_zero_variance", info = info)
    expect_identical(table$vardir[-3], c(NA, NA, 0, NA), info = info)
    expect_equal(table$direct[-3], c(5, 0, 4, 0.7), tolerance = 1e-15, info = info)
    # The Hajek variance (1 - n/N) n / (n - 1) sum w^2 (y - ybar)^2 / (sum w)^2 of "c".
    w <- if (is.null(weights)) rep(1, 3) else c(1, 1, 2)
    y <- c(1, 2, 6)
    ybar <- sum(w * y) / sum(w)
    expect_equal(table$vardir[3], (1 - 3 / 20) * 3 / 2 * sum(w^2 * (y - ybar)^2) / sum(w)^2,
                 tolerance = 1e-14, info = info)
  }
  # Such areas are then predicted synthetically, the area sampled in full kept as it is.
  table$vardir[2] <- 0.5
  table$direct[2] <- 2
  fit <- suppressWarnings(fh_fit(direct ~ 1, table, vardir = "vardir", area = "area"),
                          classes = c("tavren_warning_exact", "tavren_warning_boundary"))
  expect_identical(fit$areas$in_sample, c(FALSE, TRUE, TRUE, TRUE, FALSE))
  expect_identical(fit$areas$eblup[c(1, 5)], rep(coef(fit)[[1]], 2))
  expect_identical(fit$areas$eblup[4], 4)
  # A sample of equal values sampled in full is exact all the same, without this warning.
  expect_no_warning(full <- fh_direct(units[units$area == "a", ], "y", "area", pop_sizes = c(a = 3)))
  expect_identical(full$vardir, 0)
})
