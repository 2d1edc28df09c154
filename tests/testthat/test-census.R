# The one census reader of bhf_fit(pop_data =) and bhf_ebp(): the same areas, order and checks
# for both, missing covariates, and the link of the census to the sample (the full EB).

pop <- simulate_population()
ebp_of <- function(..., data = pop$sample, pop_data = pop$census, seed = 1) {
  quiet_if_untransformed(withr::with_seed(seed, bhf_ebp(income ~ x + group, data, area = "area",
                                                        pop_data = pop_data, ...)),
                         list(...))
}

test_that("bhf_fit() and bhf_ebp() read the census alike and refuse the same censuses alike", {
  fit <- bhf_fit(income ~ x + group, pop$sample, area = "area", pop_data = pop$census)
  ebp <- ebp_of(L = 2)
  expect_identical(as.character(fit$areas$area), as.character(ebp$estimates$area))
  expect_equal(fit$design$Xmean, ebp$fit$design$Xmean, ignore_attr = TRUE)
  # Labels match by value: the census's integer codes are the sample's text labels.
  numbered <- transform(pop$census, area = as.integer(substring(area, 2)))
  sample_text <- transform(pop$sample, area = as.character(as.integer(substring(area, 2))))
  by_value <- ebp_of(L = 2, data = sample_text, pop_data = numbered)
  expect_identical(by_value$estimates$area, 1:12)
  expect_equal(unname(as.matrix(by_value$estimates[-1])), unname(as.matrix(ebp$estimates[-1])))

  small <- pop$census[-which(pop$census$area == "a02")[4:60], ]  # 3 census units, 8 sampled
  # The sample's level "g2" merged with "g1" in the census: it has no census units (the factor
  # still declares it).
  merged <- transform(pop$census, group = replace(group, group == "g2", "g1"))
  cases <- list(
    list(census = small, msg = '"a02" has 3 census and 8 sample units'),
    list(census = pop$census[pop$census$area != "a03", ],
         msg = '`pop_data` must have units in every area of the sample; "a03" has none'),
    list(census = transform(pop$census, area = toupper(area)),
         msg = '`pop_data` must label the areas as the sample does, but has none of the 10 sampled'),
    list(census = merged, msg = '`pop_data` column "group" has no units at level "g2"'),
    list(census = transform(merged, group = as.character(group)),
         msg = '`pop_data` column "group" has no units at level "g2"'),
    list(census = transform(pop$census, x = replace(x, c(5, 70), NA)),
         msg = '`pop_data` has missing covariate values (2 in "x")'))
  for (case in cases) {
    expect_error(bhf_fit(income ~ x + group, pop$sample, area = "area", pop_data = case$census),
                 case$msg, class = "tavren_error_input", fixed = TRUE)
    expect_error(ebp_of(L = 2, pop_data = case$census), case$msg, class = "tavren_error_input",
                 fixed = TRUE)
  }
})

test_that("units with missing values are reported, and under na.omit census units leave the census", {
  census <- transform(pop$census, x = replace(x, c(5, 70, 71), NA))
  expect_warning(ebp <- ebp_of(L = 3, pop_data = census, na.action = na.omit),
                 '3 census units with missing covariate values (3 in "x"; by area: 1 in "a01", 2 in "a02")',
                 class = "tavren_warning_census_missing", fixed = TRUE)
  # The EBPs are those of the census without those units, which still count in the population
  # sizes: all 60 units of every area, as in bhf_fit(), so that benchmark()'s default shares agree.
  complete <- ebp_of(L = 3, pop_data = census[!is.na(census$x), ])
  expect_identical(ebp$estimates[names(ebp$estimates) != "N"],
                   complete$estimates[names(complete$estimates) != "N"])
  expect_identical(ebp$estimates$N, as.vector(table(census$area)))
  expect_warning(fit <- bhf_fit(income ~ x + group, pop$sample, area = "area", pop_data = census,
                                na.action = na.omit), class = "tavren_warning_census_missing")
  expect_identical(fit$design$Npop, as.double(ebp$estimates$N))
  expect_identical(ebp$dropped, list(sample = 0L, census = 3L))

  sample <- transform(pop$sample, x = replace(x, 2, NA))
  ebp <- ebp_of(L = 3, data = sample)
  expect_identical(ebp$dropped$sample, 1L)
  expect_identical(ebp$fit$n_dropped, 1L)
  expect_identical(ebp$estimates$n[1], 7L)
})

