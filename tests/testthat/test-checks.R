# Input validation of the R interface: classed errors naming the offending argument.

test_that("bhf_fit() rejects malformed input with classed errors", {
  d <- corn_fit_args()
  with_na <- cornsoy
  with_na$corn_pixels[3] <- NA
  # A factor with a level that no sample unit has, and other degenerate samples.
  soil <- transform(cornsoy, soil = factor(rep(c("A", "B"), length.out = 37), levels = c("A", "B", "C")),
                    twice = 2 * corn_pixels, o = 1, ordered_pixels = rank(corn_pixels))
  soil_means <- transform(d$pop_means, soilB = 0.3, soilC = 0.6, twice = 1)
  single <- data.frame(y = sin(1:30), x = cos(1:30), area = 1:30)
  constant_area <- transform(cornsoy, flag = TRUE)
  cases <- list(
    list("method",    list(method = "OLS"),            '`method` must be one of "REML" or "ML" or "H3", not "OLS".'),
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
    list("pop dup",   list(pop_means = d$pop_means[c(1:12, 2), ]), '`pop_means` must list each area once, but repeats "2".'),
    list("pop NA",    list(pop_means = transform(d$pop_means, corn_pixels = NA)), '"corn_pixels" must hold finite numbers'),
    list("size small", list(pop_sizes = replace(d$pop_sizes, 12, 5)), 'at least the sample size of each area (and positive); "12" is smaller'),
    list("size dup",  list(pop_sizes = c(d$pop_sizes, `3` = 10)), '`pop_sizes` must list each area once, but repeats "3".'),
    list("size miss", list(pop_sizes = d$pop_sizes[-1]), 'a size for every area of the sample; "1" is missing'),
    list("size names", list(pop_sizes = unname(d$pop_sizes)), "`pop_sizes` must be named by area label"),
    list("size type", list(pop_sizes = setNames(as.character(d$pop_sizes), names(d$pop_sizes))), "`pop_sizes` must hold numbers"),
    list("units",     list(data = cornsoy[1:3, ]), "`data` must have more sample units (3) than coefficients (3)."),
    list("unsampled level", list(data = soil, pop_means = soil_means,
                                 formula = corn_hectares ~ corn_pixels + soil),
         'The factor "soil" has population share at level "C" but no sample units'),
    list("one area",  list(data = cornsoy[cornsoy$county == 12, ]),
         "`area` must have at least two sampled areas, not 1"),
    list("collinear", list(data = soil, pop_means = soil_means,
                           formula = corn_hectares ~ corn_pixels + twice),
         '"twice" is a linear combination of the other columns of the model matrix. Remove it.'),
    list("single level", list(data = constant_area, formula = corn_hectares ~ corn_pixels + flag),
         'The covariate "flag" of `formula` must take at least two values in the sample, not only "TRUE"'),
    list("offset",    list(data = soil, formula = corn_hectares ~ corn_pixels + offset(o)),
         "`formula` must not have the offset `offset(o)`"),
    list("scale",     list(formula = corn_hectares ~ scale(corn_pixels)),
         "`formula` term `scale(corn_pixels)` takes its centring or basis from the sample"),
    list("poly",      list(formula = corn_hectares ~ poly(corn_pixels, 2)),
         "`formula` term `poly(corn_pixels, 2)` takes its centring or basis from the sample"),
    list("bar",       list(formula = corn_hectares ~ corn_pixels + (1 | county)),
         "`formula` must not have the random-effect term `(1 | county)`: the area effect comes from `area`"),
    list("no within", list(data = single, formula = y ~ x, area = "area",
                           pop_means = data.frame(area = 1:30, x = 0), pop_sizes = NULL),
         "`data` must leave within-area degrees of freedom to tell the unit variance from the area variance: 30 units in 30 areas"),
    list("label type", list(pop_means = transform(d$pop_means, county = as.complex(county))),
         "`pop_means` must label areas as the sample does, with integer values, not complex ones."),
    list("label text", list(pop_means = transform(d$pop_means, county = cornsoy_counties$county_name)),
         '`pop_means` must label areas as the sample does, by numbers or by text; "Cerro Gordo", "Hamilton"'),
    list("area type", list(area = as.list(cornsoy$county)), "`area` must be a column name or have one value per row")
  )
  for (case in cases) {
    args <- d
    args[names(case[[2]])] <- case[[2]]
    expect_error(do.call(bhf_fit, args), case[[3]], class = "tavren_error_input", fixed = TRUE,
                 info = case[[1]])
  }
})

