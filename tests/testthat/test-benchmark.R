# Benchmarking of Fay-Herriot EBLUPs, unit-level EBLUPs and EBPs to known national or regional
# values: one meaning of `target` and `shares` for every result type.

benchmark_fixture <- function() {
  d <- fh_areas(m = 24, missing = 5)
  d$y <- d$y + 10
  d$region <- rep(c("north", "south", "west"), 8)
  d$urban <- rep(c(TRUE, FALSE), each = 12)
  d$share <- withr::with_seed(4, runif(24))
  list(d = d, fit = fh_mse(fh_fit(y ~ x, d, vardir = "psi", area = "area")))
}

corn_means <- function() {
  data.frame(county = cornsoy_counties$county, corn_pixels = cornsoy_counties$mean_corn_pixels,
             soybean_pixels = cornsoy_counties$mean_soybean_pixels)
}
corn_sizes <- function() {
  setNames(cornsoy_counties$population_segments, cornsoy_counties$county)
}

# The ratio and difference benchmarks in closed form (Rao and Molina 2015, Section 6.3): with the
# shares normalised within each group g, w_i = s_i / sum_{j in g} s_j, and the weighted mean
# m_g = sum_{j in g} w_j theta_j, an area of positive share becomes theta_i t_g / m_g (ratio) or
# theta_i + t_g - m_g (difference); an area of share 0 keeps theta_i. Areas known exactly
# (`fixed`) keep theta_i too, and the others take their part: with F_g = sum of w_j theta_j and
# W_g = sum of w_j over the fixed areas of g, theta_i (t_g - F_g) / (m_g - F_g) (ratio) or
# theta_i + (t_g - m_g) / (1 - W_g) (difference).
closed_form_benchmark <- function(theta, s, groups, target, type, fixed = FALSE) {
  groups <- as.character(groups)
  w <- s / ave(s, groups, FUN = sum)
  m_g <- ave(w * theta, groups, FUN = sum)
  F_g <- ave(w * theta * fixed, groups, FUN = sum)
  W_g <- ave(w * fixed, groups, FUN = sum)
  t_g <- unname(target[groups])
  unname(ifelse(s > 0 & !fixed, if (type == "difference") {
    theta + (t_g - m_g) / (1 - W_g)
  } else {
    theta * (t_g - F_g) / (m_g - F_g)
  }, theta))
}

# Results with areas known exactly: a Fay-Herriot fit with sampling variances of 0, a unit-level
# fit with a county sampled in full (its only segment, N = n = 1, at its own pixel means), and an
# EBP of a census linked to a sample that holds every unit of area a01.
exact_fixture <- function() {
  f <- benchmark_fixture()
  d <- f$d
  d$psi[c(3, 10, 14)] <- 0
  # fh_fit() warns of the areas it takes as known exactly (tested in test-fh.R).
  fh <- suppressWarnings(fh_fit(y ~ x, d, vardir = "psi", area = "area"),
                         classes = "tavren_warning_exact")
  means <- corn_means()
  sizes <- corn_sizes()
  first <- cornsoy[cornsoy$county == means$county[1], ]
  pixels <- c("corn_pixels", "soybean_pixels")
  means[1, pixels] <- colMeans(first[pixels])
  sizes[1] <- nrow(first)
  fit <- suppressWarnings(bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, cornsoy, "county",
                                  pop_means = means, pop_sizes = sizes))
  pop <- simulate_population()
  whole <- pop$census[pop$census$area == "a01", ]
  whole$income <- pop$income[whole$id]
  sample <- rbind(pop$sample[pop$sample$area != "a01", ], whole)
  ebp <- withr::with_seed(1, bhf_ebp(income ~ x, sample, "area", pop$census,
                                     transformation = "log", L = 2, link = "id"))
  list(d = d, fh = fh, fit = fit, sizes = sizes, ebp = ebp, pop = pop, sample = sample)
}

