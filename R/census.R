# The one reader of unit-level census data (`pop_data`), shared by bhf_fit() (population means
# and sizes) and bhf_ebp() (the Monte Carlo censuses): one rule for area labels (by value), one
# area order (sorted values, or level order for a factor), one set of checks, and one native pass
# over blocks of whole areas for the covariate sums and the linear predictors.

# The census as its readers need it, from `pop_data` and the model sample (its terms, levels,
# area labels and counts):
# - `labels`, the census areas in order (sorted by value; a factor's in level order), `m`;
# - `N`, the units of every area that the readers use, and `dropped`, those left out for missing
#   covariates (only with `drop_missing`; the caller warns with warn_dropped_census_units());
# - `start`, offsets (from 0, m + 1 entries) of the areas in the grouping of the used units by
#   area, and `order`, the census rows in that grouping, or NULL when they are the rows
#   themselves (a census sorted by area, with nothing dropped), which saves 4 bytes a unit; not
#   formed without `grouping` (for census_means(), which reads the rows as they come); `sorted`
#   says whether the rows are already grouped by area in that order;
# - `rows`, the census rows, `row_area()`, the census area (1-based) of given rows, and
#   `incomplete`, whether each row was left out (FALSE when none was);
# - `codes`, the 0-based census area of every sample unit;
# - `design` and `columns` (census_design(), census_columns()) for reading blocks of areas;
# - `linked`, with `link`, the census units that are sample units (census_links()).
# The area column is read `rows` at a time, with the garbage of each read collected: hashing it
# whole would take about 17 bytes a unit.
read_census <- function(pop_data, key, sample, drop_missing, call, link = NULL,
                        rows = 1048576L, grouping = TRUE) {
  design <- census_design(pop_data, key, sample, call)
  columns <- census_columns(pop_data, key, design$terms, call)
  area <- .subset2(pop_data, key)
  if (anyNA(area)) {
    stop_input(sprintf("`pop_data` must give the area of every unit; %d units have none in %s.",
                       sum(is.na(area)), paste("column", format_labels(key))), call)
  }
  missing <- missing_by_column(columns)
  incomplete <- incomplete_rows(columns, missing, drop_missing, call)
  # Areas are told apart by value; a factor's by its codes, which map to its levels one to one.
  values <- function(chunk) {
    v <- .subset(area, chunk)
    if (is.factor(v)) unclass(v) else v
  }
  seen <- list(first = values(integer(0)), counts = integer(0), grouped = TRUE, last = 1L)
  n <- length(area)
  for (from in seq_len(ceiling(n / rows)) * rows - rows + 1) {
    gc(full = FALSE)  # the previous read's garbage, as in walk_census()
    seen <- count_areas(seen, values(seq.int(from, min(n, from + rows - 1))))
  }
  # Census index (1-based) of the areas in order of first appearance.
  sorted <- order(seen$first, method = "radix")
  index <- integer(length(sorted))
  index[sorted] <- seq_along(sorted)
  labels <- seen$first[sorted]
  if (is.factor(area)) labels <- factor(levels(area)[labels], levels(area))
  m <- length(labels)
  row_area <- function(chunk) index[match(values(chunk), seen$first)]
  dropped <- tabulate(row_area(which(incomplete)), m)
  N <- seen$counts[sorted] - dropped
  codes <- match_sample_areas(sample$labels, labels, "pop_data", call, all = TRUE) - 1L
  check_census_areas(labels, N + dropped, codes, sample, call)
  if (any(N == 0)) {
    stop_input(sprintf("`pop_data` must have units with complete covariates in every area; %s.",
                       format_labels_with(as.character(labels[N == 0]), "has none", "have none")),
               call)
  }
  sorted <- seen$grouped && !is.unsorted(index) && !any(incomplete)
  order <- if (grouping && !sorted) {
    by_area <- row_area(seq_len(n))
    by_area[incomplete] <- NA
    order(by_area, na.last = NA, method = "radix")
  }
  census <- list(labels = labels, m = m, N = N, dropped = dropped, missing = missing,
                 start = c(0L, cumsum(N)), order = order, codes = codes[sample$unit_area],
                 design = design, columns = columns, rows = n, sorted = sorted,
                 row_area = row_area, incomplete = incomplete)
  if (!is.null(link)) census$linked <- census_links(census, pop_data, link, sample, incomplete,
                                                    call)
  census
}

