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