test_that("each benchmark gives its closed form and leaves areas of share 0 as they are", {
  f <- benchmark_fixture()
  d <- f$d
  s <- d$share
  s[c(2, 9, 17)] <- 0
  theta <- f$fit$areas$eblup
  regional <- c(west = 10.5, north = 11, south = 12)
  cases <- list(
    list(type = "ratio", by = NULL, target = 11, groups = rep("1", 24), means = c(`1` = 11)),
    list(type = "difference", by = NULL, target = 11, groups = rep("1", 24), means = c(`1` = 11)),
    list(type = "ratio", by = d$region, target = regional, groups = d$region, means = regional),
    list(type = "difference", by = d$region, target = regional, groups = d$region,
         means = regional),
    # Raking to one classification is the ratio benchmark.
    list(type = "raking", by = d$region, target = list(regional), groups = d$region,
         means = regional))
  for (case in cases) {
    b <- fh_benchmark(f$fit, case$target, s, case$type, case$by)
    expected <- closed_form_benchmark(theta, s, case$groups, case$means,
                                      if (case$type == "difference") "difference" else "ratio")
    expect_equal(b$areas$eblup, expected, tolerance = 1e-12, info = case$type)
    expect_identical(b$areas$eblup[s == 0], theta[s == 0], info = case$type)
    means <- tapply(s * b$areas$eblup, case$groups, sum) / tapply(s, case$groups, sum)
    expect_equal(as.vector(means), unname(case$means[names(means)]), tolerance = 1e-12,
                 info = case$type)
    expect_identical(benchmark(f$fit, case$target, s, case$type, case$by), b)
    expect_identical(b$areas$mse, f$fit$areas$mse)
    expect_equal(b$areas$cv, 100 * sqrt(b$areas$mse) / abs(b$areas$eblup))
    expect_identical(b$areas$eblup_unbenchmarked, theta)
  }
  expect_output(print(b), "MSEs are those of the unbenchmarked EBLUPs")
})

test_that("ratio and difference hold areas known exactly fixed and move the others by the closed form", {
  e <- exact_fixture()
  d <- e$d
  s <- d$share
  s[c(2, 9)] <- 0
  expect_identical(e$fh$model$exact, seq_len(24) %in% c(3, 10, 14))
  regional <- c(west = 10.5, north = 11, south = 12)
  region <- rep(c("east", "west"), 6)
  # The unit-level results take their population sizes as shares by default.
  cases <- list(
    list(x = e$fh, shares = s, weights = s, by = NULL, target = 11, groups = rep("1", 24),
         means = c(`1` = 11), fixed = seq_len(24) %in% c(3, 10, 14)),
    list(x = e$fh, shares = s, weights = s, by = d$region, target = regional, groups = d$region,
         means = regional, fixed = seq_len(24) %in% c(3, 10, 14)),
    list(x = e$fit, shares = NULL, weights = unname(e$sizes[as.character(e$fit$areas$area)]),
         by = region, target = c(east = 110, west = 130), groups = region,
         means = c(east = 110, west = 130), fixed = seq_len(12) == 1L),
    list(x = e$ebp, shares = NULL, weights = e$ebp$estimates$N, by = region,
         target = list(mean = c(east = 14, west = 9)), groups = region,
         means = c(east = 14, west = 9), fixed = seq_len(12) == 1L))
  estimates <- function(r) if (inherits(r, "tavren_ebp")) r$estimates$mean else r$areas$eblup
  for (case in cases) {
    x <- case$x
    fh <- inherits(x, "tavren_fh")
    theta <- estimates(x)
    shares <- case$weights
    for (type in c("ratio", "difference")) {
      info <- paste(class(x)[1L], type, length(case$means))
      b <- estimates(benchmark(x, case$target, case$shares, type, case$by))
      expect_identical(b[case$fixed], theta[case$fixed], info = info)
      expect_equal(b, closed_form_benchmark(theta, shares, case$groups, case$means, type,
                                            case$fixed), tolerance = 1e-12, info = info)
      means <- tapply(shares * b, case$groups, sum) / tapply(shares, case$groups, sum)
      expect_equal(as.vector(means), unname(case$means[names(means)]), tolerance = 1e-12,
                   info = info)
      if (fh) {
        expect_identical(fh_benchmark(x, case$target, case$shares, type, case$by)$areas$eblup, b,
                         info = info)
      }
    }
  }
})

test_that("raking with areas known exactly meets every margin and leaves them as they are", {
  e <- exact_fixture()
  d <- e$d
  s <- d$share
  s[c(2, 9)] <- 0
  fixed <- e$fh$model$exact
  theta <- e$fh$areas$eblup
  # Margins of one set of values that keeps the fixed areas' own, so that all can hold.
  truth <- ifelse(fixed, theta, theta * withr::with_seed(9, runif(24, 0.8, 1.2)))
  weighted_means <- function(x, groups) tapply(s * x, groups, sum) / tapply(s, groups, sum)
  urban <- as.character(d$urban)
  targets <- list(region = weighted_means(truth, d$region), urban = weighted_means(truth, urban))
  b <- fh_benchmark(e$fh, targets, s, "raking", by = d[c("region", "urban")])$areas$eblup
  expect_equal(weighted_means(b, d$region), targets$region, tolerance = 1e-11)
  expect_equal(weighted_means(b, urban), targets$urban, tolerance = 1e-11)
  expect_identical(b[fixed | s == 0], theta[fixed | s == 0])
  # Iterative proportional fitting of the other areas: one factor per region times one per
  # urban class (Deming and Stephan 1940).
  free <- s > 0 & !fixed
  factors <- log(b / theta)[free]
  additive <- stats::lm(factors ~ d$region[free] + urban[free])
  expect_lt(max(abs(stats::residuals(additive))), 1e-10)
})

