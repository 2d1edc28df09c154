# Direct estimates of the indicators: definitions, weights, variances and input checks.

# The fixed vectors of helper-indicators.R as the areas of one sample.
fixed_sample <- function() {
  y <- lapply(indicator_cases, `[[`, "y")
  data.frame(area = rep(sprintf("c%d", seq_along(y)), lengths(y)), y = unlist(y))
}

# The long table of direct_indicators() as an area x indicator matrix of `column`.
as_matrix <- function(table, column = "direct") {
  wide <- tapply(table[[column]], list(as.character(table$area), table$indicator), identity)
  wide[, unique(table$indicator), drop = FALSE]
}

test_that("with equal weights each indicator is its unweighted definition", {
  d <- fixed_sample()
  line <- 2.5
  reference <- t(vapply(split(d$y, d$area), plain_indicators, numeric(10), line = line))
  for (weights in list(NULL, rep(0.1, nrow(d)), rep(3.7, nrow(d)))) {
    est <- direct_indicators("y", d, "area", weights = weights, poverty_line = line, B = NULL)
    expect_equal(as_matrix(est), reference, tolerance = 1e-12, ignore_attr = TRUE,
                 info = format(weights[1]))
    expect_identical(unique(est$indicator), c("mean", "q10", "q25", "q50", "q75", "q90", "fgt0",
                                              "fgt1", "gini", "qsr"))
  }
})

test_that("weighted indicators follow their definitions on a hand-computed example", {
  # Units 1, 2, 4 with weights 1, 2, 1 sit at the midpoints 0.5, 2, 3.5 of their weight; the
  # p-quantile interpolates at 0.5 + 3p. Gini: 2 * (1*1*0.5 + 2*2*2 + 1*4*3.5) / (4 * 9) - 1,
  # the Gini of 1, 2, 2, 4. qsr: q80 = 3.2 and q20 = 1.4 leave the totals 4 and 1.
  d <- data.frame(area = 1, y = c(4, 1, 2), w = c(1, 1, 2))
  expected <- c(mean = 9 / 4, q10 = 1.2, q25 = 1.5, q50 = 2, q75 = 3, q90 = 3.6, fgt0 = 1 / 4,
                fgt1 = (0.5 / 1.5) / 4, gini = 0.25, qsr = 4)
  for (scale in c(1, 10)) {
    est <- direct_indicators("y", d, "area", weights = d$w * scale, poverty_line = 1.5, B = NULL)
    expect_equal(stats::setNames(est$direct, est$indicator), expected, tolerance = 1e-12)
  }
  # The default poverty line is 60 % of the weighted median: with weights 1, 5, 1 the values 1,
  # 2, 4 sit at 2.5, 5.5, 6.5, and the median interpolates at 4.5, two thirds of the way to 2.
  est <- direct_indicators("y", d, "area", weights = c(1, 5, 1), B = NULL)
  expect_equal(attr(est, "poverty_line"), 0.6 * 5 / 3, tolerance = 1e-14)
  # Whole-number weights act as repeated units for the Hajek ratios and the Gini.
  set.seed(3)
  d <- data.frame(area = rep(1:3, each = 9), y = rlnorm(27), w = sample(1:5, 27, TRUE))
  est <- as_matrix(direct_indicators("y", d, "area", weights = "w", poverty_line = 1, B = NULL))
  for (a in 1:3) {
    units <- d[d$area == a, ]
    repeated <- plain_indicators(rep(units$y, units$w), line = 1)
    kept <- c("mean", "fgt0", "fgt1", "gini")
    expect_equal(est[a, kept], repeated[kept], tolerance = 1e-12, info = a)
  }
})

