# Reports of results: maps of the estimates and their CVs, and spreadsheets of the quality tables.

#' Map of small-area estimates and their precision
#'
#' Draws each area of `map` filled by its estimate, CV or RMSE on a sequential colour scale,
#' titled with the indicator and the variable it is computed from (the response of the model,
#' "Mean of income"), with a legend under the map in the indicator's units (CVs in percent), so
#' that maps side by side keep their width; with more than 100 areas the scale
#' spans the 1st to the 99th percentile of the values, and the areas beyond take the colour of
#' its ends. Areas of the map without a value
#' (not in the result, or without an MSE) are drawn in grey, named "no estimate" in the legend.
#' The map and the result are joined by area label, compared by value as text: every area of
#' the result must be on the map.
#'
#' @param x A result: a `tavren_fit` from [bhf_fit()] or [bhf_mse()], a `tavren_ebp` from
#'   [bhf_ebp()], or a `tavren_fh` from [fh_fit()], [fh_mse()] or [fh_benchmark()].
#' @param map An `sf` object of polygons with one row per area, or the path of a file that
#'   [sf::st_read()] reads (`.gpkg`, `.shp`, `.geojson`, `.json`, `.kml`, `.gml`).
#' @param indicator The indicators to map: names among those of `x`. A fit of [bhf_fit()] or
#'   [fh_fit()] has the one indicator `"mean"`, the area mean that its EBLUP predicts; an EBP
#'   has the standard indicators (`"mean"`, `"fgt0"`, ...) and its custom ones.
#' @param what What to map: one or more of `"estimate"`, `"cv"` (in percent) and `"rmse"`; the
#'   last two need MSEs ([bhf_mse()], [fh_mse()], or [bhf_ebp()] with `B`).
#' @param area_col The name of the column of `map` that holds the area labels of `x`.
#' @param ... Nothing: other arguments are refused.
#' @return With one indicator and one `what`, a `ggplot` object, to print or extend with `+`.
#'   With several, one map each, side by side, each with its own scale: an object of class
#'   `tavren_maps`, a list of those `ggplot` objects that prints them in a grid.
#' @examples
#' if (requireNamespace("sf", quietly = TRUE) && requireNamespace("ggplot2", quietly = TRUE) &&
#'     requireNamespace("maps", quietly = TRUE)) {
#'   segments <- merge(cornsoy, cornsoy_counties[c("county", "county_name")], by = "county")
#'   fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = segments,
#'                  area = "county_name",
#'                  pop_means = data.frame(county_name = cornsoy_counties$county_name,
#'                                         corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                         soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#'   fit <- bhf_mse(fit, method = "analytic")
#'   iowa <- sf::st_as_sf(maps::map("county", "iowa", plot = FALSE, fill = TRUE))
#'   iowa$county_name <- tools::toTitleCase(sub("^iowa,", "", iowa$ID))
#'   map_plot(fit, iowa, what = c("estimate", "cv"), area_col = "county_name")
#' }
#' @export
map_plot <- function(x, map, indicator = "mean", what = "estimate", area_col = "area", ...) {
  call <- sys.call()
  check_dots_empty(...)
  check_result(x, call)
  check_installed(c("sf", "ggplot2"), "draw maps", call)
  table <- result_table(x)
  indicator <- check_indicator(indicator, table, call)
  what <- check_what(what, table, call)
  map <- read_map(map, call)
  area_col <- argument_value("area_col", map, call, tables = "map")
  labels <- check_area_col(area_col, map, call)
  check_map_areas(labels, unique(table$area), call)
  variable <- response_name(x)
  panels <- expand.grid(what = what, indicator = indicator, stringsAsFactors = FALSE)
  plots <- lapply(seq_len(nrow(panels)), function(i) {
    rows <- table[table$indicator == panels$indicator[i], ]
    values <- rows[[panels$what[i]]][match(labels, as.character(rows$area))]
    map_panel(map, values, panels$indicator[i], panels$what[i], variable)
  })
  if (length(plots) == 1L) return(plots[[1L]])
  structure(plots, class = "tavren_maps")
}

#' @export
print.tavren_maps <- function(x, ...) {
  columns <- ceiling(sqrt(length(x)))
  rows <- ceiling(length(x) / columns)
  grid::grid.newpage()
  grid::pushViewport(grid::viewport(layout = grid::grid.layout(rows, columns)))
  for (i in seq_along(x)) {
    print(x[[i]], vp = grid::viewport(layout.pos.row = (i - 1L) %/% columns + 1L,
                                      layout.pos.col = (i - 1L) %% columns + 1L))
  }
  grid::popViewport()
  invisible(x)
}

#' @export
plot.tavren_maps <- function(x, ...) print(x, ...)