test_that("a group of areas all known exactly is left as it is, or refused if its target contradicts them", {
  e <- exact_fixture()
  d <- e$d
  s <- d$share
  theta <- e$fh$areas$eblup
  # Area a03, known exactly, is a group of its own; a10 and a14 (known exactly too) are alone
  # in theirs among areas of positive share.
  by <- replace(d$region, 3, "exact")
  s_alone <- replace(s, d$region == "north" & !seq_len(24) %in% 10, 0)
  implied <- sum(s_alone[d$region == "north"] * theta[d$region == "north"]) /
    sum(s_alone[d$region == "north"])
  target <- c(west = 10.5, north = 11, south = 12, exact = theta[3])
  for (type in c("ratio", "difference", "raking")) {
    t <- if (type == "raking") list(target) else target
    b <- fh_benchmark(e$fh, t, s, type, by)$areas$eblup
    expect_identical(b[3], theta[3], info = type)
    expect_error(fh_benchmark(e$fh, if (type == "raking") list(replace(target, 4, 9)) else
                                replace(target, 4, 9), s, type, by),
                 paste('`target` contradicts the areas known exactly (of sampling variance 0, or',
                       'sampled in full), which a benchmark leaves as they are: group "exact" of',
                       '`by` has no other areas of positive share; in "exact" their share-weighted',
                       sprintf('mean is %s, not 9.', format(signif(theta[3], 10)))),
                 fixed = TRUE, class = "tavren_error_input", info = type)
  }
  expect_identical(fh_benchmark(e$fh, replace(target, 2, implied), s_alone, "ratio",
                                d$region)$areas$eblup[10], theta[10])
  expect_error(fh_benchmark(e$fh, target[1:3], s_alone, "difference", d$region),
               '"north" of `by` has no other areas of positive share',
               fixed = TRUE, class = "tavren_error_input")
  only_fixed <- ifelse(e$fh$model$exact, s, 0)
  expect_error(fh_benchmark(e$fh, 20, only_fixed),
               "they are all the areas of positive share, and their share-weighted mean is",
               fixed = TRUE, class = "tavren_error_input")
})

test_that("areas known exactly keep a bootstrap MSE of 0 when benchmarked", {
  e <- exact_fixture()
  fixed <- e$fh$model$exact
  for (type in c("ratio", "difference")) {
    b <- withr::with_seed(1, fh_benchmark(e$fh, 11, e$d$share, type, mse = "bootstrap", B = 30))
    expect_identical(b$areas$mse[fixed], c(0, 0, 0), info = type)
    expect_true(all(b$areas$mse[!fixed] > 0), info = type)
  }
  expect_identical(b$benchmark$fixed, c("a03", "a10", "a14"))
  expect_output(print(b), paste('EBLUPs benchmarked (difference, areas "a03", "a10", "a14" known',
                                'exactly, held fixed); the bootstrap MSEs'), fixed = TRUE)
  # An EBP of a census linked to a sample with every unit of area a01, benchmarked in every
  # bootstrap replicate: a01's EBP is its true value in each, and stays so.
  ebp <- withr::with_seed(3, bhf_ebp(income ~ x, e$sample, "area", e$pop$census,
                                     transformation = "log", L = 2, B = 4, link = "id",
                                     benchmark = list(target = list(mean = 14))))
  expect_lt(ebp$mse$mean[1], 1e-20)
  expect_true(all(ebp$mse$mean[-1] > 1e-3))
  expect_identical(ebp$estimates$mean[1], ebp$estimates_unbenchmarked$mean[1])
})

