# Maps and spreadsheets of every result type: joined by label, read back, and their errors.

skip_if_not_installed("sf")
skip_if_not_installed("ggplot2")
results <- report_results()

# The expected values of `what` for the areas of `labels` (NA where there is none), computed
# from the quality table of as.data.frame() by label.
expected_values <- function(x, labels, indicator, what) {
  table <- as.data.frame(x)
  if (!is.null(table$indicator)) table <- table[table$indicator == indicator, ]
  column <- c(estimate = if (inherits(x, "tavren_ebp")) "ebp" else "eblup", cv = "cv",
              rmse = "rmse")[[what]]
  table[[column]][match(labels, as.character(table$area))]
}

test_that("map_plot() fills each area of the map with its own value, joined by label", {
  for (type in names(results)) {
    x <- results[[type]]
    areas <- unique(as.character(as.data.frame(x)$area))
    # The map in another order, with two areas that have no estimate.
    labels <- c(rev(areas), "elsewhere 1", "elsewhere 2")
    map <- square_map(labels)
    indicator <- if (type == "ebp") "fgt0" else "mean"
    for (what in c("estimate", "cv", "rmse")) {
      plot <- map_plot(x, map, indicator = indicator, what = what, area_col = "label")
      expect_s3_class(plot, "ggplot")
      shown <- plot$layers[[1]]$data
      expect_equal(shown$value, expected_values(x, shown$label, indicator, what),
                   info = paste(type, what))
      expect_setequal(plot$layers[[2]]$data$label, c("elsewhere 1", "elsewhere 2"))
    }
    expect_true(renders(plot), info = type)
  }
})

test_that("several indicators or what-columns give one map each, with its own scale", {
  x <- results$ebp
  map <- square_map(as.character(x$estimates$area))
  maps <- map_plot(x, map, indicator = c("mean", "fgt0"), what = c("estimate", "cv"),
                   area_col = "label")
  expect_s3_class(maps, "tavren_maps")
  expect_length(maps, 4)
  # Titles and legends name the indicator and the variable it is computed from.
  titles <- vapply(maps, function(p) paste(p$labels$title, "/", p$labels$subtitle), "")
  expect_identical(titles, c("Mean of income / estimate", "Mean of income / coefficient of variation",
                             "Head count ratio of income / estimate",
                             "Head count ratio of income / coefficient of variation"))
  legends <- vapply(maps, function(p) p$scales$get_scales("fill")$name, "")
  expect_identical(legends, c("Mean of income", "CV (%)", "Head count ratio of income", "CV (%)"))
  rmse <- map_plot(results$fit, square_map(as.character(results$fit$areas$area)), what = "rmse",
                   area_col = "label")
  expect_identical(rmse$scales$get_scales("fill")$name, "RMSE of the mean of\ncorn_hectares")
  expect_equal(maps[[4]]$layers[[1]]$data$value,
               expected_values(x, map$label, "fgt0", "cv"))
  expect_true(renders(maps))
})

test_that("map_plot() reads the map from a file", {
  x <- results$fh
  map <- square_map(as.character(x$areas$area))
  path <- withr::local_tempfile(fileext = ".gpkg")
  sf::st_write(map, path, quiet = TRUE)
  plot <- map_plot(x, path, area_col = "label")
  expect_equal(plot$layers[[1]]$data$value, expected_values(x, map$label, "mean", "estimate"))
})

test_that("map_plot() and write_results() refuse bad input with errors naming the argument", {
  x <- results$fit
  map <- square_map(as.character(x$areas$area))
  no_mse <- do.call(bhf_fit, corn_fit_args())
  bad <- list(
    list(call = quote(map_plot(x, sf::st_drop_geometry(map), area_col = "label")),
         msg = "`map` must be an sf object with a geometry column"),
    list(call = quote(map_plot(x, map, area_col = "county")),
         msg = "`area_col` must name the column of `map` with the area labels (one of \"label\")"),
    list(call = quote(map_plot(x, map, area_col = label)),
         msg = "`area_col` must name a column of `map` as text: write `area_col = \"label\"`."),
    list(call = quote(map_plot(x, map, indicator = "fgt0", area_col = "label")),
         msg = "`indicator` must name indicators of `x` (mean), not \"fgt0\""),
    list(call = quote(map_plot(x, "counties.txt", area_col = "label")),
         msg = "`map` must be an sf object or the path of a .gpkg"),
    list(call = quote(map_plot(x, map[-(1:2), ], area_col = "label")),
         msg = "`map` must hold every area of `x`, but \"1\", \"2\" are missing"),
    list(call = quote(map_plot(no_mse, map, what = "cv", area_col = "label")),
         msg = "`x` has no MSEs"),
    list(call = quote(map_plot(x, map, what = "se", area_col = "label")),
         msg = "`what` must be one or more of"),
    list(call = quote(map_plot(list(), map)), msg = "`x` must be a result of bhf_fit()"),
    list(call = quote(write_results(x, "results.txt")),
         msg = "`file` must be the path of an .xlsx or .csv file, not \"results.txt\""),
    list(call = quote(write_results(x, file.path(tempfile(), "results.csv"))),
         msg = "`file` must be in a folder that exists"))
  for (case in bad) {
    expect_error(eval(case$call), case$msg, class = "tavren_error_input", fixed = TRUE,
                 info = deparse(case$call))
  }
})