# The census areas seen so far (`first`, in order of first appearance), their numbers of units
# (`counts`) and whether their rows were `grouped` by area, which holds while the codes in order of
# first appearance never decrease (`last` is the latest code), updated with the area values `v` of
# the next census rows.
count_areas <- function(seen, v) {
  first <- unique(c(seen$first, v))  # the areas seen before stay first, in their order
  codes <- match(v, first)
  list(first = first,
       counts = c(seen$counts, integer(length(first) - length(seen$counts))) +
         tabulate(codes, length(first)),
       grouped = seen$grouped && (!length(v) || codes[1L] >= seen$last) && !is.unsorted(codes),
       last = if (length(v)) codes[length(codes)] else seen$last)
}

# The missing values of the census columns that have any, by column.
missing_by_column <- function(columns) {
  with_na <- names(columns)[vapply(columns, anyNA, logical(1))]
  vapply(columns[with_na], function(v) sum(is.na(v)), numeric(1))
}

# Whether each census row has a missing covariate (FALSE when none has): an input error that
# counts them by column unless `drop_missing` (na.action = na.omit) leaves those rows out.
incomplete_rows <- function(columns, missing, drop_missing, call) {
  if (!length(missing)) return(FALSE)
  if (!drop_missing) {
    stop_input(sprintf(paste("`pop_data` has missing covariate values (%s); complete them, or pass",
                             "`na.action = na.omit` to leave those units out."),
                       format_counts(missing)), call)
  }
  Reduce(`|`, lapply(columns[names(missing)], is.na))
}

# '3 in "x", 1 in "z"': counts of named things, the first few.
format_counts <- function(counts, max = 5L) {
  shown <- paste(sprintf('%d in "%s"', utils::head(counts, max), utils::head(names(counts), max)),
                 collapse = ", ")
  if (length(counts) > max) shown <- sprintf("%s and %d more", shown, length(counts) - max)
  shown
}

# The classed warning of the units that read_census() left out of `census` for missing
# covariates, counted by column and by area; `left_out` says of what.
warn_dropped_census_units <- function(census, left_out, call) {
  by_area <- stats::setNames(census$dropped, as.character(census$labels))[census$dropped > 0]
  warning(warningCondition(
    sprintf("%d census units with missing covariate values (%s; by area: %s) were left out %s.",
            sum(by_area), format_counts(census$missing), format_counts(by_area), left_out),
    class = c("tavren_warning_census_missing", "tavren_warning"), call = call))
}

# The population size of every census area, the one rule of bhf_fit() and bhf_ebp(): all its
# census units, those left out for missing covariates included. They are units of the population
# whose covariates are unknown, not units outside it: they leave the covariate means (which then
# stand for them too), but an area's size, its finite-population correction and its default share
# in benchmark() are those of its whole population.
census_population_sizes <- function(census) {
  census$N + census$dropped
}

# Every sampled area is in the census (match_sample_areas()), with at least as many census units
# (`sizes`) as sample units: the sample is drawn from it.
check_census_areas <- function(labels, sizes, codes, sample, call) {
  short <- sizes[codes + 1L] < sample$counts
  if (any(short)) {
    stop_input(sprintf(paste("`pop_data` must have at least as many units as the sample in every",
                             "area, as the sample is drawn from it; %s."),
                       paste(utils::head(sprintf('"%s" has %d census and %d sample units',
                                                 sample$labels[short], sizes[codes[short] + 1L],
                                                 sample$counts[short]), 5L),
                             collapse = ", ")), call)
  }
}

