# EBP results: the direct estimates beside the EBPs, summary(), plot(), print() and the
# conditions of bhf_ebp().

pop <- simulate_population()
box_cox_ebp <- withr::with_seed(2, bhf_ebp(income ~ x + group, pop$sample, area = "area",
                                           pop_data = pop$census, transformation = "box_cox",
                                           L = 10, B = 5))
log_ebp <- withr::with_seed(2, bhf_ebp(income ~ x, pop$sample, area = "area",
                                       pop_data = pop$census, transformation = "log", L = 10))

test_that("the long table sets the sample's direct estimates beside the EBPs", {
  long <- as.data.frame(box_cox_ebp)
  expect_named(long, c("area", "n", "indicator", "direct", "direct_se", "direct_cv", "ebp", "mse",
                       "rmse", "cv", "cv_gain"))
  # The direct estimates of direct_indicators() on the sample, with the EBP's poverty line, in
  # the census areas; the two areas without sample units have none.
  direct <- withr::with_seed(1, direct_indicators("income", pop$sample, "area",
                                                  poverty_line = box_cox_ebp$poverty_line))
  sampled <- long$n > 0
  expect_identical(sum(!sampled), 20L)
  expect_equal(long$direct[sampled], direct$direct)
  expect_true(all(is.na(long[!sampled, c("direct", "direct_se", "direct_cv")])))
  expect_true(all(is.finite(long$direct_se[sampled])))
  expect_equal(long$cv_gain, long$direct_cv / long$cv)
  expect_equal(long$ebp[long$indicator == "gini"], box_cox_ebp$estimates$gini)
  # Without B: no MSE columns; custom indicators have no direct estimate.
  # Untransformed, this population simulates incomes below 0: the Gini and ratio are undefined.
  expect_warning(
    custom <- withr::with_seed(2, bhf_ebp(income ~ x, pop$sample, area = "area",
                                          pop_data = pop$census, L = 5,
                                          custom_indicators = list(top = function(y, line) max(y)))),
    class = "tavren_warning_undefined_indicator")
  long <- as.data.frame(custom)
  expect_named(long, c("area", "n", "indicator", "direct", "direct_se", "direct_cv", "ebp"))
  expect_true(all(is.na(long$direct[long$indicator == "top"])))
})

test_that("the wide table has one row per area and the long table's values", {
  long <- as.data.frame(box_cox_ebp)
  wide <- as.data.frame(box_cox_ebp, form = "wide")
  expect_identical(nrow(wide), 12L)
  expect_identical(names(wide)[1:11],
                   c("area", "n", "N", "mean", "mean_direct", "mean_direct_se", "mean_direct_cv",
                     "mean_mse", "mean_rmse", "mean_cv", "mean_cv_gain"))
  fgt0 <- long[long$indicator == "fgt0", ]
  expect_identical(wide[c("fgt0", "fgt0_direct", "fgt0_direct_cv", "fgt0_cv")],
                   stats::setNames(fgt0[c("ebp", "direct", "direct_cv", "cv")],
                                   c("fgt0", "fgt0_direct", "fgt0_direct_cv", "fgt0_cv")),
                   ignore_attr = TRUE)
  expect_identical(wide$N, box_cox_ebp$estimates$N)
  expect_error(as.data.frame(box_cox_ebp, form = "tall"), '`form` must be one of "long" or "wide"',
               class = "tavren_error_input", fixed = TRUE)
  expect_error(as.data.frame(box_cox_ebp, wide = TRUE), 'use `form = "wide"`',
               class = "tavren_error_input", fixed = TRUE)
})

