# Direct estimates of the area means and their variances.

# An unbalanced sample: areas of 1 to 7 units, one area without units, one fully sampled.
direct_fixture <- function() {
  withr::with_seed(11, {
    sizes <- c(1, 4, 7, 0, 5, 3)
    area <- rep(seq_along(sizes), sizes)
    list(y = rnorm(length(area), 50, 10), area = area, m = length(sizes), sizes = sizes,
         N = c(10, 40, Inf, 30, 5, 90), w = runif(length(area), 1, 20))
  })
}

test_that("without weights: the sample mean with variance s^2/n (1 - n/N)", {
  d <- direct_fixture()
  est <- tavren:::direct_estimates(d$y, d$area, d$m, d$N)
  for (a in c(2, 3, 5, 6)) {
    y <- d$y[d$area == a]
    n <- length(y)
    fpc <- if (is.finite(d$N[a])) 1 - n / d$N[a] else 1
    expect_equal(est$direct[a], mean(y), info = a)
    expect_equal(est$direct_se[a], sqrt(stats::var(y) / n * fpc), info = a)
    expect_equal(est$direct_cv[a], 100 * est$direct_se[a] / abs(mean(y)), info = a)
  }
  expect_identical(est$direct_se[5], 0)     # fully sampled: no sampling error
  expect_identical(est$direct[4], NA_real_)
  expect_identical(est$direct_se[c(1, 4)], c(NA_real_, NA_real_))
  expect_identical(est$direct_note[c(1, 4)], c("one sample unit: no variance estimate",
                                               "no sample units"))
  expect_true(all(is.na(est$direct_note[c(2, 3, 5, 6)])))
})

test_that("with weights: the Hajek mean with the delta-method variance of a ratio of totals", {
  d <- direct_fixture()
  est <- tavren:::direct_estimates(d$y, d$area, d$m, d$N, d$w)
  for (a in c(2, 3, 6)) {
    y <- d$y[d$area == a]
    w <- d$w[d$area == a]
    n <- length(y)
    # The Hajek mean is the ratio of the estimated totals of y and of 1: its variance is
    # g' S g, S the with-replacement covariance of the totals, g the gradient of the ratio.
    totals <- cbind(w * y, w)
    S <- n / (n - 1) * crossprod(sweep(totals, 2, colMeans(totals)))
    ratio <- sum(w * y) / sum(w)
    g <- c(1 / sum(w), -ratio / sum(w))
    fpc <- if (is.finite(d$N[a])) 1 - n / d$N[a] else 1
    expect_equal(est$direct[a], ratio, info = a)
    expect_equal(est$direct_se[a], sqrt(fpc * drop(t(g) %*% S %*% g)), info = a)
  }
  # Equal weights give the unweighted estimates.
  expect_equal(tavren:::direct_estimates(d$y, d$area, d$m, d$N, rep(7, length(d$y))),
               tavren:::direct_estimates(d$y, d$area, d$m, d$N))
})

test_that("bhf_fit() takes weights by column or vector, after na.action, into the area table", {
  d <- corn_fit_args()
  data <- transform(d$data, w = 1 + seq_len(nrow(d$data)) %% 4)
  data$corn_hectares[5] <- NA
  by_name <- bhf_fit(d$formula, data, "county", d$pop_means, d$pop_sizes, weights = "w")
  by_vector <- bhf_fit(d$formula, data, "county", d$pop_means, d$pop_sizes, weights = data$w)
  expect_identical(as.data.frame(by_name), as.data.frame(by_vector))
  kept <- !is.na(data$corn_hectares)
  expected <- tavren:::direct_estimates(data$corn_hectares[kept], data$county[kept], 12L,
                                        as.double(d$pop_sizes), data$w[kept])
  expect_equal(by_name$areas[names(expected)], expected)
})

test_that("bad weights give classed errors", {
  d <- corn_fit_args()
  n <- nrow(d$data)
  cases <- list(list(weights = replace(rep(1, n), 3, 0), msg = "1 units have a weight"),
                list(weights = replace(rep(1, n), 2:3, -1), msg = "2 units have a weight"),
                list(weights = replace(rep(1, n), 4, NA), msg = "(first: row 4)"),
                list(weights = rep(1, n - 1), msg = "one number per row of `data` (37)"),
                list(weights = "wt", msg = 'there is no column "wt"'))
  for (case in cases) {
    expect_error(do.call(bhf_fit, c(d, weights = list(case$weights))), case$msg,
                 class = "tavren_error_input", fixed = TRUE, info = case$msg)
  }
})