test_that("a `by` named by area label is matched to the areas in any order", {
  e <- exact_fixture()
  d <- e$d
  fit <- e$fit
  ebp <- e$ebp
  order_24 <- withr::with_seed(7, sample(24))
  region <- rep(c("east", "west"), 6)
  cases <- list(
    list(x = e$fh, labels = d$area, by = d$region, shares = d$share,
         target = c(west = 10.5, north = 11, south = 12), perm = order_24),
    list(x = fit, labels = fit$areas$area, by = region, shares = NULL,
         target = c(east = 110, west = 130), perm = rev(seq_len(12))),
    list(x = ebp, labels = ebp$estimates$area, by = region, shares = NULL,
         target = list(mean = c(east = 14, west = 9)), perm = rev(seq_len(12))))
  for (case in cases) {
    named <- stats::setNames(case$by, case$labels)[case$perm]
    for (type in c("ratio", "difference")) {
      expect_identical(benchmark(case$x, case$target, case$shares, type, named),
                       benchmark(case$x, case$target, case$shares, type, case$by),
                       info = paste(class(case$x)[1L], type))
    }
  }
  # Raking margins of one set of values, the fixed areas' own among them.
  urban <- as.character(d$urban)
  truth <- ifelse(e$fh$model$exact, e$fh$areas$eblup, e$fh$areas$eblup + 1)
  weighted_means <- function(groups) {
    tapply(d$share * truth, groups, sum) / tapply(d$share, groups, sum)
  }
  targets <- list(region = weighted_means(d$region), urban = weighted_means(urban))
  expect_identical(
    fh_benchmark(e$fh, targets, d$share, "raking",
                 list(stats::setNames(d$region, d$area)[order_24], urban)),
    fh_benchmark(e$fh, targets, d$share, "raking", list(d$region, urban)))
  named <- stats::setNames(d$region, d$area)
  bad <- list(
    list(by = named[-c(4, 6)],
         msg = '`by` must have a group for every area; "a04", "a06" have none.'),
    list(by = c(named, b99 = "west"),
         msg = paste('`by` must be named by the labels of the areas (or unnamed, in their order);',
                     '"b99" is not an area.')),
    list(by = c(named, a02 = "west"), msg = '`by` must list each area once, but repeats "a02".'))
  for (case in bad) {
    expect_error(fh_benchmark(e$fh, targets$region, d$share, by = case$by), case$msg,
                 fixed = TRUE, class = "tavren_error_input", info = case$msg)
  }
})

test_that("raking meets the weighted means of two cross-classifications by one factor per class", {
  f <- benchmark_fixture()
  d <- f$d
  s <- d$share
  s[c(2, 9)] <- 0
  # Targets from one set of positive values, so that both margins can hold at once.
  truth <- f$fit$areas$eblup * withr::with_seed(9, runif(24, 0.8, 1.2))
  weighted_means <- function(x, groups) tapply(s * x, groups, sum) / tapply(s, groups, sum)
  urban <- as.character(d$urban)
  targets <- list(region = weighted_means(truth, d$region), urban = weighted_means(truth, urban))
  b <- fh_benchmark(f$fit, targets, s, "raking", by = d[c("region", "urban")])
  expect_equal(weighted_means(b$areas$eblup, d$region), targets$region, tolerance = 1e-11)
  expect_equal(weighted_means(b$areas$eblup, urban), targets$urban, tolerance = 1e-11)
  expect_identical(b$areas$eblup[s == 0], f$fit$areas$eblup[s == 0])
  # Iterative proportional fitting scales every area by a factor of its region times one of its
  # urban class (Deming and Stephan 1940): log(theta_b / theta) is additive in the two.
  taking_part <- s > 0
  factors <- log(b$areas$eblup / f$fit$areas$eblup)[taking_part]
  additive <- stats::lm(factors ~ d$region[taking_part] + urban[taking_part])
  expect_lt(max(abs(stats::residuals(additive))), 1e-10)
})

test_that("the same arguments benchmark a unit-level fit and a Fay-Herriot fit alike", {
  fit <- suppressWarnings(bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, cornsoy, "county",
                                  pop_means = corn_means(), pop_sizes = corn_sizes()))
  # A Fay-Herriot fit of the same counties, carrying the unit-level EBLUPs as its own, so that
  # both result types hold the same estimates.
  counties <- data.frame(county = fit$areas$area, y = fit$areas$eblup + c(-1, 1), psi = 4)
  fh <- fh_fit(y ~ 1, counties, vardir = "psi", area = "county")
  fh$areas$eblup <- fit$areas$eblup
  N <- unname(corn_sizes()[as.character(fit$areas$area)])
  region <- rep(c("east", "west"), length.out = nrow(fit$areas))
  regional <- c(east = 110, west = 130)
  national <- c(`1` = 120)
  cases <- list(
    list(target = 120, type = "ratio", by = NULL, means = national),
    list(target = regional, type = "difference", by = region, means = regional),
    list(target = list(regional), type = "raking", by = region, means = regional))
  for (case in cases) {
    # The unit-level fit takes its population sizes by default; the area-level fit is given
    # them, named by county in another order.
    unit <- benchmark(fit, case$target, type = case$type, by = case$by)
    area <- fh_benchmark(fh, case$target, rev(corn_sizes()), case$type, case$by)
    groups <- if (is.null(case$by)) rep("1", length(N)) else case$by
    expected <- closed_form_benchmark(fit$areas$eblup, N, groups, case$means,
                                      if (case$type == "difference") "difference" else "ratio")
    expect_equal(unit$areas$eblup, expected, tolerance = 1e-12, info = case$type)
    expect_equal(area$areas$eblup, unit$areas$eblup, tolerance = 1e-14, info = case$type)
    expect_equal(benchmark(fh, case$target, N, case$type, case$by)$areas$eblup,
                 unit$areas$eblup, tolerance = 1e-14, info = case$type)
  }
})