test_that("the linearised variances of the mean and FGT indicators have their closed forms", {
  set.seed(4)
  d <- data.frame(area = rep(c("a", "b"), c(12, 30)), y = rlnorm(42), w = runif(42, 1, 9))
  line <- 0.9
  est <- direct_indicators("y", d, "area", poverty_line = line, B = NULL)
  se <- as_matrix(est, "direct_se")
  for (a in c("a", "b")) {
    y <- d$y[d$area == a]
    n <- length(y)
    p <- mean(y < line)
    expect_equal(se[a, "mean"], sqrt(var(y) / n), info = a)
    expect_equal(se[a, "fgt0"], sqrt(p * (1 - p) / (n - 1)), info = a)
    expect_equal(se[a, "fgt1"], sqrt(var(pmax(line - y, 0) / line) / n), info = a)
  }
  cv <- as_matrix(est, "direct_cv")
  expect_equal(cv, 100 * se / abs(as_matrix(est)))
  # With weights: the Hajek ratio and the variance of a ratio of totals by the delta method.
  weighted <- direct_indicators("y", d, "area", weights = "w", poverty_line = line, B = NULL)
  units <- d[d$area == "b", ]
  z <- as.double(units$y < line)
  ratio <- sum(units$w * z) / sum(units$w)
  n <- nrow(units)
  v <- n / (n - 1) * sum(units$w^2 * (z - ratio)^2) / sum(units$w)^2
  row <- weighted[weighted$area == "b" & weighted$indicator == "fgt0", ]
  expect_equal(c(row$direct, row$direct_se), c(ratio, sqrt(v)))
})

test_that("bootstrap standard errors match the spread of estimates over independent samples", {
  # 300 areas, each a sample of 80 from the same lognormal population: the standard deviation of
  # an indicator's estimates across areas is its true standard error, which the root mean
  # bootstrap variance must approach (the linearised variances too).
  set.seed(5)
  d <- data.frame(area = rep(1:300, each = 80), y = rlnorm(300 * 80, sdlog = 0.6),
                  w = runif(300 * 80, 1, 3))
  for (weights in list(NULL, "w")) {
    est <- direct_indicators("y", d, "area", weights = weights, poverty_line = 0.7, B = 50)
    true_sd <- apply(as_matrix(est), 2, sd)
    bootstrap_sd <- sqrt(colMeans(as_matrix(est, "direct_se")^2))
    ratio <- bootstrap_sd / true_sd
    expect_true(all(ratio > 0.8 & ratio < 1.25),
                info = paste(names(ratio), round(ratio, 2), collapse = " "))
  }
})

test_that("the bootstrap is reproducible and treats custom indicators as the standard ones", {
  set.seed(6)
  d <- data.frame(area = rep(c("x", "y", "z"), c(7, 15, 1)), y = rexp(23), w = runif(23, 1, 4))
  custom <- list(median = function(y, line) quantile(y, 0.5, names = FALSE),
                 gini2 = function(y, line) sum(abs(outer(y, y, "-"))) / (2 * length(y)^2 * mean(y)))
  run <- function(seed, ...) {
    withr::with_seed(seed, direct_indicators("y", d, "area", custom_indicators = custom, B = 30,
                                             ...))
  }
  est <- run(1)
  expect_identical(est, run(1))
  expect_false(identical(est$direct_se, run(2)$direct_se))
  # The same replicates give the same standard errors to a custom copy of an indicator.
  se <- as_matrix(est, "direct_se")
  expect_equal(se[, "median"], se[, "q50"])
  expect_equal(se[, "gini2"], se[, "gini"])
  expect_equal(as_matrix(est)[, "median"], as_matrix(est)[, "q50"])
  # One unit: no standard error; no bootstrap: none for the quantiles, Gini and qsr.
  expect_true(all(is.na(se["z", ])))
  expect_true(all(is.finite(se[c("x", "y"), ])))
  none <- direct_indicators("y", d, "area", B = NULL)
  expect_identical(is.na(as_matrix(none, "direct_se")["y", ]),
                   !names(se["y", 1:10]) %in% c("mean", "fgt0", "fgt1"), ignore_attr = TRUE)
  # With weights, custom indicators get the weights as given.
  total <- list(weight = function(y, line, weights) sum(weights))
  weighted <- direct_indicators("y", d, "area", weights = "w", custom_indicators = total, B = NULL)
  expect_equal(weighted$direct[weighted$indicator == "weight"], as.vector(tapply(d$w, d$area, sum)))
})