# The census units that are the sample's own units, found by the identifier column `link` present
# in both: `position`, their places (1-based, ascending) in the grouping of the census units by
# area; `unit`, the sample unit at each; `counts`, how many each census area has. Every sample
# unit must be in the census, once, in its own area, with complete covariates.
census_links <- function(census, pop_data, link, sample, incomplete, call) {
  ids <- .subset2(pop_data, link)
  duplicated_ids <- unique(ids[duplicated(ids, incomparables = NA)])
  if (length(duplicated_ids)) {
    stop_input(sprintf("`link` must identify every unit of `pop_data` once; %s.",
                       format_labels_with(duplicated_ids, "appears more than once",
                                          "appear more than once")), call)
  }
  row <- match_labels(sample$link, ids, "pop_data", call)
  if (anyNA(row)) {
    stop_input(sprintf(paste("`link` must name a unit of `pop_data` for every sample unit;",
                             "%d sample units have none (%s)."),
                       sum(is.na(row)), format_labels(sample$link[is.na(row)])), call)
  }
  if (any(incomplete[row] %in% TRUE)) {
    stop_input(sprintf(paste("`pop_data` must have complete covariates at the units that `link`",
                             "names; %s."),
                       format_labels_with(sample$link[incomplete[row] %in% TRUE],
                                          "has missing ones", "have missing ones")), call)
  }
  position <- if (is.null(census$order)) row else match(row, census$order)
  area <- findInterval(position - 1L, census$start, rightmost.closed = FALSE)
  wrong <- area != census$codes + 1L
  if (any(wrong)) {
    stop_input(sprintf(paste("`link` must name census units of the sample unit's own area; %s."),
                       format_labels_with(sample$link[wrong], "is in another area",
                                          "are in other areas")), call)
  }
  sorted <- order(position)
  list(position = position[sorted], unit = sorted, counts = tabulate(area, census$m))
}

# ---- reading blocks of census areas ------------------------------------------------------------

# Groups of consecutive areas of `layout` (its `labels` and offsets `start`, from 0) with about
# `rows` census units each (at least one area), so that the census model matrix is never built
# whole.
census_chunks <- function(layout, rows) {
  m <- length(layout$labels)
  split(seq_len(m), layout$start[-(m + 1L)] %/% rows)
}

# Units (in the area grouping, from 1) of the consecutive areas `areas` of `layout`.
chunk_rows <- function(layout, areas) {
  first <- layout$start[areas[1L]] + 1L
  last <- layout$start[areas[length(areas)] + 1L]
  seq.int(first, length.out = last - first + 1L)
}

# The values `v` of the census rows in the grouping of the units by area (read_census()'s
# `order`), without those of the rows left out: reordered once, so that the blocks of areas
# read them at their units (chunk_rows()).
grouped_by_area <- function(v, census) {
  if (is.null(census$order)) v else v[census$order]
}

# The layout of the consecutive areas `areas` of `layout` on their own: labels and offsets from 0.
sub_layout <- function(layout, areas) {
  start <- layout$start[c(areas, areas[length(areas)] + 1L)]
  list(labels = layout$labels[areas], start = start - start[1L])
}

# The census rows of the consecutive census areas `areas`, read by `reader` (the census of
# read_census(), the coefficients `beta` and, when the model matrix is the census columns
# themselves, their names `plain`): their model matrix `X` (NULL when it is not built), the means
# of its columns by area and the linear predictors `eta` = X beta of the units, grouped by area.
read_areas <- function(areas, reader) {
  census <- reader$census
  design <- census$design
  units <- chunk_rows(census, areas)
  rows <- if (!is.null(census$order)) census$order[units]
  sizes <- census$N[areas]
  if (is.null(reader$plain)) {
    X <- census_model_matrix(design, census_chunk(census$columns, design$levels_of,
                                                  if (is.null(rows)) units else rows))
    summary <- chunk_summary_cpp(X, NULL, 0L, sizes, reader$beta, FALSE)
  } else {
    X <- NULL
    summary <- chunk_summary_cpp(unname(census$columns[reader$plain]), rows, units[1L] - 1L,
                                 sizes, reader$beta, "(Intercept)" %in% design$columns)
  }
  if (!summary$finite) {
    stop_not_finite(if (is.null(X)) {
      as.data.frame(census$columns[reader$plain])[if (is.null(rows)) units else rows, ,
                                                  drop = FALSE]
    } else X, design$call)
  }
  if (!all(is.finite(summary$eta))) {
    stop_input(paste("The linear predictors of some census units are not finite: the covariates",
                     "of `pop_data` are too large for the model; rescale them."), design$call)
  }
  list(X = X, means = matrix(summary$sums / sizes, length(areas),
                             dimnames = list(NULL, design$columns)),
       eta = summary$eta)
}