test_that("named shares are matched to the areas by label, in any order", {
  f <- benchmark_fixture()
  fit <- suppressWarnings(bhf_fit(corn_hectares ~ corn_pixels, cornsoy, "county",
                                  pop_means = corn_means()))
  pop <- simulate_population()
  ebp <- bhf_ebp(income ~ x, pop$sample, "area", pop$census, transformation = "log", L = 2)
  s <- withr::with_seed(6, runif(24))
  cases <- list(
    list(x = f$fit, labels = f$fit$areas$area, shares = s, target = 11),
    list(x = fit, labels = fit$areas$area, shares = s[1:12], target = 120),
    list(x = ebp, labels = ebp$estimates$area, shares = s[1:12], target = list(mean = 9)))
  for (case in cases) {
    named <- rev(stats::setNames(case$shares, case$labels))
    for (type in c("ratio", "difference")) {
      expect_identical(benchmark(case$x, case$target, named, type),
                       benchmark(case$x, case$target, case$shares, type),
                       info = class(case$x)[1L])
    }
  }
  # bhf_ebp(benchmark = ) matches them too.
  run <- function(shares) {
    withr::with_seed(2, bhf_ebp(income ~ x, pop$sample, "area", pop$census,
                                transformation = "log", L = 2,
                                benchmark = list(target = list(mean = 9), shares = shares)))
  }
  expect_identical(run(rev(stats::setNames(s[1:12], ebp$estimates$area)))$estimates,
                   run(s[1:12])$estimates)
  named <- stats::setNames(s, f$fit$areas$area)
  cases <- list(
    list(x = f$fit, shares = c(named, a31 = 1, b = 2),
         msg = paste('`shares` must be named by the labels of the areas (or unnamed, in their',
                     'order); "a31", "b" are not areas.')),
    list(x = f$fit, shares = named[-c(3, 5)],
         msg = paste('`shares` must have a share for every area (0 to leave one out); "a03",',
                     '"a05" have none.')),
    list(x = f$fit, shares = c(named, a01 = 1),
         msg = '`shares` must list each area once, but repeats "a01".'),
    list(x = fit, shares = stats::setNames(s[1:12], c("x", 2:12)),
         msg = '`shares` must label areas as the sample does, by numbers or by text; "x" is not'))
  for (case in cases) {
    expect_error(benchmark(case$x, 11, case$shares), case$msg, fixed = TRUE,
                 class = "tavren_error_input", info = case$msg)
  }
  expect_error(fh_benchmark(f$fit, 11, named[-1]), '"a01" has none', fixed = TRUE,
               class = "tavren_error_input")
})

test_that("fh_benchmark() rejects malformed input with classed errors", {
  f <- benchmark_fixture()
  s <- f$d$share
  cases <- list(
    list(args = list(shares = s[-1]), msg = "`shares` must be 24 finite, non-negative numbers"),
    list(args = list(shares = -s), msg = "`shares` must be 24 finite"),
    list(args = list(target = c(1, 2)), msg = "`target` must be one finite number without `by`"),
    list(args = list(target = c(north = 1, south = 2), by = f$d$region),
         msg = '`target` must be named by the groups of `by`; "west" has no target'),
    list(args = list(target = list(1, 2), by = f$d[c("region", "urban")]),
         msg = 'several classifications need `type = "raking"`'),
    list(args = list(fit = 1), msg = "`fit` must be a fit from fh_fit()"),
    list(args = list(mse = "jackknife"),
         msg = '`mse` must be one of "unbenchmarked" or "bootstrap"'),
    list(args = list(mse = "bootstrap", B = 0), msg = "`B`"))
  for (case in cases) {
    args <- list(fit = f$fit, target = 10, shares = s)
    args[names(case$args)] <- case$args
    expect_error(do.call(fh_benchmark, args), case$msg, fixed = TRUE,
                 class = "tavren_error_input", info = case$msg)
  }
  expect_error(fh_benchmark(f$fit, target = 9.5),
               "`shares` must be given for an area-level fit, which knows no population sizes",
               fixed = TRUE, class = "tavren_error_input")
})

