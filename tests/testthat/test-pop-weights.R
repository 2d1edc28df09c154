# Population weights of the EBP's indicators: the weighted definitions, the weighted EBPs and
# MSEs, the direct estimates with the sample's weights, and the checks of the weights.

# The weighted indicators written out in R: the Hajek mean and FGT measures, the quantiles by
# linear interpolation between the values placed at the midpoints of their weight shares, the
# Gini coefficient as the weighted mean difference over twice the weighted mean (Lerman and
# Yitzhaki 1989), and the quintile share ratio of the weighted totals beyond the 20 % and 80 %
# quantiles.
weighted_reference <- function(y, w, line) {
  o <- order(y)
  y <- y[o]
  w <- w[o]
  W <- sum(w)
  P <- cumsum(w) - w / 2
  quantile_w <- function(p) {
    if (length(y) == 1L) return(y)
    stats::approx(P, y, P[1] + p * (P[length(P)] - P[1]))$y
  }
  q20 <- quantile_w(0.2)
  q80 <- quantile_w(0.8)
  c(mean = sum(w * y) / W,
    vapply(c(q10 = 0.1, q25 = 0.25, q50 = 0.5, q75 = 0.75, q90 = 0.9), quantile_w, numeric(1)),
    fgt0 = sum(w * (y < line)) / W, fgt1 = sum(w * pmax(line - y, 0) / line) / W,
    gini = sum(outer(w, w) * abs(outer(y, y, "-"))) / (2 * W * sum(w * y)),
    qsr = sum((w * y)[y > q80]) / sum((w * y)[y <= q20]))
}

pop <- simulate_population()
# Whole-number household sizes, 1 to 5, for the census units; the sample units carry theirs.
pop$census$size <- withr::with_seed(11, sample(1:5, nrow(pop$census), replace = TRUE))
pop$sample$size <- pop$census$size[pop$sample$id]
run_ebp <- function(..., seed = 1, pop_data = pop$census, data = pop$sample) {
  withr::with_seed(seed, bhf_ebp(income ~ x + group, data, area = "area", pop_data = pop_data,
                                 transformation = "log", ...))
}

test_that("weighted indicators follow their definitions, free of the weights' scale", {
  for (k in seq_along(indicator_cases)) {
    case <- indicator_cases[[k]]
    w <- withr::with_seed(k, runif(length(case$y), 0.5, 4))
    for (scale in c(1, 1e-3)) {
      expect_equal(tavren:::weighted_indicators_cpp(case$y, w * scale, case$line),
                   weighted_reference(case$y, w, case$line), tolerance = 1e-12,
                   ignore_attr = TRUE, info = paste(k, scale))
    }
    # Equal weights of any size give the unweighted indicators to the bit.
    for (each in c(1, 0.3, 7)) {
      expect_identical(tavren:::weighted_indicators_cpp(case$y, rep(each, length(case$y)),
                                                        case$line),
                       tavren:::indicators_cpp(case$y, case$line), info = paste(k, each))
    }
  }
  # Undefined where the unweighted ones are: the Gini and the ratio of values below 0.
  values <- tavren:::weighted_indicators_cpp(c(-1, 2, 5), c(1, 2, 3), 1)
  expect_true(all(is.nan(values[9:10])) && all(is.finite(values[1:8])))
})

test_that("whole-number weights act as repeated units for the mean, FGT measures and Gini", {
  set.seed(2)
  for (n in c(2, 7, 40)) {
    y <- rlnorm(n)
    w <- sample(1:6, n, replace = TRUE)
    weighted <- tavren:::weighted_indicators_cpp(y, w, 1)
    repeated <- tavren:::indicators_cpp(rep(y, w), 1)
    kept <- c(1, 7, 8, 9)  # mean, fgt0, fgt1, gini
    expect_equal(weighted[kept], repeated[kept], tolerance = 1e-12, info = n)
  }
})