stop_not_finite <- function(X, call) {
  bad <- colSums(!is.finite(as.matrix(X)))
  stop_input(sprintf("The covariates of `pop_data` must give finite model-matrix values; %s.",
                     paste(sprintf('column "%s" is not finite for %d units', names(bad)[bad > 0],
                                   bad[bad > 0]), collapse = ", ")), call)
}

# The names of the census columns that make up the census model matrix, in its order after the
# intercept, when it is made of plain numeric columns (terms that are just a numeric column's
# name, no factor, function or interaction); NULL otherwise.
plain_census_columns <- function(design, columns) {
  names <- setdiff(design$columns, "(Intercept)")
  terms <- design$terms
  plain <- identical(attr(terms, "term.labels"), names) && all(names %in% names(columns)) &&
    identical(design$columns, c(if (attr(terms, "intercept") == 1L) "(Intercept)", names)) &&
    is.null(attr(terms, "offset")) &&
    all(vapply(columns[names], function(v) {
      (is.double(v) || is.integer(v)) && is.null(attributes(v))
    }, logical(1)))
  if (plain) names
}

# The covariate means of every census area (m x p, the model matrix's columns), about
# `chunk_size` rows at a time, so that memory beyond the census stays that of one block. A census
# sorted by area is read block by block of whole areas by read_areas(), straight from its columns
# when they are plain; any other is read in its own order, each block's model matrix summed by
# area natively, so that its rows never need to be grouped.
census_means <- function(census, chunk_size) {
  design <- census$design
  plain <- plain_census_columns(design, census$columns)
  if (census$sorted) {
    reader <- list(census = census, beta = numeric(length(design$columns)), plain = plain)
    return(do.call(rbind, lapply(census_chunks(census, chunk_size), function(areas) {
      gc(full = FALSE)
      read_areas(areas, reader)$means
    })))
  }
  intercept <- "(Intercept)" %in% design$columns
  sums <- 0
  for (from in seq(1, census$rows, by = chunk_size)) {
    gc(full = FALSE)
    rows <- seq.int(from, min(census$rows, from + chunk_size - 1))
    if (any(census$incomplete)) rows <- rows[!census$incomplete[rows]]
    X <- if (is.null(plain)) {
      census_model_matrix(design, census_chunk(census$columns, design$levels_of, rows))
    } else {
      do.call(cbind, c(if (intercept) list(1), lapply(census$columns[plain], `[`, rows)))
    }
    part <- sum_by_area_cpp(X, census$row_area(rows) - 1L, census$m)
    if (!all(is.finite(part))) stop_not_finite(X, design$call)
    sums <- sums + part
  }
  matrix(sums / census$N, census$m, dimnames = list(NULL, design$columns))
}

# ---- the census model matrix -------------------------------------------------------------------

# The census columns that the covariates of the model read, by name; an error lists any absent.
census_columns <- function(pop_data, key, terms, call) {
  needed <- all.vars(attr(terms, "variables"))
  absent <- setdiff(c(key, needed), names(pop_data))
  if (length(absent)) {
    stop_input(sprintf("`pop_data` must have the area column and the covariates of `formula`; %s.",
                       format_labels_with(absent, "is missing", "are missing")), call)
  }
  stats::setNames(lapply(needed, function(v) .subset2(pop_data, v)), needed)
}