test_that("the bootstrap is the same for any ncores and any future plan", {
  set.seed(7)
  d <- data.frame(area = rep(c("x", "y", "z"), c(9, 15, 4)), y = rexp(28), w = runif(28, 1, 4))
  custom <- list(median = function(y, line, weights) quantile(y, 0.5, names = FALSE))
  # 70 replicates span three blocks of the engine's sums.
  run <- function(...) {
    withr::with_seed(3, direct_indicators("y", d, "area", weights = "w",
                                          custom_indicators = custom, B = 70, ...))
  }
  one <- run(ncores = 1)
  expect_identical(run(ncores = 2), one)
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(run(use_future = TRUE), one)
  future::plan(future::multisession, workers = 2)
  expect_identical(run(use_future = TRUE, ncores = 2), one)
})

test_that("areas keep their labels, sorted or in level order; the poverty line is that of bhf_ebp()", {
  d <- data.frame(region = factor(c("north", "south", "north", "east", "south", "north"),
                                  levels = c("south", "north", "east", "west")),
                  income = c(5, 9, 12, 3, 7, 8))
  est <- direct_indicators("income", d, "region", B = NULL)
  expect_identical(est$area[1:3], factor(c("south", "north", "east"),
                                         levels = c("south", "north", "east")))
  expect_identical(est$n[1:3], c(2L, 3L, 1L))
  expect_equal(attr(est, "poverty_line"), 0.6 * median(d$income))
  by_vector <- direct_indicators(d$income, d, as.character(d$region), poverty_line = 6, B = NULL)
  expect_identical(by_vector$area[1:3], c("east", "north", "south"))
  expect_equal(by_vector$direct[by_vector$indicator == "fgt0"], c(1, 1 / 3, 0))
  numbers <- direct_indicators(d$income, d, c(10, 2, 10, 7.5, 2, 10), B = NULL)
  expect_identical(numbers$area[1:3], c(2, 7.5, 10))
  expect_identical(numbers$n[1:3], c(2L, 1L, 3L))
})

test_that("direct_indicators() rejects bad input with classed errors", {
  d <- data.frame(area = rep(1:2, each = 3), y = c(1, 2, 3, 4, 5, 6), w = 1:6,
                  label = letters[1:6])
  two_args <- list(top = function(y, line) max(y))
  bad <- list(
    list(args = list(y = "income"), msg = 'there is no column "income"'),
    list(args = list(y = "label"), msg = "`y` must be the name of a numeric column"),
    list(args = list(y = c(1, NA, 3, 4, 5, 6)), msg = "1 units are not (first: row 2)"),
    list(args = list(area = c(1, 1, NA, 2, 2, 2)), msg = "`area` must not be missing"),
    list(args = list(B = 1), msg = "`B` must be at least 2"),
    list(args = list(B = 2.5), msg = "`B` must be a finite whole number"),
    list(args = list(weights = c(1, 1, 0, 1, 1, 1)), msg = "`weights` must be positive"),
    list(args = list(weights = "w", custom_indicators = two_args),
         msg = '"top" does not'),
    list(args = list(custom_indicators = list(bad = function(y, line) c(1, 2))),
         msg = 'The custom indicator "bad" must return one finite number; in area 1'),
    list(args = list(poverty_line = -1), msg = "`poverty_line` must be"),
    list(args = list(ncores = 0), msg = "`ncores` must be"),
    list(args = list(use_future = NA), msg = "`use_future` must be TRUE or FALSE"))
  for (case in bad) {
    args <- modifyList(list(y = "y", data = d, area = "area"), case$args)
    expect_error(do.call(direct_indicators, args), case$msg, class = "tavren_error_input",
                 fixed = TRUE, info = case$msg)
  }
})