# One map: `values` (one per row of `map`, NA where there is none) on a sequential scale, darker
# for larger values; areas without a value in grey under a legend key of their own. Borders
# thin out with the number of areas, and vanish past a few thousand, where they would hide the
# fill of small areas. With many areas the scale spans the 1st to the 99th percentile and the
# few beyond take the colour of its ends, so that one area with a CV of 1000 % (an estimate
# near 0) does not wash out all the others. The title names the indicator of `variable` and the
# subtitle what is mapped; the legend sits under the map, where a long title cannot run into it
# and maps side by side keep their width.
map_panel <- function(map, values, indicator, what, variable) {
  map$value <- values
  missing <- is.na(values)
  border <- if (nrow(map) > map_border_limit) NA else "grey30"
  width <- min(0.3, 30 / nrow(map))
  limits <- if (sum(!missing) > 100L) stats::quantile(values, c(0.01, 0.99), na.rm = TRUE, names = FALSE)
  plot <- ggplot2::ggplot() +
    ggplot2::geom_sf(data = map[!missing, ], ggplot2::aes(fill = .data$value), colour = border,
                     linewidth = width) +
    ggplot2::scale_fill_viridis_c(name = legend_title(indicator, what, variable), direction = -1,
                                  limits = limits, oob = squish, n.breaks = 5L,
                                  guide = ggplot2::guide_colourbar(
                                    order = 1L, title.position = "top",
                                    barwidth = ggplot2::unit(10, "lines"))) +
    ggplot2::labs(title = indicator_title(indicator, variable), subtitle = what_titles[[what]]) +
    ggplot2::theme_void(base_size = 11) +
    ggplot2::theme(legend.position = "bottom", plot.margin = ggplot2::margin(6, 6, 6, 6),
                   plot.title = ggplot2::element_text(size = ggplot2::rel(1)),
                   plot.subtitle = ggplot2::element_text(size = ggplot2::rel(0.85)),
                   legend.text = ggplot2::element_text(size = ggplot2::rel(0.7)))
  if (!any(missing)) return(plot)
  plot +
    ggplot2::geom_sf(data = map[missing, ], ggplot2::aes(alpha = "no estimate"),
                     fill = "grey85", colour = if (is.na(border)) NA else "grey60",
                     linewidth = width) +
    ggplot2::scale_alpha_manual(name = NULL, values = 1, guide = ggplot2::guide_legend(order = 2L))
}
map_border_limit <- 3000L

# Values beyond the scale's range take the colour of its nearer end.
squish <- function(x, range) pmin(pmax(x, range[1L]), range[2L])

what_labels <- c(estimate = "Estimate", cv = "CV (%)", rmse = "RMSE")

# The legend's title names the unit: the indicator of the variable for its estimate and RMSE,
# percent for CVs.
legend_title <- function(indicator, what, variable) {
  title <- switch(what, estimate = indicator_title(indicator, variable), cv = "CV (%)",
                  rmse = paste("RMSE of the", indicator_title(indicator, variable, lower = TRUE)))
  paste(strwrap(title, 30L), collapse = "\n")
}
what_titles <- c(estimate = "estimate", cv = "coefficient of variation", rmse = "root MSE")

# "Mean of income": the name of the indicator (a standard one in lower case with `lower`) and
# of the variable it is computed from.
indicator_title <- function(indicator, variable, lower = FALSE) {
  labels <- c(mean = "Mean", q10 = "10th percentile", q25 = "1st quartile", q50 = "Median",
              q75 = "3rd quartile", q90 = "90th percentile", fgt0 = "Head count ratio",
              fgt1 = "Poverty gap", gini = "Gini coefficient", qsr = "Quintile share ratio")
  name <- if (indicator %in% names(labels)) labels[[indicator]] else indicator
  if (lower && indicator %in% names(labels)) name <- tolower(name)
  paste(name, "of", variable)
}

# The name of the variable whose area indicators `x` estimates: the response of its model.
response_name <- function(x) {
  model <- if (inherits(x, "tavren_ebp")) x$fit else x
  paste(deparse(stats::formula(model)[[2L]]), collapse = "")
}

# Every result as one long table: per area and indicator its `area`, `indicator`, `direct`,
# `direct_cv`, the model's `estimate` and, with MSEs, its `rmse` and `cv`; built on the quality
# tables of as.data.frame(), so that it shows whatever they show.
result_table <- function(x) {
  table <- as.data.frame(x)
  if (inherits(x, "tavren_ebp")) {
    names(table)[names(table) == "ebp"] <- "estimate"
    return(table)
  }
  names(table)[names(table) == "eblup"] <- "estimate"
  data.frame(table[1L], indicator = "mean", table[-1L])
}

result_classes <- c("tavren_fit", "tavren_ebp", "tavren_fh")