test_that("a missing suggested package gives a classed error that says what to install", {
  expect_error(tavren:::check_installed(c("sf", "no.such.package"), "draw maps", NULL),
               'To draw maps, install the package "no.such.package"',
               class = "tavren_error_dependency", fixed = TRUE)
})

test_that("write_results() writes tables that read back as the results, numbers as numbers", {
  skip_if_not_installed("openxlsx")
  skip_if_not_installed("readxl")
  for (type in names(results)) {
    x <- results[[type]]
    quality <- as.data.frame(x)
    csv <- withr::local_tempfile(fileext = ".csv")
    xlsx <- withr::local_tempfile(fileext = ".xlsx")
    expect_identical(write_results(x, csv), csv)
    write_results(x, xlsx)
    from_csv <- utils::read.csv(csv, check.names = FALSE)
    from_xlsx <- as.data.frame(readxl::read_excel(xlsx, "Quality"))
    for (back in list(from_csv, from_xlsx)) {
      expect_identical(names(back)[1:2],
                       c("Area", if (type == "fh") "Direct estimate" else "Sample size"))
      expect_equal(ncol(back), ncol(quality), info = type)
      expect_equal(as.character(back$Area), as.character(quality$area), info = type)
      expect_equal(back[["CV (%)"]], quality$cv, tolerance = 1e-12, info = type)
      expect_type(back[["Direct estimate"]], "double")
    }
    sheets <- readxl::excel_sheets(xlsx)
    expect_identical(sheets, c("Quality", "Fit", "Coefficients",
                               if (type == "ebp") "Indicators"))
    # One table per sheet: read whole, every numeric column comes back as numbers.
    model <- if (type == "ebp") x$fit else x
    statistics <- as.data.frame(readxl::read_excel(xlsx, "Fit"))
    coefficients <- as.data.frame(readxl::read_excel(xlsx, "Coefficients"))
    expect_identical(nrow(statistics), 1L)
    for (column in c("Log-likelihood", "AIC", "BIC", "Observations")) {
      expect_type(statistics[[column]], "double")
    }
    expect_equal(statistics[["Log-likelihood"]], as.numeric(logLik(model)), info = type)
    expect_equal(statistics$AIC, AIC(model), info = type)
    expect_identical(coefficients$Term, names(coef(model)))
    for (column in c("Estimate", "Std. error", "Statistic", "p-value", "Lower bound")) {
      expect_type(coefficients[[column]], "double")
    }
    expect_equal(coefficients$Estimate, unname(coef(model)), info = type)
    expect_equal(coefficients[["Std. error"]], unname(sqrt(diag(vcov(model)))), info = type)
    if (type == "ebp") {
      indicators <- as.data.frame(readxl::read_excel(xlsx, "Indicators"))
      wide <- as.data.frame(x, form = "wide")
      expect_equal(indicators[["fgt0 MSE"]], wide$fgt0_mse)
      expect_equal(indicators[["gini CV (%)"]], wide$gini_cv)
      expect_equal(indicators$fgt0, wide$fgt0)
    }
  }
})

test_that("with many areas, the few beyond the 99th percentile share the colour of its end", {
  x <- fh_mse(fh_fit(y ~ x, fh_areas(m = 200), vardir = "psi", area = "area"))
  plot <- map_plot(x, square_map(as.character(x$areas$area)), what = "cv", area_col = "label")
  drawn <- ggplot2::layer_data(plot, 1)
  top <- order(plot$layers[[1]]$data$value, decreasing = TRUE)[1:3]
  # The two largest of 200 CVs lie beyond the 99th percentile, the third below it.
  expect_identical(drawn$fill[top[1]], drawn$fill[top[2]])
  expect_false(identical(drawn$fill[top[2]], drawn$fill[top[3]]))
})