test_that("summary() gives the profile-likelihood interval of lambda and the CVs by indicator", {
  s <- summary(box_cox_ebp)
  tr <- s$transformation
  fit <- box_cox_ebp$fit
  profile <- function(lambda) {
    tavren:::box_cox_profile(lambda, box_cox_model(pop$sample$income, fit$design$X,
                                                   fit$design$area, fit$design$m, TRUE))
  }
  # At each end the likelihood-ratio statistic is the 95 % point of chi-squared(1).
  top <- profile(tr$lambda)
  for (end in tr$interval) expect_equal(2 * (top - profile(end)), qchisq(0.95, 1), tolerance = 1e-4)
  expect_lt(tr$interval[1], tr$lambda)
  expect_gt(tr$interval[2], tr$lambda)
  expect_equal(top, optimize(profile, c(-2, 2), maximum = TRUE)$objective, tolerance = 1e-6)
  # The CV table summarises the long table's CVs; the largest CVs are each area's worst.
  long <- as.data.frame(box_cox_ebp)
  expect_identical(rownames(s$cvs), unique(long$indicator))
  expect_equal(s$cvs$median, as.vector(tapply(long$cv, long$indicator, median)[rownames(s$cvs)]))
  expect_equal(s$cvs$ebp_smaller[rownames(s$cvs) == "gini"],
               100 * mean(long$cv_gain[long$indicator == "gini" & long$n > 0] > 1))
  worst <- s$largest_cvs
  expect_identical(nrow(worst), 5L)
  expect_equal(worst$cv[1], max(long$cv))
  expect_false(anyDuplicated(worst$area) > 0)
  out <- capture.output(print(s))
  expect_match(out, "95 % profile-likelihood interval of lambda", fixed = TRUE, all = FALSE)
  expect_match(out, "CVs (%) of the EBPs across areas", fixed = TRUE, all = FALSE)
  expect_match(out, "Variance components", fixed = TRUE, all = FALSE)
  # A log transformation has no interval, and without B the CVs are the direct estimates'.
  out <- capture.output(print(summary(log_ebp)))
  expect_match(out, "Transformation: log, shift 0.", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("interval", out)))
  expect_match(out, "CVs (%) of the direct estimates", fixed = TRUE, all = FALSE)
})

test_that("a given lambda has no interval, and one beyond the range searched is said to be", {
  given <- withr::with_seed(2, bhf_ebp(income ~ x, pop$sample, area = "area",
                                       pop_data = pop$census, transformation = "box_cox",
                                       lambda = 0.3, L = 5))
  expect_null(summary(given)$transformation$interval)
  expect_match(capture.output(print(given)), "lambda 0.3 (given)", fixed = TRUE, all = FALSE)
  # A flat profile: the interval reaches the bounds of [-2, 2].
  flat <- tavren:::box_cox_interval(function(lambda) -lambda^2 / 100, 0)
  expect_identical(flat$beyond, c(TRUE, TRUE))
  text <- tavren:::format_transformation(c(given$transformation, flat))
  expect_match(text, "-2 or below to 2 or above", fixed = TRUE)
})

test_that("print() states the units dropped when there are any", {
  cases <- list(list(dropped = NULL, line = NA),
                list(dropped = list(sample = 0L, census = 0L), line = NA),
                list(dropped = list(sample = 3L, census = 0L),
                     line = "Dropped: 3 sample units with missing values."),
                list(dropped = list(sample = 2L, census = 40L),
                     line = "Dropped: 2 sample units with missing values and 40 census units."))
  for (case in cases) {
    x <- log_ebp
    x$dropped <- case$dropped
    out <- capture.output(print(x))
    if (is.na(case$line)) {
      expect_false(any(grepl("Dropped", out)))
    } else {
      expect_match(out, case$line, fixed = TRUE, all = FALSE)
    }
  }
})

test_that("bhf_ebp() refuses an argument it does not know, naming those it takes", {
  expect_error(bhf_ebp(income ~ x, pop$sample, area = "area", pop_data = pop$census,
                       wieghts = "w"),
               "Unused argument `wieghts = \"w\"`; the arguments are `formula`, `data`, `area`",
               class = "tavren_error_input", fixed = TRUE)
})