test_that("an area of equal population weights among unequal ones has its unweighted EBP", {
  # Equal weights are found area by area, over the simulated and the linked sample units: a02 has
  # the EBP and MSE of the unweighted run to the bit, its neighbours do not. Both runs take the
  # same poverty line (by default the weighted run's is that of persons).
  mixed <- transform(pop$census, size = ifelse(area == "a02", 3L, size))
  for (link in list(NULL, "id")) {
    plain <- run_ebp(L = 8, B = 3, link = link, pop_data = mixed)
    weighted <- run_ebp(L = 8, B = 3, link = link, pop_data = mixed, pop_weights = "size",
                        poverty_line = plain$poverty_line)
    for (part in c("estimates", "mse")) {
      rows <- match(c("a01", "a02", "a03"), plain[[part]]$area)
      same <- vapply(indicator_names, function(name) {
        mapply(identical, weighted[[part]][rows, name], plain[[part]][rows, name])
      }, logical(3))
      expect_identical(unname(same[2, ]), rep(TRUE, length(indicator_names)),
                       info = paste(part, !is.null(link)))
      expect_false(any(same[c(1, 3), "mean"]), info = paste(part, !is.null(link)))
    }
  }
})

test_that("the EBP with all population weights 1 is the unweighted EBP, to the bit", {
  ones <- transform(pop$census, one = 1L)
  for (link in list(NULL, "id")) {
    plain <- run_ebp(L = 8, B = 3, link = link, pop_data = ones)
    weighted <- run_ebp(L = 8, B = 3, link = link, pop_data = ones, pop_weights = "one")
    for (part in c("estimates", "mse", "fit", "direct")) {
      expect_identical(weighted[[part]], plain[[part]], info = paste(part, !is.null(link)))
    }
  }
})

test_that("the weighted EBPs and MSEs average the weighted indicators of the simulated censuses", {
  # Custom indicators see the same censuses as the standard ones and the units' weights in the
  # order of their values: the reference definitions in R must give the native EBPs and MSEs,
  # with the census linked to the sample (area a01 fully sampled: all its units observed) or not,
  # its rows interleaved (so that the reader reorders them) and read one area at a time, on two
  # threads, or through the future framework.
  reference <- function(name) {
    force(name)
    function(y, line, w) weighted_reference(y, w, line)[[name]]
  }
  names <- c("mean", "q10", "q50", "q90", "fgt1", "gini", "qsr")
  custom <- stats::setNames(lapply(names, reference), paste0("r_", names))
  interleaved <- pop$census[order(ave(seq_len(nrow(pop$census)), pop$census$area,
                                      FUN = seq_along)), ]
  full <- pop$census[pop$census$area != "a01" | pop$census$id %in% pop$sample$id, ]
  runs <- list(
    linked = function() run_ebp(L = 5, B = 2, link = "id", pop_weights = "size", pop_data = full,
                                custom_indicators = custom),
    chunked = function() {
      withr::with_options(list(tavren.chunk_size = 1),
                          run_ebp(L = 5, B = 2, pop_data = interleaved, pop_weights = "size",
                                  custom_indicators = custom, ncores = 2))
    })
  for (case in names(runs)) {
    ebp <- runs[[case]]()
    for (part in c("estimates", "mse")) {
      expect_equal(as.matrix(ebp[[part]][paste0("r_", names)]), as.matrix(ebp[[part]][names]),
                   tolerance = 1e-10, ignore_attr = TRUE, info = paste(case, part))
    }
    expect_false(isTRUE(all.equal(ebp$estimates$mean, run_ebp(L = 5, link = "id")$estimates$mean)))
  }
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(run_ebp(L = 5, B = 2, pop_data = interleaved, pop_weights = "size",
                           use_future = TRUE)$mse,
                   run_ebp(L = 5, B = 2, pop_data = interleaved, pop_weights = "size")$mse)
})

test_that("the weighted EBPs of the mean and FGT measures are those of the census of persons", {
  # The census of persons repeats each household size times; the EBPs of its mean and FGT
  # measures have the same expectation as the weighted EBPs of the households. The same seed
  # draws the same area effects in both (an area's stream starts with them), so that the two
  # differ only by the unit errors' Monte Carlo noise: a mean relative difference of 0.2 to 0.3 %
  # at L = 2000 (seeds 1 to 3), against 1.7 to 2.8 % for the unweighted EBPs.
  persons <- pop$census[rep(seq_len(nrow(pop$census)), pop$census$size), ]
  weighted <- run_ebp(L = 2000, pop_weights = "size")$estimates
  repeated <- run_ebp(L = 2000, pop_data = persons)$estimates
  for (name in c("mean", "fgt0", "fgt1")) {
    expect_equal(weighted[[name]], repeated[[name]], tolerance = 0.006, info = name)
  }
  expect_identical(repeated$N, as.vector(tapply(pop$census$size, pop$census$area, sum)))
})