# For each census column that is itself a factor of the model, the sample's levels and the
# position of each census level among them. The levels with units must be the same in both: a
# census level that no sample unit has would get a coefficient the sample cannot estimate, and a
# sampled level without census units means that the census does not describe the population the
# sample was drawn from (the same variable coded otherwise, say). Either is an input error, never a
# silent zero.
census_level_maps <- function(columns, xlevels, call) {
  plain <- intersect(names(xlevels), names(columns))
  lapply(stats::setNames(plain, plain), function(v) {
    values <- columns[[v]]
    census_levels <- if (is.factor(values)) levels(values) else sort(unique(as.character(values)))
    position <- match(census_levels, xlevels[[v]])
    present <- !is.na(census_levels)
    if (is.factor(values)) present <- present & tabulate(values, length(census_levels)) > 0
    unseen <- census_levels[is.na(position) & present]
    absent <- setdiff(xlevels[[v]], census_levels[present])
    if (length(absent)) {
      stop_input(sprintf(paste("`pop_data` column \"%s\" has no units at %s, which sample units",
                               "have; code the variable alike in `data` and `pop_data`, or merge",
                               "the level with another in both."),
                         v, paste(if (length(absent) == 1L) "level" else "levels",
                                  format_labels(absent))), call)
    }
    if (length(unseen)) {
      stop_input(sprintf(paste("`pop_data` column \"%s\" has units at %s that no sample unit has;",
                               "merge such a level with another or sample units at it."),
                         v, paste(if (length(unseen) == 1L) "level" else "levels",
                                  format_labels(unseen))), call)
    }
    list(levels = xlevels[[v]], position = if (is.factor(values)) position)
  })
}

# Rows `rows` of the census columns as a data frame whose factors carry the sample's levels.
census_chunk <- function(columns, levels_of, rows) {
  chunk <- lapply(names(columns), function(v) {
    map <- levels_of[[v]]
    if (is.null(map)) return(columns[[v]][rows])
    values <- .subset(columns[[v]], rows)
    codes <- if (is.null(map$position)) match(values, map$levels) else map$position[values]
    structure(codes, levels = map$levels, class = "factor")
  })
  structure(stats::setNames(chunk, names(columns)), class = "data.frame",
            row.names = c(NA_integer_, -length(rows)))
}

# What the census model matrix takes from the sample, and no census data, so that it can travel
# to other processes: the terms without the response (with their `predvars`), the sample's
# factor levels and contrasts, and for each census column that is a factor of the model the map
# of its levels to the sample's (census_level_maps(), which refuses levels without sample units).
census_design <- function(pop_data, key, sample, call) {
  check_data_frame(pop_data, "pop_data", call)
  terms <- stats::delete.response(sample$terms)
  columns <- census_columns(pop_data, key, terms, call)
  list(terms = terms, key = key, columns = colnames(sample$X), xlevels = sample$xlevels,
       contrasts = attr(sample$X, "contrasts"),
       levels_of = census_level_maps(columns, sample$xlevels, call), call = call)
}

# The model matrix of a census chunk under the sample's terms, levels and contrasts.
census_model_matrix <- function(design, chunk) {
  # Factors made inside the formula (factor(code), interaction(a, b)) keep the sample's levels
  # through `xlev`; the census's own factor columns already carry them.
  xlev <- design$xlevels[setdiff(names(design$xlevels), names(chunk))]
  tryCatch({
    mf <- stats::model.frame(design$terms, chunk, na.action = stats::na.pass, xlev = xlev)
    if (!is.null(classes <- attr(design$terms, "dataClasses"))) {
      stats::.checkMFClasses(classes, mf)
    }
    stats::model.matrix(design$terms, mf, contrasts.arg = design$contrasts)
  }, error = function(e) {
    stop_input(paste("The covariates of `formula` could not be evaluated on `pop_data`:",
                     conditionMessage(e)), design$call)
  })
}