test_that("the fit keeps the call of bhf_ebp(), and its warnings speak of EBPs", {
  expect_identical(box_cox_ebp$fit$call, box_cox_ebp$call)
  # Without area effects in the sample, sigma2_u is estimated as 0.
  flat <- transform(pop$sample, income = withr::with_seed(1, exp(rnorm(nrow(pop$sample)))))
  warnings <- list()
  ebp <- withCallingHandlers(
    bhf_ebp(income ~ x, flat, area = "area", pop_data = pop$census, transformation = "log",
            L = 5),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1]], "tavren_warning_boundary")
  expect_match(conditionMessage(warnings[[1]]), "the EBPs are synthetic", fixed = TRUE)
  expect_identical(conditionCall(warnings[[1]])[[1]], as.name("bhf_ebp"))
  expect_match(capture.output(print(summary(ebp))), "estimated as 0: the EBPs are synthetic",
               fixed = TRUE, all = FALSE)
  expect_false(any(grepl("EBLUP", capture.output(print(summary(ebp))))))
  expect_match(tavren:::convergence_message("EBP"), "EBPs of poverty and inequality", fixed = TRUE)
})

test_that("the fit's formula and model matrix are the user's, not the fit's internal names", {
  expect_equal(formula(box_cox_ebp$fit), income ~ x + group, ignore_attr = TRUE)
  X <- model.matrix(income ~ x + group, pop$sample)
  expect_equal(model.matrix(box_cox_ebp$fit), X, ignore_attr = TRUE)
  expect_identical(colnames(model.matrix(box_cox_ebp$fit)), colnames(X))
  expect_identical(names(coef(box_cox_ebp$fit)), colnames(X))
})

test_that("each panel of plot() renders to a PNG device", {
  png_size <- function(code) {
    path <- withr::local_tempfile(fileext = ".png")
    grDevices::png(path, width = 480, height = 480)
    tryCatch(force(code), finally = grDevices::dev.off())
    file.size(path)
  }
  for (panel in 1:5) {
    expect_gt(png_size(expect_invisible(plot(box_cox_ebp, which = panel, indicators = "fgt0"))),
              3000)
  }
  for (panel in 4:5) expect_gt(png_size(plot(log_ebp, which = panel, indicators = "q50")), 3000)
  bad <- list(list(args = list(which = 3), msg = "must not hold panel 3"),
              list(args = list(which = 6), msg = "`which` must hold panel numbers from 1 to 5"),
              list(args = list(indicators = "top"), msg = "`indicators` must be names"),
              list(args = list(main = "Title"), msg = "`main` would give every panel"))
  for (case in bad) {
    expect_error(do.call(plot, c(list(log_ebp), case$args)), case$msg,
                 class = "tavren_error_input", fixed = TRUE, info = case$msg)
  }
})

test_that("summary() gives the interval of lambda from the profile of the model with regions", {
  pop <- simulate_population(m = 12, N = 40, n = 6, sampled = 11)
  census <- pop$census
  census$region <- (match(census$area, unique(census$area)) - 1L) %/% 3L
  s <- merge(pop$sample, census[c("id", "region")], by = "id")
  s$income <- s$income * exp(c(-0.8, 0, 0.5, 1)[s$region + 1L])
  ebp <- withr::with_seed(1, bhf_ebp(income ~ x, s, "area", census, transformation = "box_cox",
                                     L = 5, region = "region"))
  tr <- summary(ebp)$transformation
  areas <- sort(unique(census$area))
  codes <- match(s$area, areas) - 1L
  model <- box_cox_model(s$income, cbind(1, s$x), codes, length(areas), TRUE,
                       regions = list(area_region = (seq_along(areas) - 1L) %/% 3L, n = 4L))
  expect_equal(tavren:::estimate_box_cox(model), tr$lambda, tolerance = 1e-12)
  top <- tavren:::box_cox_profile(tr$lambda, model)
  for (end in tr$interval) {
    expect_equal(2 * (top - tavren:::box_cox_profile(end, model)), qchisq(0.95, 1),
                 tolerance = 1e-4)
  }
})