test_that("the estimates do not depend on the unit of y, up to the largest doubles", {
  set.seed(5)
  d <- data.frame(area = rep(1:3, each = 6), y = rlnorm(18), w = runif(18, 1, 9))
  spread <- function(y, line, ...) max(y) / min(y)
  run <- function(y, weights = NULL) {
    withr::with_seed(2, direct_indicators(y, d, "area", weights = weights, B = 30,
                                          custom_indicators = list(spread = spread)))
  }
  in_unit <- c(mean = TRUE, q10 = TRUE, q25 = TRUE, q50 = TRUE, q75 = TRUE, q90 = TRUE,
               fgt0 = FALSE, fgt1 = FALSE, gini = FALSE, qsr = FALSE, spread = FALSE)
  for (weights in list(NULL, d$w)) for (k in c(2^1000, 1e300)) {
    plain <- run(d$y, weights)
    large <- run(d$y * k, weights)
    factor <- unname(ifelse(in_unit[plain$indicator], k, 1))
    expect_true(all(is.finite(large$direct_se)), info = k)
    expect_equal(large$direct / factor, plain$direct, tolerance = 1e-13, info = k)
    expect_equal(large$direct_se / factor, plain$direct_se, tolerance = 1e-13, info = k)
    expect_equal(attr(large, "poverty_line") / k, attr(plain, "poverty_line"), tolerance = 1e-14)
  }
  # The standard error of the mean is s / sqrt(n), in the unit of y.
  large <- direct_indicators(d$y * 1e300, d, "area", B = NULL)
  expect_equal(large$direct_se[large$indicator == "mean"],
               as.vector(tapply(d$y, d$area, sd)) * 1e300 / sqrt(6), tolerance = 1e-12)
})

test_that("a Gini coefficient or quintile share ratio undefined for the sample is NA, with a warning", {
  # Area 1 has a value below 0: neither is defined. Area 2 has only 0 up to its 20 % quantile:
  # the ratio is not, the Gini is (that of 0, 0, 3, 5, 8). Area 3 has both.
  d <- data.frame(area = rep(1:3, each = 5),
                  y = c(-1, 2, 3, 4, 5, 0, 0, 3, 5, 8, 1, 2, 4, 6, 9))
  gini <- function(y) sum(abs(outer(y, y, "-"))) / (2 * length(y)^2 * mean(y))
  expect_warning(est <- direct_indicators("y", d, "area", poverty_line = 2, B = NULL),
                 class = "tavren_warning_undefined_indicator")
  m <- as_matrix(est)
  expect_identical(is.na(m[, "gini"]), c(`1` = TRUE, `2` = FALSE, `3` = FALSE))
  expect_identical(is.na(m[, "qsr"]), c(`1` = TRUE, `2` = TRUE, `3` = FALSE))
  expect_false(any(is.nan(m) | is.infinite(m)))
  expect_equal(unname(m[2:3, "gini"]), c(gini(c(0, 0, 3, 5, 8)), gini(c(1, 2, 4, 6, 9))),
               tolerance = 1e-12)
  message <- tryCatch(direct_indicators("y", d, "area", poverty_line = 2, B = NULL),
                      warning = conditionMessage)
  expect_match(message, paste("The Gini coefficient is undefined in 1 area (sample values below",
                              "0, or none above 0): their direct estimates and standard errors are NA."),
               fixed = TRUE)
  expect_match(message, "The quintile share ratio is undefined in 2 areas", fixed = TRUE)
  # The same warning class from bhf_ebp() for its direct estimates, in one warning with the EBPs'.
  pop <- simulate_population()
  s <- pop$sample
  s$income[1] <- -1
  warnings <- list()
  withCallingHandlers(bhf_ebp(income ~ x, s, "area", pop$census, transformation = "none", L = 2),
                      warning = function(w) {
                        warnings[[length(warnings) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1]], "tavren_warning_undefined_indicator")
  expect_match(conditionMessage(warnings[[1]]),
               "undefined in 1 area (sample values below 0, or none above 0): their direct estimates",
               fixed = TRUE)
})