# benchmark() of unit-level results: share-weighted means, shares normalised within groups.

test_that("benchmark() meets share-weighted means of unit-level fits, by default with the population sizes", {
  fit <- suppressWarnings(bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, cornsoy, "county",
                                  pop_means = corn_means(), pop_sizes = corn_sizes()))
  N <- corn_sizes()[as.character(fit$areas$area)]
  region <- rep(c("east", "west"), length.out = nrow(fit$areas))
  cases <- list(
    list(args = list(target = 120), groups = rep("all", length(N)), shares = N),
    list(args = list(target = c(east = 110, west = 130), by = region, type = "difference"),
         groups = region, shares = N),
    list(args = list(target = 125, shares = N / 7), groups = rep("all", length(N)), shares = N))
  for (case in cases) {
    b <- do.call(benchmark, c(list(fit), case$args))
    means <- tapply(case$shares * b$areas$eblup, case$groups, sum) /
      tapply(case$shares, case$groups, sum)
    expected <- if (length(case$args$target) == 1L) case$args$target else case$args$target[names(means)]
    expect_equal(as.vector(means), unname(expected), tolerance = 1e-12)
    expect_identical(b$areas$eblup_unbenchmarked, fit$areas$eblup)
  }
  mse <- benchmark(bhf_mse(fit, method = "analytic"), 120)
  expect_identical(mse$areas$mse, bhf_mse(fit, method = "analytic")$areas$mse)
  expect_equal(mse$areas$cv, 100 * sqrt(mse$areas$mse) / mse$areas$eblup)
  expect_output(print(mse), "MSEs are those of the unbenchmarked EBLUPs")
})

test_that("benchmark() of an EBP meets the targets of each indicator and leaves the others", {
  pop <- simulate_population()
  ebp <- bhf_ebp(income ~ x, pop$sample, "area", pop$census, transformation = "log", L = 10)
  b <- benchmark(ebp, target = c(mean = 15, fgt0 = 0.3))
  N <- ebp$estimates$N
  expect_equal(c(weighted.mean(b$estimates$mean, N), weighted.mean(b$estimates$fgt0, N)),
               c(15, 0.3), tolerance = 1e-12)
  expect_equal(b$estimates$fgt0 / ebp$estimates$fgt0, rep(0.3 / weighted.mean(ebp$estimates$fgt0, N), 12))
  expect_identical(b$estimates[c("q50", "gini")], ebp$estimates[c("q50", "gini")])
  expect_identical(b$estimates_unbenchmarked, ebp$estimates)
  expect_output(print(b), "EBPs benchmarked \\(ratio\\)\\.")
})

test_that("benchmark() rejects malformed input with classed errors", {
  pop <- simulate_population()
  ebp <- bhf_ebp(income ~ x, pop$sample, "area", pop$census, transformation = "log", L = 2)
  fit <- bhf_fit(corn_hectares ~ corn_pixels, cornsoy, "county", pop_means = corn_means())
  fh <- benchmark_fixture()$fit
  cases <- list(
    list(x = ebp, args = list(target = c(gini = 0.3)), msg = '"gini" is not, whose national value'),
    list(x = ebp, args = list(target = c(income = 3)), msg = '"income" is not one'),
    list(x = ebp, args = list(target = 3), msg = "`target` must be a named list"),
    list(x = ebp, args = list(target = c(mean = 3), shares = rep(1, 3)),
         msg = "`shares` must be 12 finite"),
    list(x = ebp, args = list(target = c(mean = NA_real_)), msg = "`target` must be one finite number"),
    list(x = benchmark(ebp, c(mean = 3)), args = list(target = c(mean = 3)),
         msg = "`x` is already benchmarked"),
    list(x = fit, args = list(target = 3), msg = "`shares` must be given where the population sizes are unknown (12 of 12 areas)"),
    list(x = fh, args = list(target = 3), msg = "`shares` must be given for an area-level fit"),
    list(x = fit, args = list(target = 3, shares = rep(1, 12), type = "rank"), msg = "`type` must be one of"),
    list(x = lm(1 ~ 1), args = list(target = 3), msg = "`x` must be a result of bhf_fit()"))
  for (case in cases) {
    expect_error(do.call(benchmark, c(list(case$x), case$args)), case$msg, fixed = TRUE,
                 class = "tavren_error_input", info = case$msg)
  }
})

