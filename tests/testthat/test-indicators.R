# Standard indicators against their plain R definitions, and the poverty line.

test_that("the standard indicators follow their definitions on fixed vectors", {
  for (case in indicator_cases) {
    expect_equal(drop(tavren:::indicators_cpp(case$y, case$line)),
                 unname(plain_indicators(case$y, case$line)), tolerance = 1e-12,
                 info = paste(case$y, collapse = " "))
  }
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
