# Input validation of the R interface: classed errors naming the offending argument.

test_that("bhf_fit() rejects malformed input with classed errors", {
  d <- corn_fit_args()
  with_na <- cornsoy
  with_na$corn_pixels[3] <- NA
  cases <- list(
    list("method",    list(method = "OLS"),            '`method` must be one of "REML" or "ML", not "OLS".'),
    list("formula",   list(formula = ~ corn_pixels),  "`formula` must be a two-sided formula"),
    list("data",      list(data = as.list(cornsoy)),   "`data` must be a data frame, not a list."),
    list("area name", list(area = "cnty"),             'there is no column "cnty"'),
    list("area size", list(area = cornsoy$county[-1]), "one value per row of `data` (37), not a integer of length 36"),
    list("column",    list(formula = corn_hectares ~ corn_pixels + rain), '"rain" is missing'),
    list("response",  list(data = transform(cornsoy, corn_hectares = as.character(corn_hectares))),
         "The response of `formula` must be a numeric column, not a character."),
    list("na.fail",   list(data = with_na, na.action = na.fail), "`na.action` does not drop them"),
    list("pop column", list(pop_means = d$pop_means[-3]), '"soybean_pixels" is missing'),
    list("pop key",   list(pop_means = setNames(d$pop_means, c("cty", "corn_pixels", "soybean_pixels"))),
         '`pop_means` must have the area column "county".'),
    list("pop area",  list(pop_means = d$pop_means[-4, ]), 'a row for every area of the sample; "4" is missing'),
    list("pop dup",   list(pop_means = d$pop_means[c(1:12, 2), ]), '`pop_means` must list each area once, but repeats "2".'),
    list("pop NA",    list(pop_means = transform(d$pop_means, corn_pixels = NA)), '"corn_pixels" must hold finite numbers'),
    list("size small", list(pop_sizes = replace(d$pop_sizes, 12, 5)), 'at least the sample size of each area (and positive); "12" is smaller'),
    list("size dup",  list(pop_sizes = c(d$pop_sizes, `3` = 10)), '`pop_sizes` must list each area once, but repeats "3".'),
    list("size miss", list(pop_sizes = d$pop_sizes[-1]), 'a size for every area of the sample; "1" is missing'),
    list("size names", list(pop_sizes = unname(d$pop_sizes)), "`pop_sizes` must be named by area label"),
    list("size type", list(pop_sizes = setNames(as.character(d$pop_sizes), names(d$pop_sizes))), "`pop_sizes` must hold numbers"),
    list("units",     list(data = cornsoy[1:3, ]), "`data` must have more sample units (3) than coefficients (3).")
  )
  for (case in cases) {
    args <- d
    args[names(case[[2]])] <- case[[2]]
    expect_error(do.call(bhf_fit, args), case[[3]], class = "tavren_error_input", fixed = TRUE,
                 info = case[[1]])
  }
})

test_that("units with missing values are dropped and counted, as na.action says", {
  d <- corn_fit_args()
  d$data$soybean_pixels[c(4, 20)] <- NA
  fit <- do.call(bhf_fit, d)
  expect_identical(fit$n, 35L)
  expect_identical(fit$n_dropped, 2L)
  expect_output(print(fit), "2 units with missing values were dropped.", fixed = TRUE)
  d$data <- d$data[-c(4, 20), ]
  expect_equal(coef(do.call(bhf_fit, d)), coef(fit))
})

test_that("a fit the native code cannot make is reported with a hint", {
  d <- corn_fit_args()
  d$data$twice <- 2 * d$data$corn_pixels
  d$pop_means$twice <- 2 * d$pop_means$corn_pixels
  d$formula <- corn_hectares ~ corn_pixels + twice
  expect_error(do.call(bhf_fit, d), "collinear", class = "tavren_error_fit")
})

test_that("bhf_mse() checks its arguments", {
  fit <- do.call(bhf_fit, corn_fit_args())
  cases <- list(
    list(list(fit = list()),     "`fit` must be a fit from bhf_fit(), not a list."),
    list(list(B = 0),            "`B` must be a finite whole number of at least 1, not 0."),
    list(list(B = 2.5),          "`B` must be a finite whole number of at least 1, not 2.5."),
    list(list(ncores = NA),      "`ncores` must be a whole number of at least 1, not NA."),
    list(list(ncores = "2"),     '`ncores` must be a whole number of at least 1, not "2".'),
    list(list(quiet = NA),       "`quiet` must be TRUE or FALSE, not NA.")
  )
  for (case in cases) {
    args <- list(fit = fit, B = 2, ncores = 1)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(bhf_mse, args), case[[2]], class = "tavren_error_input", fixed = TRUE)
  }
  expect_warning(bhf_mse(fit, B = 2, ncores = 100000), class = "tavren_warning_ncores")
})