test_that("bhf_ebp(benchmark = ) benchmarks every bootstrap replicate to its own population", {
  pop <- simulate_population(m = 8, N = 40, n = 6, sampled = 7)
  run <- function(benchmark) {
    withr::with_seed(11, bhf_ebp(income ~ x, pop$sample, "area", pop$census,
                                 transformation = "log", L = 5, B = 6, benchmark = benchmark))
  }
  plain <- run(NULL)
  areas <- as.character(plain$estimates$area)
  # Each area its own group: every replicate's EBP is moved onto its own true value.
  own <- run(list(target = list(mean = setNames(plain$estimates$mean, areas)), by = areas))
  expect_equal(own$mse$mean, rep(0, 8), tolerance = 1e-20)
  national <- run(list(target = list(mean = 14, fgt1 = 0.1), type = "difference"))
  expect_equal(national$estimates[c("mean", "fgt1")],
               benchmark(plain, list(mean = 14, fgt1 = 0.1), type = "difference")$estimates[c("mean", "fgt1")])
  unchanged <- setdiff(names(plain$mse), c("mean", "fgt1"))
  expect_identical(national$mse[unchanged], plain$mse[unchanged])
  expect_true(all(national$mse$mean > 0) && any(national$mse$mean != plain$mse$mean))
  expect_output(print(national), "the bootstrap MSEs are those of the benchmarked EBPs")
  expect_error(run(list(shares = 1)), "`benchmark` must be NULL or a list with `target`",
               class = "tavren_error_input")
})

test_that("the benchmarked bootstrap MSE matches the dense MSE of benchmarked BLUPs", {
  # Difference benchmarks to 12 regions of 5 areas, each replicate to its own true regional
  # totals. With sigma2_v known, the errors of the BLUPs (beta by GLS) are L(v + e) - v,
  # L = (I - Gamma) X (X'V^-1X)^-1 X'V^-1 + Gamma, and the benchmark maps them by
  # D = I - (the share-weighted mean of the region). The ratio of the benchmarked to the
  # unbenchmarked bootstrap MSE (same draws) must match diag(D Cov D') / diag(Cov); a replicate
  # benchmarked to the fixed target, or not at all, would miss by far more than the 3% allowed.
  m <- 60
  d <- withr::with_seed(3, data.frame(x = rnorm(m), psi = runif(m, 0.3, 2)))
  d$y <- withr::with_seed(4, 1 + 2 * d$x + rnorm(m) + rnorm(m, sd = sqrt(d$psi)))
  s <- withr::with_seed(5, runif(m))
  region <- rep(1:12, each = 5)
  fit <- fh_fit(y ~ x, d, vardir = "psi")
  b <- withr::with_seed(1, fh_benchmark(fit, stats::setNames(rep(3, 12), 1:12), s,
                                        "difference", by = region, mse = "bootstrap",
                                        B = 400))
  u <- withr::with_seed(1, fh_mse(fit, "bootstrap", B = 400))
  A <- fit$sigma2_v
  X <- cbind(1, d$x)
  V <- A + d$psi
  L <- (diag(m) - diag(A / V)) %*% X %*% solve(crossprod(X / sqrt(V)), t(X / V)) + diag(A / V)
  Cov <- A * tcrossprod(L - diag(m)) + L %*% diag(d$psi) %*% t(L)
  D <- diag(m) - outer(region, region, "==") * outer(rep(1, m), s) /
    as.vector(rowsum(s, region))[region]
  dense_ratio <- diag(D %*% Cov %*% t(D)) / diag(Cov)
  expect_lt(mean(dense_ratio), 0.9)
  expect_equal(mean(b$areas$mse / u$areas$mse / dense_ratio), 1, tolerance = 0.03)
  expect_equal(b$areas$cv, 100 * sqrt(b$areas$mse) / abs(b$areas$eblup))
  expect_identical(b$bootstrap, list(B = 400L, used = 400L))
  expect_output(print(b), "bootstrap MSEs are those of the benchmarked EBLUPs")
})

