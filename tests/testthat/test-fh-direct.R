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
                list(args = list(pop_sizes = c(`1` = 10)), msg = '"2" has none'),
                list(args = list(weights = c(1, -1, 1, 1)), msg = "`weights` must be positive finite"))
  for (case in cases) {
    args <- list(data = units, response = "y", area = "area")
    args[names(case$args)] <- case$args
    expect_error(do.call(fh_direct, args), case$msg, fixed = TRUE, class = "tavren_error_input",
                 info = case$msg)
  }
})