# The sample with every unit of area a01 added to it, all linked to the census by `id`.
with_whole_area <- function() {
  whole <- pop$census[pop$census$area == "a01", ]
  whole$income <- pop$income[whole$id]
  rbind(pop$sample[pop$sample$area != "a01", ], whole)
}

test_that("with a link the sample units keep their responses: a whole area is known exactly", {
  sample <- with_whole_area()
  for (transformation in c("none", "box_cox")) {
    ebp <- ebp_of(L = 5, B = 3, data = sample, link = "id", transformation = transformation)
    known <- tavren:::indicators_cpp(sample$income[sample$area == "a01"], ebp$poverty_line)
    expect_equal(unlist(ebp$estimates[1, -(1:3)]), known, tolerance = 1e-14, ignore_attr = TRUE,
                 info = transformation)
    # Zero, but for the rounding of an average of L equal values; without a transformation the
    # bootstrap populations go below 0, where the Gini coefficient and the quintile share ratio
    # are undefined, and so are their MSEs.
    mse <- unlist(ebp$mse[1, -(1:3)])
    expect_lt(max(abs(mse[!is.na(mse)])), 1e-20)
    expect_true(all(!is.na(mse) | names(mse) %in% c("gini", "qsr")), info = transformation)
    expect_true(all(ebp$mse$mean[-1] > 0))
    expect_identical(ebp$estimates$N, rep(60L, 12))
  }
  # The blocks of areas and the order of the areas in the census do not matter.
  shuffled <- pop$census[order(-as.integer(factor(pop$census$area)), seq_len(nrow(pop$census))), ]
  reference <- ebp_of(L = 5, B = 3, data = sample, link = "id")
  withr::with_options(list(tavren.chunk_size = 50), {
    expect_identical(ebp_of(L = 5, B = 3, data = sample, link = "id", pop_data = shuffled)[c("estimates", "mse")],
                     reference[c("estimates", "mse")])
  })
})

test_that("with a link and no transformation the EB mean is the EBLUP with its finite-population correction", {
  L <- 400
  ebp <- ebp_of(L = L, link = "id")
  fit <- ebp$fit
  expect_identical(fit$design$Npop, rep(60, 12))
  # The EB mean is (sum of the sample's y + sum over the other units of eta + u) / N, whose Monte
  # Carlo part is the average of L draws of ((N - n) u + sum of N - n errors) / N.
  n <- fit$areas$n
  N <- ebp$estimates$N
  gamma <- ifelse(n > 0, fit$sigma2_u / (fit$sigma2_u + fit$sigma2_e / n), 0)
  mc_var <- ((N - n) / N)^2 * fit$sigma2_u * (1 - gamma) + (N - n) / N^2 * fit$sigma2_e
  expect_true(all(abs(ebp$estimates$mean - fit$areas$eblup) < 4.5 * sqrt(mc_var / L)))
  # Unlinked, the sampled units' responses are simulated too and the EB mean is further away.
  unlinked <- ebp_of(L = L)
  expect_gt(mean(abs(unlinked$estimates$mean - fit$areas$eblup)[1:10]),
            mean(abs(ebp$estimates$mean - fit$areas$eblup)[1:10]))
})

test_that("a link that does not identify the sample units in the census is refused", {
  dup <- transform(pop$census, id = replace(id, 2, 1L))
  moved <- transform(pop$census, area = replace(area, pop$sample$id[1], "a12"))
  cases <- list(
    list(link = "nope", msg = '`link` must name a column of `data`; there is no column "nope"'),
    list(link = 2, msg = "`link` must be NULL or the name of a column"),
    list(link = "id", pop_data = pop$census[names(pop$census) != "id"],
         msg = '`link` must name a column of `pop_data`'),
    list(link = "id", pop_data = dup, msg = '`link` must identify every unit of `pop_data` once; "1" appears'),
    list(link = "id", data = transform(pop$sample, id = replace(id, 1, 99999L)),
         msg = "`link` must name a unit of `pop_data` for every sample unit; 1 sample units have none"),
    list(link = "id", pop_data = moved, msg = "`link` must name census units of the sample unit's own area"))
  for (case in cases) {
    args <- list(L = 2, data = pop$sample, pop_data = pop$census)
    args[setdiff(names(case), "msg")] <- case[setdiff(names(case), "msg")]
    expect_error(do.call(ebp_of, args), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = case$msg)
  }
})