test_that("a bare column name is a classed error that says to quote it, where a column is taken", {
  pop <- simulate_population(m = 6, N = 20, n = 4, sampled = 6)
  province <- function(area) (as.integer(factor(area)) + 1L) %/% 2L
  s <- transform(pop$sample, county = area, wt = 1 + id %% 3, prov = province(area), sc = 1,
                 unit_id = id)
  census <- transform(pop$census, county = area, prov = province(area), sc = 1, unit_id = id,
                      hh = 2)
  # The column names are no objects of the calling environment or of the search path, so that R
  # cannot evaluate them: `area`, `weights` or `k` would find a variable or function there.
  cases <- list(
    list(quote(bhf_fit(income ~ x, s, area = county)), "area", "county"),
    list(quote(bhf_fit(income ~ x, s, area = "county", weights = wt)), "weights", "wt"),
    list(quote(bhf_fit(income ~ x, s, area = "county", region = prov)), "region", "prov"),
    list(quote(bhf_fit(income ~ x, s, area = "county", k = sc)), "k", "sc"),
    list(quote(bhf_ebp(income ~ x, s, area = county, pop_data = census)), "area", "county"),
    list(quote(bhf_ebp(income ~ x, s, "county", census, region = prov)), "region", "prov"),
    list(quote(bhf_ebp(income ~ x, s, "county", census, weights = wt)), "weights", "wt"),
    list(quote(bhf_ebp(income ~ x, s, "county", census, k = sc)), "k", "sc", c("data", "pop_data")),
    list(quote(bhf_ebp(income ~ x, s, "county", census, link = unit_id)), "link", "unit_id",
         c("data", "pop_data")),
    list(quote(bhf_ebp(income ~ x, s, "county", census, pop_weights = hh)), "pop_weights", "hh",
         "pop_data"),
    list(quote(direct_indicators(income, s, area = "county")), "y", "income"),
    list(quote(direct_indicators("income", s, area = county)), "area", "county"),
    list(quote(direct_indicators("income", s, area = "county", weights = wt)), "weights", "wt")
  )
  for (case in cases) {
    tables <- if (length(case) > 3L) case[[4]] else "data"
    expect_error(eval(case[[1]]),
                 sprintf('`%s` must name a column of %s as text: write `%s = "%s"`.', case[[2]],
                         paste0("`", tables, "`", collapse = " and "), case[[2]], case[[3]]),
                 fixed = TRUE, class = "tavren_error_input", info = deparse(case[[1]]))
  }
  # A name that is no column either is a classed error too, with R's reason.
  expect_error(bhf_fit(income ~ x, s, area = nowhere),
               "`area` could not be evaluated: object 'nowhere' not found", fixed = TRUE,
               class = "tavren_error_input")
  # Vectors, given as expressions, still stand for the columns.
  means <- data.frame(area = sort(unique(census$area)), x = tapply(census$x, census$area, mean))
  expect_identical(
    bhf_fit(income ~ x, s, area = s$area, pop_means = means, weights = s$wt, k = s$sc)$areas,
    bhf_fit(income ~ x, s, area = "area", pop_means = means, weights = "wt", k = "sc")$areas)
  expect_identical(direct_indicators(s$income, s, area = s$county, weights = s$wt, B = NULL),
                   direct_indicators("income", s, area = "county", weights = "wt", B = NULL))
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

test_that("a failure of the native fit is re-signalled with a hint", {
  fit <- do.call(bhf_fit, corn_fit_args())
  sample <- list(X = fit$design$X, y = fit$sample$y)
  pop <- list(codes = fit$design$area + 1L, m = fit$design$m, Xmean = fit$design$Xmean[, -1],
              Npop = fit$design$Npop)
  expect_error(tavren:::fit_native(sample, pop, "REML", quote(f())),
               "Check that the covariates are not collinear", class = "tavren_error_fit")
})

test_that("a sample with no within-area variation in its covariates still needs units to spare", {
  # Area-level covariates only: the within-area rank is 0, so 2 units per area suffice.
  d <- withr::with_seed(3, data.frame(area = rep(1:8, each = 2), y = rnorm(16) + rep(rnorm(8, sd = 3), each = 2)))
  d$z <- (1:8)[d$area]
  fit <- bhf_fit(y ~ z, d, "area", data.frame(area = 1:8, z = 1:8))
  expect_named(coef(fit), c("(Intercept)", "z"))
  # As many areas as area-level coefficients leave the area variance unidentified.
  expect_error(bhf_fit(y ~ z, d[d$area <= 2, ], "area", data.frame(area = 1:2, z = 1:2)),
               "more sampled areas (2) than area-level coefficients (2)", fixed = TRUE,
               class = "tavren_error_input")
})

test_that("methods refuse arguments they do not know", {
  fit <- do.call(bhf_fit, corn_fit_args())
  calls <- list(coef = function() coef(fit, foo = 1), vcov = function() vcov(fit, 2),
                print = function() print(fit, width = 3), summary = function() summary(fit, x = 1),
                predict = function() predict(fit, new_data = fit$areas),
                residuals = function() residuals(fit, type = "pearson"),
                logLik = function() logLik(fit, REML = FALSE))
  for (name in names(calls)) {
    expect_error(calls[[name]](), "Unused argument", class = "tavren_error_input", info = name)
  }
  expect_error(residuals(fit, level = 2), "`level` must be 0 (marginal) or 1 (conditional), not 2.",
               fixed = TRUE, class = "tavren_error_input")
  expect_error(confint(fit, level = 95), "`level` must be a number between 0 and 1, not 95.",
               fixed = TRUE, class = "tavren_error_input")
  expect_error(confint(fit, "rain"), "`parm` must name coefficients", class = "tavren_error_input")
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
  expect_warning(capped <- bhf_mse(fit, B = 2, ncores = Inf),
                 "`ncores` = Inf exceeds the \\d+ threads available; using all \\d+\\.",
                 class = "tavren_warning_ncores")
  expect_identical(capped$bootstrap$used, 2L)
})

# `args` with the elements of `changes` replaced whole (modifyList() would merge data frames).
replace_args <- function(args, changes) {
  args[names(changes)] <- changes
  args
}

test_that("tricky but sound inputs give the fit of the equivalent plain input", {
  d <- corn_fit_args()
  plain <- do.call(bhf_fit, d)
  k <- 10
  tenth_means <- d$pop_means
  tenth_means[["I(corn_pixels/k)"]] <- d$pop_means$corn_pixels / 10
  data <- transform(cornsoy, county_double = county * 1e5, tenth = corn_pixels / 10,
                    soil = factor(rep(c("A", "B"), length.out = 37), levels = c("A", "B", "C")),
                    grade = factor(rep(c("lo", "mid", "hi"), length.out = 37),
                                   levels = c("lo", "mid", "hi"), ordered = TRUE))
  soil_means <- transform(d$pop_means, soilB = 0.4)
  grade_means <- transform(d$pop_means, grademid = 0.3, gradehi = 0.3)
  cases <- list(
    # Double labels 1e5, 2e5, ... against integer ones, and sizes named as R prints them.
    labels = list(
      list(data = data, area = "county_double", formula = d$formula,
           pop_means = transform(setNames(d$pop_means, c("county_double", names(d$pop_means)[-1])),
                                 county_double = county_double * 100000L),
           pop_sizes = setNames(d$pop_sizes, format(as.numeric(names(d$pop_sizes)) * 1e5))),
      d),
    dot = list(replace_args(d, list(formula = corn_hectares ~ ., data = cornsoy[c("county", "corn_hectares", "corn_pixels", "soybean_pixels")])), d),
    constant = list(replace_args(d, list(formula = corn_hectares ~ I(corn_pixels / k) + soybean_pixels,
                                         pop_means = tenth_means)),
                    replace_args(d, list(data = data, formula = corn_hectares ~ tenth + soybean_pixels,
                                       pop_means = transform(d$pop_means, tenth = corn_pixels / 10)))),
    # A level in neither the sample nor the population is dropped quietly.
    unused_level = list(replace_args(d, list(data = data, formula = corn_hectares ~ corn_pixels + soil,
                                           pop_means = transform(soil_means, soilC = 0))),
                        replace_args(d, list(data = transform(data, soil = droplevels(soil)),
                                           formula = corn_hectares ~ corn_pixels + soil,
                                           pop_means = soil_means))),
    # An ordered factor is coded by the same level indicators as an unordered one.
    ordered = list(replace_args(d, list(data = data, formula = corn_hectares ~ corn_pixels + grade,
                                      pop_means = grade_means)),
                   replace_args(d, list(data = transform(data, grade = factor(grade, ordered = FALSE)),
                                      formula = corn_hectares ~ corn_pixels + grade,
                                      pop_means = grade_means))))
  for (name in names(cases)) {
    tricky <- do.call(bhf_fit, cases[[name]][[1]])
    reference <- do.call(bhf_fit, cases[[name]][[2]])
    expect_equal(unname(coef(tricky)), unname(coef(reference)), tolerance = 1e-10, info = name)
    expect_equal(tricky$areas$eblup, reference$areas$eblup, tolerance = 1e-10, info = name)
  }
  expect_identical(as.data.frame(do.call(bhf_fit, cases$labels[[1]]))$area, (1:12) * 100000L)
  # Other contrasts in options() do not change the coding that the population means assume.
  withr::with_options(list(contrasts = c("contr.sum", "contr.poly")), {
    expect_equal(coef(do.call(bhf_fit, cases$ordered[[1]])), coef(do.call(bhf_fit, cases$ordered[[2]])))
  })
})

test_that("the native fit receives only an input that the model can identify", {
  # A response constant within areas: the variance-ratio search cannot converge.
  data <- data.frame(y = rep(c(1, 4, 2, 8, 5, 7), each = 3), area = rep(1:6, each = 3))
  expect_warning(fit <- bhf_fit(y ~ 1, data, "area", data.frame(area = 1:6)),
                 "EBLUPs of sampled areas are their direct estimates", class = "tavren_warning_convergence")
  expect_false(fit$converged)
  expect_warning(bhf_mse(fit, B = 2), class = "tavren_warning_convergence")
})

test_that("covariates beyond 1e150 or below 1e-150 are refused; within, their unit changes nothing", {
  d <- twofold_data(G = 5, per = 3)
  scaled <- function(c) {
    lapply(d[c("sample", "pop_means", "census")], function(t) transform(t, x = c * x))
  }
  for (c in c(1e300, 1e-300)) {
    t <- scaled(c)
    msg <- sprintf("the model-matrix column \"x\" values as %s as %s", if (c > 1) "large" else "small",
                   format(signif(max(abs(t$sample$x)), 3L)))
    expect_error(bhf_fit(y ~ x, t$sample, "area", pop_means = t$pop_means), msg, fixed = TRUE,
                 class = "tavren_error_input", info = c)
    expect_error(bhf_ebp(y ~ x, t$sample, "area", pop_data = t$census, L = 2), msg, fixed = TRUE,
                 class = "tavren_error_input", info = c)
  }
  plain <- bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means)
  for (c in c(1e140, 1e-140)) {
    t <- scaled(c)
    fit <- bhf_fit(y ~ x, t$sample, "area", pop_means = t$pop_means)
    expect_equal(fit$areas, plain$areas, tolerance = 1e-10, info = c)
    expect_equal(fit$coefficients * c(1, c), plain$coefficients, tolerance = 1e-10, info = c)
  }
})
