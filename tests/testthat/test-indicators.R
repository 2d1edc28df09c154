# Standard indicators against their plain R definitions, and the poverty line.

test_that("the standard indicators follow their definitions on fixed vectors", {
  for (case in indicator_cases) {
    expect_equal(drop(tavren:::indicators_cpp(case$y, case$line)),
                 unname(plain_indicators(case$y, case$line)), tolerance = 1e-12,
                 info = paste(case$y, collapse = " "))
  }
})

test_that("the Gini coefficient and the quintile share ratio are NaN outside their domain", {
  # Values below 0 (where the poverty gap exceeds 1 and the Gini formula would pass 1), a total
  # of 0, and a bottom quintile that sums to 0 (the ratio alone is undefined); every other
  # indicator follows its definition for any values.
  cases <- list(list(y = c(-10, 1, 2, 3, 50), line = 2, undefined = c("gini", "qsr")),
                list(y = c(-0.5, 3, 4, 4, 9, 12, 1, 2), line = 5, undefined = c("gini", "qsr")),
                list(y = c(0, 0, 0), line = 1, undefined = c("gini", "qsr")),
                list(y = c(0, 0, 0, 0, 1, 2, 5, 8, 9, 20), line = 3, undefined = "qsr"),
                list(y = c(0, 0.5, 1, 2, 5, 8, 9, 20), line = 3, undefined = character()))
  names <- c("mean", "q10", "q25", "q50", "q75", "q90", "fgt0", "fgt1", "gini", "qsr")
  for (case in cases) {
    info <- paste(case$y, collapse = " ")
    native <- setNames(drop(tavren:::indicators_cpp(case$y, case$line)), names)
    expected <- setNames(unname(plain_indicators(case$y, case$line)), names)
    expected[case$undefined] <- NaN
    expect_identical(is.nan(native), is.nan(expected), info = info)
    expect_equal(native, expected, tolerance = 1e-12, info = info)
  }
  expect_gt(tavren:::indicators_cpp(c(-10, 1, 2), 1)[8], 1)  # the poverty gap of (11 + 0 + 0) / 3
})

test_that("a quantile at an order statistic next to an infinite value is that statistic", {
  # The median of (1, 2, Inf) is 2, with equal weights and with weights 1, 2, 1 (whose midpoints
  # 0.5, 2, 3.5 put the weighted median at 2, the second value's own).
  expect_identical(tavren:::indicators_cpp(c(1, 2, Inf), 1)[4], 2)
  expect_identical(tavren:::weighted_indicators_cpp(c(1, 2, Inf), c(1, 2, 1), 1)[4], 2)
})

test_that("the poverty line is 60 % of the median, a number or a function of the response", {
  y <- c(4, 8, 10, 20, 30)
  expect_equal(tavren:::resolve_poverty_line(NULL, y), 6)
  expect_equal(tavren:::resolve_poverty_line(7.5, y), 7.5)
  expect_equal(tavren:::resolve_poverty_line(function(y) 0.5 * mean(y), y), 7.2)
  for (bad in list(0, -1, Inf, NA_real_, c(1, 2), "5", function(y) -1)) {
    expect_error(tavren:::resolve_poverty_line(bad, y), "`poverty_line` must be",
                 class = "tavren_error_input")
  }
})