test_that("areas of share 0 keep the bootstrap MSE of their unbenchmarked estimates", {
  # Same draws with and without the benchmark: the replicates of an area of share 0 are left
  # as they are, so its bootstrap MSE is that of the unbenchmarked estimate; the other areas'
  # MSEs change.
  f <- benchmark_fixture()
  s <- f$d$share
  s[c(2, 9, 17)] <- 0
  for (type in c("ratio", "difference")) {
    b <- withr::with_seed(1, fh_benchmark(f$fit, 11, s, type, mse = "bootstrap", B = 30))
    u <- withr::with_seed(1, fh_mse(f$fit, "bootstrap", B = 30))
    expect_equal(b$areas$mse[s == 0], u$areas$mse[s == 0], tolerance = 1e-13, info = type)
    expect_true(all(abs(b$areas$mse / u$areas$mse - 1)[s > 0] > 1e-6), info = type)
  }
  pop <- simulate_population(m = 8, N = 40, n = 6, sampled = 7)
  run <- function(benchmark) {
    withr::with_seed(11, bhf_ebp(income ~ x, pop$sample, "area", pop$census,
                                 transformation = "log", L = 5, B = 6, benchmark = benchmark))
  }
  plain <- run(NULL)
  shares <- c(0, 1, 2, 0, 1, 1, 3, 0)
  ebp <- run(list(target = list(mean = 14, fgt0 = 0.4), shares = shares, type = "difference"))
  for (indicator in c("mean", "fgt0")) {
    expect_identical(ebp$estimates[[indicator]][shares == 0],
                     plain$estimates[[indicator]][shares == 0], info = indicator)
    expect_equal(ebp$mse[[indicator]][shares == 0], plain$mse[[indicator]][shares == 0],
                 tolerance = 1e-13, info = indicator)
    expect_equal(weighted.mean(ebp$estimates[[indicator]], shares),
                 c(mean = 14, fgt0 = 0.4)[[indicator]], tolerance = 1e-12, info = indicator)
  }
})

test_that("the benchmarked bootstrap MSE does not depend on ncores", {
  f <- benchmark_fixture()
  run <- function(ncores) {
    withr::with_seed(1, fh_benchmark(f$fit, 11, f$d$share, mse = "bootstrap", B = 20,
                                     ncores = ncores))
  }
  expect_identical(run(1), run(2))
})

test_that("bhf_ebp(benchmark = ) holds and benchmarks the bootstrap under every model", {
  # For each model description, with the same draws: a benchmark of each area to its own EBP leaves
  # the EBPs and moves every bootstrap replicate onto its own true value (MSE 0), so the MSE is
  # the benchmarked bootstrap's; a national benchmark of the mean gives benchmark()'s EBPs and
  # changes the mean's MSE only.
  # Four regions of three areas, with region effects.
  pop <- simulate_population(m = 12, N = 40, n = 6, sampled = 11)
  census <- pop$census
  census$region <- (match(census$area, unique(census$area)) - 1L) %/% 3L
  census$k <- withr::with_seed(2, runif(nrow(census), 0.5, 2))
  s <- merge(pop$sample, census[c("id", "region", "k")], by = "id")
  s$income <- s$income * exp(c(-0.8, 0, 0.5, 1)[s$region + 1L])
  s$w <- withr::with_seed(3, runif(nrow(s), 1, 20))
  models <- list(
    regions = list(region = "region"),
    regions_box_cox = list(region = "region", transformation = "box_cox"),
    scales = list(k = "k"),
    scales_box_cox = list(k = "k", transformation = "box_cox"),
    alpha_model = list(heteroscedasticity = ~ k, transformation = "box_cox"),
    weights = list(weights = "w"),
    weights_link = list(weights = "w", link = "id"))
  for (name in names(models)) {
    run <- function(benchmark) {
      args <- modifyList(list(formula = income ~ x, data = s, area = "area", pop_data = census,
                              transformation = "log", L = 5, B = 6, benchmark = benchmark),
                         models[[name]])
      withr::with_seed(11, do.call(bhf_ebp, args))
    }
    plain <- run(NULL)
    areas <- as.character(plain$estimates$area)
    own <- run(list(target = list(mean = setNames(plain$estimates$mean, areas)), by = areas))
    expect_equal(own$estimates$mean, plain$estimates$mean, tolerance = 1e-12, info = name)
    expect_equal(own$mse$mean, rep(0, length(areas)), tolerance = 1e-20, info = name)
    national <- run(list(target = list(mean = 14)))
    expect_equal(national$estimates$mean,
                 benchmark(plain, list(mean = 14))$estimates$mean, tolerance = 1e-12, info = name)
    expect_identical(national$mse$fgt0, plain$mse$fgt0, info = name)
    expect_true(any(abs(national$mse$mean / plain$mse$mean - 1) > 1e-6), info = name)
    expect_identical(national$transformation, plain$transformation, info = name)
  }
})