test_that("the direct estimates use the sample's weights of that name, rows kept by na.action", {
  data <- pop$sample
  data$x[3] <- NA  # dropped by na.omit: the weights must stay with their units
  with_sizes <- run_ebp(L = 2, data = data, pop_weights = "size", na.action = na.omit)
  kept <- data[-3, ]
  direct <- with_sizes$direct[with_sizes$direct$indicator == "mean" & with_sizes$direct$n > 0, ]
  expected <- vapply(split(kept, kept$area), function(d) sum(d$size * d$income) / sum(d$size),
                     numeric(1))
  expect_equal(direct$direct, unname(expected[as.character(direct$area)]), tolerance = 1e-12)
  expect_output(print(with_sizes), 'Indicators weighted by the population weights "size".',
                fixed = TRUE)
  # Without the column in the sample, the direct estimates are unweighted.
  without <- run_ebp(L = 2, data = pop$sample[names(pop$sample) != "size"], pop_weights = "size")
  expect_identical(without$direct, run_ebp(L = 2)$direct)
})

test_that("bad population weights are refused with classed errors that name them", {
  census <- pop$census
  sample <- pop$sample
  na_x <- transform(census, size = replace(size, 9, NA), x = replace(x, 9, NA))
  bad <- list(
    list(args = list(pop_weights = 2), msg = "`pop_weights` must be NULL or the name of a column"),
    list(args = list(pop_weights = "hh"), msg = 'there is no column "hh"'),
    list(args = list(pop_data = transform(census, size = as.character(size))),
         msg = 'column "size" of `pop_data` is a character'),
    list(args = list(pop_data = transform(census,
                                          size = replace(size, c(4, 9, 700), c(NA, 0, -1)))),
         msg = "has 3 values that are missing, infinite, zero or negative (rows 4, 9, 700)"),
    list(args = list(pop_data = transform(census, size = replace(size, 5, Inf))),
         msg = "(rows 5)"),
    list(args = list(pop_data = transform(census, size = 1e308)),
         msg = 'column "size" of `pop_data` does not: rescale it'),
    list(args = list(data = transform(sample, size = replace(size, 2, 0))),
         msg = 'column "size" of `data` has 1 values'),
    list(args = list(custom_indicators = list(top = function(y, line) max(y))),
         msg = "With `pop_weights`, the functions of `custom_indicators` must take the weights"))
  for (case in bad) {
    args <- modifyList(list(L = 2, pop_weights = "size"), case$args)
    expect_error(do.call(run_ebp, args), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
  # A unit that na.action leaves out of the census needs no weight.
  expect_no_error(suppressWarnings(run_ebp(L = 2, pop_data = na_x, pop_weights = "size",
                                           na.action = na.omit)))
})

test_that("census units dropped for missing covariates count in the population totals", {
  # Units 5, 70 and 71 (areas a01 and a02) lack x: they count in N, and in the total of the
  # population weights at the mean weight of their area's other units.
  census <- transform(pop$census, x = replace(x, c(5, 70, 71), NA))
  ebp <- suppressWarnings(run_ebp(L = 2, pop_data = census, pop_weights = "size",
                                  na.action = na.omit),
                          classes = "tavren_warning_census_missing")
  kept <- !is.na(census$x)
  mean_weight <- tapply(census$size[kept], census$area[kept], mean)
  expected <- as.vector(table(census$area) * mean_weight)
  expect_equal(ebp$population_totals, expected, tolerance = 1e-12)
  expect_identical(ebp$estimates$N, as.vector(table(census$area)))
  # Areas without dropped units keep the sums of their weights.
  expect_equal(ebp$population_totals[-(1:2)],
               as.vector(tapply(census$size, census$area, sum))[-(1:2)], tolerance = 1e-12)
})
