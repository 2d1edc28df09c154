# Area tables built from unit-level census data.

test_that("census means equal model.matrix() columns written out by hand, for any chunk size", {
  d <- small_census()
  reference <- census_reference_means(d$census, d$sample)
  for (chunk_size in c(1, 7, 100000)) {
    fit <- withr::with_options(list(tavren.chunk_size = chunk_size),
                               bhf_fit(census_formula, d$sample, "region", pop_data = d$census))
    Xmean <- fit$design$Xmean
    expect_identical(fit$areas$area, names(d$sizes), info = chunk_size)
    expect_equal(Xmean, reference$means[, colnames(Xmean)], ignore_attr = TRUE, info = chunk_size)
    expect_identical(fit$design$Npop, as.double(reference$counts), info = chunk_size)
  }
  # The soil level "peat" has neither sample nor census units: no column, no error. Area a06 is
  # not sampled and gets the synthetic estimate.
  expect_false("soilpeat" %in% names(coef(fit)))
  expect_equal(fit$areas$eblup[6], sum(Xmean[6, ] * coef(fit)))
  expect_identical(fit$areas$n[6], 0L)
})

test_that("a fit on census data equals the fit on the same tables given as pop_means", {
  # Without the terms whose basis comes from the sample, which pop_means cannot carry.
  d <- small_census()
  plain <- y ~ log(x) + x:z + soil
  via_census <- bhf_fit(plain, d$sample, "region", pop_data = d$census)
  tables <- tavren:::census_tables(d$census, "region", census_sample(d, plain), NULL, NULL, NULL)
  via_tables <- bhf_fit(plain, d$sample, "region", pop_means = tables$pop_means,
                        pop_sizes = d$sizes)
  expect_equal(as.data.frame(via_census), as.data.frame(via_tables))
  # An explicit pop_sizes wins over the census counts.
  sizes <- d$sizes * 10
  wins <- bhf_fit(census_formula, d$sample, "region", pop_data = d$census, pop_sizes = sizes)
  expect_identical(as.data.frame(wins)$N, unname(as.double(sizes)))
})

test_that("data.table and tibble censuses give the same tables as a data frame", {
  skip_if_not(requireNamespace("data.table", quietly = TRUE) ||
                requireNamespace("tibble", quietly = TRUE), "neither data.table nor tibble")
  d <- small_census()
  reference <- as.data.frame(bhf_fit(census_formula, d$sample, "region", pop_data = d$census))
  for (pkg in c("data.table", "tibble")) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    as_pkg <- if (pkg == "data.table") data.table::as.data.table else tibble::as_tibble
    fit <- bhf_fit(census_formula, as_pkg(d$sample), "region", pop_data = as_pkg(d$census))
    expect_equal(as.data.frame(fit), reference, info = pkg)
  }
})

test_that("census labels keep their type: integer and factor areas", {
  d <- small_census()
  codes <- match(d$census$region, names(d$sizes)) * 10L
  census <- transform(d$census, region = codes)
  sample <- transform(d$sample, region = match(d$sample$region, names(d$sizes)) * 10L)
  fit <- bhf_fit(y ~ x + soil, sample, "region", pop_data = census)
  expect_identical(fit$areas$area, seq(10L, 60L, by = 10L))
  levels_reversed <- rev(names(d$sizes))
  census$region <- factor(d$census$region, levels = levels_reversed)
  sample$region <- factor(d$sample$region, levels = levels_reversed)
  fit <- bhf_fit(y ~ x + soil, sample, "region", pop_data = census)
  expect_identical(as.character(fit$areas$area), levels_reversed)
})

test_that("factors made inside the formula keep the sample's levels in every chunk", {
  d <- small_census()
  d$census$band <- as.integer(d$census$x > 1) + 1L
  d$sample$band <- as.integer(d$sample$x > 1) + 1L
  fit <- withr::with_options(list(tavren.chunk_size = 3),
                             bhf_fit(y ~ factor(band) + z, d$sample, "region", pop_data = d$census))
  share <- tapply(d$census$band == 2L, d$census$region, mean)
  expect_equal(fit$design$Xmean[, "factor(band)2"], as.vector(share))
})

test_that("malformed census data gives classed errors that name the problem", {
  d <- small_census()
  census <- d$census
  with_na <- census
  with_na$x[c(3, 9, 20)] <- NA
  unseen <- census
  unseen$soil[5:6] <- "peat"
  no_area <- census[census$region != "a02", ]
  zero <- census
  zero$x[4] <- 0
  cases <- list(
    list(census = census[names(census) != "region"], msg = '"region" is missing'),
    list(census = census[names(census) != "w"], msg = '"w" is missing'),
    list(census = with_na, msg = '3 in "x"'),
    list(census = unseen, msg = 'column "soil" has units at level "peat" that no sample unit has'),
    list(census = no_area, msg = 'must have units in every area of the sample; "a02" has none'),
    list(census = zero, msg = 'column "log(x)" is not finite for 1 units'),
    list(census = transform(census, region = replace(region, 2, NA)), msg = "1 units have none"),
    list(census = as.list(census), msg = "`pop_data` must be a data frame"))
  for (case in cases) {
    expect_error(bhf_fit(census_formula, d$sample, "region", pop_data = case$census),
                 case$msg, class = "tavren_error_input", fixed = TRUE, info = case$msg)
  }
  expect_error(bhf_fit(census_formula, d$sample, "region", pop_means = data.frame(region = "a01"),
                       pop_data = census), "not both", class = "tavren_error_input")
  expect_error(bhf_fit(census_formula, d$sample, "region"), "not neither",
               class = "tavren_error_input")
})