check_result <- function(x, call) {
  if (!inherits(x, result_classes)) {
    stop_input(sprintf(paste("`x` must be a result of bhf_fit(), bhf_mse(), bhf_ebp(), fh_fit()",
                             "or fh_mse(), not %s."), describe_type(x)), call)
  }
}

# Stops with an error of class "tavren_error_dependency" unless the packages `packages`, needed
# to `purpose`, are installed.
check_installed <- function(packages, purpose, call) {
  absent <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(absent)) {
    stop(errorCondition(
      sprintf("To %s, install the %s %s: install.packages(%s).", purpose,
              if (length(absent) == 1L) "package" else "packages", format_labels(absent),
              paste0('c(', paste0('"', absent, '"', collapse = ", "), ')')),
      class = c("tavren_error_dependency", "tavren_error"), call = call))
  }
}

check_indicator <- function(indicator, table, call) {
  known <- unique(table$indicator)
  if (!is.character(indicator) || !length(indicator) || anyNA(indicator) ||
      !all(indicator %in% known)) {
    stop_input(sprintf("`indicator` must name indicators of `x` (%s), not %s.",
                       paste(known, collapse = ", "),
                       if (is.character(indicator) && length(indicator)) {
                         format_labels(setdiff(indicator, known))
                       } else format_value(indicator)), call)
  }
  unique(indicator)
}

check_what <- function(what, table, call) {
  choices <- names(what_labels)
  if (!is.character(what) || !length(what) || !all(what %in% choices)) {
    stop_input(sprintf("`what` must be one or more of %s, not %s.",
                       paste0('"', choices, '"', collapse = ", "), format_value(what)), call)
  }
  if (any(what != "estimate") && is.null(table$cv)) {
    stop_input(paste("`what` asks for CVs or RMSEs, but `x` has no MSEs: run bhf_mse() or",
                     "fh_mse(), or bhf_ebp() with `B`."), call)
  }
  unique(what)
}

map_extensions <- c("gpkg", "shp", "geojson", "json", "kml", "gml")

# The map as an sf object of polygons: `map` itself or the file it names.
read_map <- function(map, call) {
  if (is.character(map) && length(map) == 1L && !is.na(map)) {
    extension <- tolower(tools::file_ext(map))
    if (!extension %in% map_extensions) {
      stop_input(sprintf("`map` must be an sf object or the path of a %s file, not \"%s\".",
                         paste0(".", map_extensions, collapse = ", "), map), call)
    }
    if (!file.exists(map)) stop_input(sprintf("`map` names a file that does not exist: \"%s\".", map), call)
    map <- sf::st_read(map, quiet = TRUE)
  }
  if (!inherits(map, "sf")) {
    stop_input(sprintf(paste("`map` must be an sf object with a geometry column of the areas'",
                             "polygons (see sf::st_as_sf()), not %s%s."), describe_type(map),
                       if (is.data.frame(map)) " without a geometry column" else ""), call)
  }
  types <- unique(as.character(sf::st_geometry_type(map)))
  if (!all(types %in% c("POLYGON", "MULTIPOLYGON"))) {
    stop_input(sprintf("`map` must hold polygons, not %s geometries.",
                       format_labels(setdiff(types, c("POLYGON", "MULTIPOLYGON")))), call)
  }
  map
}

# The area labels of the map, as text, from its column `area_col`.
check_area_col <- function(area_col, map, call) {
  columns <- setdiff(names(map), attr(map, "sf_column"))
  if (!is.character(area_col) || length(area_col) != 1L || !area_col %in% columns) {
    stop_input(sprintf("`area_col` must name the column of `map` with the area labels (one of %s), not %s.",
                       format_labels(columns), format_value(area_col)), call)
  }
  labels <- as.character(map[[area_col]])
  check_unique_labels(labels, "map", call)
  labels
}

# Every area of the result must be on the map; the map may hold more (drawn without estimate).
check_map_areas <- function(map_labels, areas, call) {
  absent <- setdiff(as.character(areas), map_labels)
  if (length(absent)) {
    stop_input(sprintf(paste("`map` must hold every area of `x`, but %s; the map's labels are",
                             "%s; %d areas of the map have no estimate."),
                       format_labels_with(absent, "is missing", "are missing"),
                       format_labels(map_labels), length(setdiff(map_labels, areas))), call)
  }
}