test_that("na.action = na.omit leaves census units with missing covariates out of the means only", {
  d <- small_census()
  census <- d$census
  census$z[census$region == "a03"][1:4] <- NA
  expect_warning(fit <- bhf_fit(census_formula, d$sample, "region", pop_data = census,
                                na.action = na.omit),
                 '4 in "z"', class = "tavren_warning_census_missing")
  complete <- census[!is.na(census$z), ]
  reference <- census_reference_means(complete, d$sample)
  expect_equal(fit$design$Xmean, reference$means[, colnames(fit$design$Xmean)], ignore_attr = TRUE)
  expect_identical(fit$design$Npop, as.double(d$sizes))
})

# The Iowa counties labelled "c01", "c02", ... in the sample, with design weights and error scales.
labelled_corn <- function() {
  d <- corn_fit_args()
  d$data <- transform(cornsoy, label = sprintf("c%02d", county), w = 1 + county %% 3,
                      k = 1 + (county %% 2) / 10)
  d$area <- "label"
  d$pop_means <- data.frame(label = sprintf("c%02d", d$pop_means$county), d$pop_means[-1])
  d$pop_sizes <- NULL
  d
}

replace_args <- function(args, new) replace(args, names(new), new)

test_that("a population table with none of the sampled areas is refused by every entry point", {
  d <- labelled_corn()
  upper <- transform(d$pop_means, label = toupper(label))
  t2 <- twofold_data()
  calls <- list(
    plain = function() do.call(bhf_fit, replace_args(d, list(pop_means = upper))),
    pseudo = function() do.call(bhf_fit, replace_args(d, list(pop_means = upper, weights = "w",
                                                            pseudo = TRUE))),
    scales = function() do.call(bhf_fit, replace_args(d, list(pop_means = upper, k = "k"))),
    sizes = function() {
      do.call(bhf_fit, replace_args(d, list(pop_means = upper,
                                            pop_sizes = setNames(rep(1e3, 12), upper$label))))
    },
    twofold = function() bhf_fit(y ~ x, t2$sample, area = "area", region = "region",
                                 pop_means = transform(t2$pop_means, area = area + 1000L)))
  for (name in names(calls)) {
    expect_error(calls[[name]](), "must label the areas as the sample does, but has none of the",
                 class = "tavren_error_input", fixed = TRUE, info = name)
  }
  expect_error(calls$plain(), '(sample: "c01", "c02", "c03" and 9 more; `pop_means`: "C01", "C02"',
               class = "tavren_error_input", fixed = TRUE)
})

test_that("a table without some sampled areas warns, naming them, and predicts the others as lme4", {
  skip_if_not_installed("lme4")
  d <- labelled_corn()
  part <- d$pop_means[-(1:2), ]
  expect_warning(fit <- do.call(bhf_fit, replace_args(d, list(pop_means = part))),
                 '`pop_means` lacks 2 of the 12 sampled areas ("c01", "c02")',
                 class = "tavren_warning_areas", fixed = TRUE)
  # The left-out counties' units still inform the fit: the EBLUPs (no finite-population
  # correction) are X'beta + u of the REML fit of all 37 segments.
  control <- lme4::lmerControl(optimizer = "bobyqa",
                                optCtrl = list(rhobeg = 0.1, rhoend = 1e-10))
  ref <- lme4::lmer(corn_hectares ~ corn_pixels + soybean_pixels + (1 | label), data = d$data,
                    REML = TRUE, control = control)
  u <- lme4::ranef(ref)$label[part$label, 1]
  expected <- drop(cbind(1, as.matrix(part[-1])) %*% lme4::fixef(ref)) + u
  expect_equal(fit$areas$eblup, unname(expected), tolerance = 1e-6)
  # The same warning from the pseudo-EBLUP, the fit with error scales and the two-fold fit.
  t2 <- twofold_data()
  others <- list(
    function() {
      do.call(bhf_fit, replace_args(d, list(pop_means = part, weights = "w", pseudo = TRUE)))
    },
    function() do.call(bhf_fit, replace_args(d, list(pop_means = part, k = "k"))),
    function() bhf_fit(y ~ x, t2$sample, area = "area", region = "region",
                       pop_means = t2$pop_means[-3, ]))
  for (call in others) {
    expect_warning(call(), "lacks", class = "tavren_warning_areas")
  }
  # predict() with newdata chooses the areas to predict: no warning.
  expect_no_warning(predict(fit, newdata = part[1:2, ]))
})