#' Write the results to a spreadsheet or a CSV file
#'
#' Writes the tables of a small-area report, with readable column names and numbers stored as
#' numbers, one table per sheet under a single header row, so that every sheet reads back as a
#' data frame with numeric columns. An `.xlsx` workbook has the sheets `Quality` (the quality
#' table of `as.data.frame(x)`: per area the direct estimate and the model's, with their CVs),
#' `Fit` (one row of fit statistics from [glance()]), `Coefficients` (the coefficients from
#' [tidy()]) and, for an EBP, `Indicators` (per area every indicator's EBP with its MSE and CV).
#' A `.csv` file holds the quality table alone.
#'
#' @param x A result: a `tavren_fit` from [bhf_fit()] or [bhf_mse()], a `tavren_ebp` from
#'   [bhf_ebp()], or a `tavren_fh` from [fh_fit()] or [fh_mse()].
#' @param file The path of the file to write, ending in `.xlsx` (needs the `openxlsx`
#'   package) or `.csv`. An existing file is overwritten.
#' @param ... Nothing: other arguments are refused.
#' @return `file`, invisibly.
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels))
#' path <- tempfile(fileext = ".csv")
#' write_results(bhf_mse(fit, method = "analytic"), path)
#' read.csv(path, check.names = FALSE)
#' @export
write_results <- function(x, file, ...) {
  call <- sys.call()
  check_dots_empty(...)
  check_result(x, call)
  if (!is.character(file) || length(file) != 1L || is.na(file) ||
      !tolower(tools::file_ext(file)) %in% c("xlsx", "csv")) {
    stop_input(sprintf("`file` must be the path of an .xlsx or .csv file, not %s.",
                       format_value(file)), call)
  }
  if (!dir.exists(dirname(file))) {
    stop_input(sprintf("`file` must be in a folder that exists, not \"%s\".", dirname(file)), call)
  }
  sheets <- report_sheets(x)
  if (tolower(tools::file_ext(file)) == "csv") {
    utils::write.csv(sheets$Quality, file, row.names = FALSE, na = "")
    return(invisible(file))
  }
  check_installed("openxlsx", "write .xlsx files", call)
  workbook <- openxlsx::createWorkbook()
  for (name in names(sheets)) {
    openxlsx::addWorksheet(workbook, name)
    openxlsx::writeData(workbook, name, sheets[[name]], keepNA = FALSE)
    # Widths from the headers: "auto" would measure every cell, slow for 100,000 areas.
    openxlsx::setColWidths(workbook, name, cols = seq_along(sheets[[name]]),
                           widths = pmax(12, nchar(names(sheets[[name]])) + 2))
    openxlsx::freezePane(workbook, name, firstRow = TRUE)
  }
  openxlsx::saveWorkbook(workbook, file, overwrite = TRUE)
  invisible(file)
}

# The sheets of the report of `x`: one data frame each, readably named.
report_sheets <- function(x) {
  sheets <- list(Quality = readable_names(as.data.frame(x)),
                 Fit = readable_names(generics::glance(x)),
                 Coefficients = readable_names(generics::tidy(x)))
  if (inherits(x, "tavren_ebp")) {
    wide <- as.data.frame(x, form = "wide")
    kept <- !grepl("_(direct|direct_se|direct_cv|rmse|cv_gain)$", names(wide))
    sheets$Indicators <- readable_names(wide[kept])
  }
  sheets
}

# Column names for readers of a report: "direct_cv" becomes "Direct CV (%)" and, in the wide
# EBP table, "fgt0_mse" becomes "fgt0 MSE". Names it does not know stay as they are.
readable_names <- function(table) {
  words <- c(area = "Area", n = "Sample size", N = "Population size", indicator = "Indicator",
             direct = "Direct estimate", direct_se = "Direct SE", direct_cv = "Direct CV (%)",
             eblup = "EBLUP", ebp = "EBP", mse = "MSE", rmse = "RMSE", cv = "CV (%)",
             cv_gain = "CV gain", term = "Term", estimate = "Estimate", std.error = "Std. error",
             statistic = "Statistic", p.value = "p-value", conf.low = "Lower bound",
             conf.high = "Upper bound", nobs = "Observations", n_areas = "Areas",
             sigma2_u = "sigma2_u", sigma2_e = "sigma2_e", sigma2_v = "sigma2_v", icc = "ICC",
             logLik = "Log-likelihood", AIC = "AIC", BIC = "BIC", method = "Method",
             converged = "Converged", transformation = "Transformation", lambda = "lambda",
             L = "Monte Carlo censuses", poverty_line = "Poverty line")
  name <- names(table)
  known <- name %in% names(words)
  name[known] <- words[name[known]]
  # <indicator>_<measure> of the wide EBP table.
  parts <- regmatches(name, regexec("^(.+)_(mse|cv)$", name))
  for (i in which(!known & lengths(parts) == 3L)) {
    name[i] <- paste(parts[[i]][2L], words[[parts[[i]][3L]]])
  }
  names(table) <- name
  table
}

# The data pronoun of ggplot2's aes(), bound when the plot is built.
utils::globalVariables(".data")
