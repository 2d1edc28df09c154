# The population tables of the areas to predict, matched to the sample's areas by label, and
# those tables built from unit-level census data.

# The areas to predict, their covariate means and sizes, and the area code of every sample
# unit. Codes 1..M are the rows of `pop_means`; sampled areas that it leaves out get codes
# M + 1, ... and rows of the sample's covariate means, so that their units still inform the fit.
# `pop_arg` names `pop_means` in errors.
match_populations <- function(pop_means, pop_sizes, key, sample, call, pop_arg = "pop_means") {
  check_data_frame(pop_means, pop_arg, call)
  if (!key %in% names(pop_means)) {
    stop_input(sprintf('`%s` must have the area column "%s".', pop_arg, key), call)
  }
  labels <- pop_means[[key]]
  if (anyNA(labels)) stop_input(sprintf("`%s` must not have missing area labels.", pop_arg), call)
  check_unique_labels(labels, pop_arg, call)

  area_code <- match_labels(sample$labels, labels, pop_arg, call)
  M <- length(labels)
  extra <- which(is.na(area_code))
  area_code[extra] <- M + seq_along(extra)
  m <- M + length(extra)
  counts <- integer(m)
  counts[area_code] <- sample$counts
  Xmean <- population_means(pop_means, sample, pop_arg, call)
  Npop <- population_sizes(pop_sizes, key, labels, counts[seq_len(M)], call)
  if (length(extra)) {
    unit_means <- rowsum(sample$X, sample$unit_area, reorder = TRUE) / sample$counts
    Xmean <- rbind(Xmean, unit_means[extra, , drop = FALSE])
    Npop <- c(Npop, rep(Inf, length(extra)))
  }
  list(labels = labels, M = M, m = m, codes = area_code[sample$unit_area],
       area_code = area_code, counts = counts, Xmean = Xmean, Npop = Npop)
}

# Positions of `x` in `table`, comparing values: integer and double labels as numbers (1e5 is
# 100000L), factor and character labels as text, and text against numbers by the number it
# reads as. `table` names its argument in errors.
match_labels <- function(x, table, arg, call) {
  as_plain <- function(v) if (is.factor(v)) levels(v)[v] else v
  # Text against numbers: every text label must read as a number.
  as_number <- function(v) {
    number <- suppressWarnings(as.numeric(v))
    unread <- is.na(number) & !is.na(v)
    if (any(unread)) {
      stop_input(sprintf("`%s` must label areas as the sample does, by numbers or by text; %s.",
                         arg, format_labels_with(v[unread], "is not a number", "are not numbers")),
                 call)
    }
    number
  }
  x <- as_plain(x)
  table <- as_plain(table)
  if (is.character(x) && is.numeric(table)) {
    x <- as_number(x)
  } else if (is.numeric(x) && is.character(table)) {
    table <- as_number(table)
  } else if (typeof(x) != typeof(table) && !(is.numeric(x) && is.numeric(table))) {
    stop_input(sprintf("`%s` must label areas as the sample does, with %s values, not %s ones.",
                       arg, typeof(x), typeof(table)), call)
  }
  match(x, table, incomparables = NA)
}

# The population counterpart of the model matrix: one row per area, 1 for the intercept.
population_means <- function(pop_means, sample, pop_arg, call) {
  columns <- colnames(sample$X)
  needed <- setdiff(columns, "(Intercept)")
  absent <- setdiff(needed, names(pop_means))
  if (length(absent)) {
    stop_input(sprintf("`%s` must have a column for every covariate of the model matrix; %s.",
                       pop_arg, format_labels_with(absent, "is missing", "are missing")), call)
  }
  check_level_columns(pop_means, sample$factors, call)
  Xmean <- matrix(1, nrow(pop_means), length(columns), dimnames = list(NULL, columns))
  for (column in needed) {
    values <- pop_means[[column]]
    if (!(is.numeric(values) || is.logical(values)) || !all(is.finite(values))) {
      stop_input(sprintf('`%s` column "%s" must hold finite numbers.', pop_arg, column), call)
    }
    Xmean[, column] <- values
  }
  Xmean
}

# Population shares in `pop_means` of factor levels without sample units: a column named as
# model.matrix() would name the level's indicator, with a non-zero value.
check_level_columns <- function(pop_means, factors, call) {
  for (v in names(factors$sampled)) {
    unsampled <- setdiff(factors$declared[[v]], factors$sampled[[v]])
    columns <- paste0(v, unsampled)
    has_share <- vapply(columns, function(column) {
      values <- pop_means[[column]]
      is.numeric(values) && any(values != 0, na.rm = TRUE)
    }, logical(1))
    check_unsampled_levels(v, unsampled[has_share], call)
  }
}

# A level with population share but no sample unit has no coefficient: its units would be
# predicted as the reference level.
check_unsampled_levels <- function(variable, levels, call) {
  if (length(levels)) {
    one <- length(levels) == 1L
    stop_input(sprintf(paste("The factor \"%s\" has population share at %s %s but no sample units,",
                             "so %s cannot be estimated; merge %s with a sampled level in `data`",
                             "and the population tables."),
                       variable, if (one) "level" else "levels", format_labels(levels),
                       if (one) "its effect" else "their effects", if (one) "it" else "them"),
               call)
  }
}

# Population size of every area of `labels`: Inf where no correction is wanted.
population_sizes <- function(pop_sizes, key, labels, counts, call) {
  if (is.null(pop_sizes)) return(rep(Inf, length(labels)))
  if (is.data.frame(pop_sizes)) {
    size_column <- setdiff(names(pop_sizes), key)
    if (!key %in% names(pop_sizes) || length(size_column) != 1L) {
      stop_input(sprintf('`pop_sizes` must be a named vector or a data frame with the area column "%s" and one column of sizes.', key), call)
    }
    sizes <- pop_sizes[[size_column]]
    size_labels <- pop_sizes[[key]]
  } else {
    sizes <- pop_sizes
    size_labels <- names(pop_sizes)
    if (is.null(size_labels)) {
      stop_input("`pop_sizes` must be named by area label, or be a data frame.", call)
    }
  }
  if (!is.numeric(sizes)) {
    stop_input(sprintf("`pop_sizes` must hold numbers, not %s.", describe_type(sizes)), call)
  }
  check_unique_labels(size_labels, "pop_sizes", call)
  position <- match_labels(labels, size_labels, "pop_sizes", call)
  N <- as.double(sizes)[position]
  unlisted <- is.na(position) & counts > 0
  if (any(unlisted)) {
    stop_input(sprintf("`pop_sizes` must have a size for every area of the sample; %s.",
                       format_labels_with(labels[unlisted], "is missing", "are missing")), call)
  }
  too_small <- !is.na(N) & N < pmax(counts, 1)
  if (any(too_small)) {
    stop_input(sprintf("`pop_sizes` must be at least the sample size of each area (and positive); %s.",
                       format_labels_with(labels[too_small], "is smaller", "are smaller")), call)
  }
  N
}

# ---- unit-level census data ------------------------------------------------------------------
# Area tables from unit-level census data: the mean of every model-matrix column and the number
# of units of every area, aggregated chunk by chunk without ever building the census model matrix.

# The population tables that bhf_fit() takes (`pop_means` keyed by the area column `key`, and
# `pop_sizes`) from `pop_data`, one row per population unit. The census goes through the sample's
# own terms: their `predvars` (the centring of scale(), the basis of poly() and splines), the
# sample's factor levels and contrasts, as predict.lm() applies them to new data. An explicit
# `pop_sizes` wins over the census counts. Missing covariate values are an error unless the user's
# own `na.action` (NULL when not given) drops them.
census_tables <- function(pop_data, key, sample, pop_sizes, na.action, call,
                          chunk_size = getOption("tavren.chunk_size", 262144L)) {
  chunk_size <- check_whole_number(chunk_size, "tavren.chunk_size", call)
  census <- aggregate_census(pop_data, key, sample, drops_missing(na.action), chunk_size, call)
  check_census_areas(census$labels, sample$labels, call)
  pop_means <- data.frame(census$labels, census$means[, colnames(census$means) != "(Intercept)",
                                                      drop = FALSE], check.names = FALSE)
  names(pop_means)[[1L]] <- key
  if (is.null(pop_sizes)) {
    pop_sizes <- stats::setNames(data.frame(census$labels, census$counts), c(key, "N"))
  }
  list(pop_means = pop_means, pop_sizes = pop_sizes)
}

# Sums of the model-matrix columns over the census units of each area, chunk_size rows at a time,
# so that memory beyond the census itself stays O(chunk_size p + m p). Returns the areas found
# (`labels`, sorted, or in level order for a factor), their covariate `means` (m x p) and unit
# `counts`. With drop_missing, units with missing covariates leave the means but stay counted.
aggregate_census <- function(pop_data, key, sample, drop_missing, chunk_size, call) {
  design <- census_design(pop_data, key, sample, call)
  columns <- census_columns(pop_data, key, design$terms, call)
  levels_of <- design$levels_of
  area <- .subset2(pop_data, key)
  if (anyNA(area)) {
    stop_input(sprintf("`pop_data` must give the area of every unit; %d units have none in %s.",
                       sum(is.na(area)), paste("column", format_labels(key))), call)
  }
  p <- ncol(sample$X)
  sums <- matrix(0, 0L, p, dimnames = list(NULL, colnames(sample$X)))
  counts <- used <- numeric(0)
  groups <- vector(mode = typeof(area), length = 0L)
  # Rows of `sums` for the groups that rowsum() named, adding those seen for the first time.
  slots_of <- function(names, group) {
    values <- as_group(names, group)
    slots <- match(values, groups)
    fresh <- is.na(slots)
    if (any(fresh)) {
      groups <<- c(groups, values[fresh])
      slots[fresh] <- length(groups) - sum(fresh) + seq_len(sum(fresh))
      sums <<- rbind(sums, matrix(0, sum(fresh), p))
      counts <<- c(counts, numeric(sum(fresh)))
      used <<- c(used, numeric(sum(fresh)))
    }
    slots
  }
  missing_by_column <- stats::setNames(numeric(length(columns)), names(columns))
  n <- length(area)
  for (start in seq(1, n, by = chunk_size)) {
    rows <- start:min(n, start + chunk_size - 1)
    chunk <- census_chunk(columns, levels_of, rows)
    complete <- if (any(vapply(chunk, anyNA, NA))) stats::complete.cases(chunk) else TRUE
    if (!all(complete)) missing_by_column <- missing_by_column + colSums(is.na(chunk))
    if (!drop_missing && any(missing_by_column > 0)) next  # an error follows: only count them
    # Group on the raw area values (a factor's codes), which rowsum() hashes once per chunk.
    group <- .subset(area, rows)
    if (!all(complete)) {
      left_out <- rowsum(rep(1, sum(!complete)), group[!complete], reorder = FALSE)
      at <- slots_of(rownames(left_out), group)
      counts[at] <- counts[at] + drop(left_out)
      chunk <- chunk[complete, , drop = FALSE]
      group <- group[complete]
      if (!length(group)) next
    }
    X <- census_model_matrix(design, chunk)
    part <- rowsum(X, group, reorder = FALSE)
    # A non-finite value (log(0), say) makes its group's sum non-finite too.
    if (!all(is.finite(part))) stop_not_finite(X, call)
    at <- slots_of(rownames(part), group)
    units <- part_counts(part, group)
    sums[at, ] <- sums[at, ] + part
    used[at] <- used[at] + units
    counts[at] <- counts[at] + units
  }
  report_missing(missing_by_column, drop_missing, call)
  # A factor's groups are its codes, so that sorting them puts the areas in level order.
  order <- order(groups)
  labels <- groups[order]
  if (is.factor(area)) labels <- factor(levels(area)[labels], levels(area))
  empty <- used[order] == 0
  if (any(empty)) {
    stop_input(sprintf("`pop_data` must have units with complete covariates in every area; %s.",
                       format_labels_with(as.character(labels[empty]), "has none", "have none")),
               call)
  }
  list(labels = labels, means = sums[order, , drop = FALSE] / used[order], counts = counts[order])
}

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
# position of each census level among them. A census level that no sample unit has would get a
# coefficient the sample cannot estimate: an input error, never a silent zero.
census_level_maps <- function(columns, xlevels, call) {
  plain <- intersect(names(xlevels), names(columns))
  lapply(stats::setNames(plain, plain), function(v) {
    values <- columns[[v]]
    census_levels <- if (is.factor(values)) levels(values) else sort(unique(as.character(values)))
    position <- match(census_levels, xlevels[[v]])
    unseen <- census_levels[is.na(position) & !is.na(census_levels)]
    if (is.factor(values)) {
      units <- tabulate(values, length(census_levels))
      unseen <- unseen[units[match(unseen, census_levels)] > 0]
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

stop_not_finite <- function(X, call) {
  bad <- colSums(!is.finite(X))
  stop_input(sprintf("The covariates of `pop_data` must give finite model-matrix values; %s.",
                     paste(sprintf('column "%s" is not finite for %d units', names(bad)[bad > 0],
                                   bad[bad > 0]), collapse = ", ")), call)
}

# Units per group of a rowsum() result: its intercept column when the model has one.
part_counts <- function(part, group) {
  if ("(Intercept)" %in% colnames(part)) return(part[, "(Intercept)"])
  drop(rowsum(rep(1, length(group)), group, reorder = FALSE))
}

# rowsum() names its groups by their values as text; back to the type of the area column.
as_group <- function(text, group) {
  if (is.integer(group)) as.integer(text) else if (is.double(group)) as.double(text) else text
}

report_missing <- function(missing_by_column, drop_missing, call) {
  missing_by_column <- missing_by_column[missing_by_column > 0]
  if (!length(missing_by_column)) return(invisible())
  detail <- paste(sprintf('%d in "%s"', missing_by_column, names(missing_by_column)),
                  collapse = ", ")
  if (!drop_missing) {
    stop_input(sprintf(paste("`pop_data` has missing covariate values (%s); complete them, or pass",
                             "`na.action = na.omit` to leave those units out of the covariate",
                             "means."), detail), call)
  }
  warning(warningCondition(
    sprintf(paste("Census units with missing covariate values (%s) were left out of the covariate",
                  "means; they still count in the population sizes."), detail),
    class = c("tavren_warning_census_missing", "tavren_warning"), call = call))
}

# TRUE when `pop_data` gives the population (and `pop_means` is absent), FALSE for `pop_means`.
check_population_source <- function(pop_means, pop_data, call) {
  if (is.null(pop_means) == is.null(pop_data)) {
    stop_input(paste("Give the population either as area tables (`pop_means`) or as unit-level",
                     "census data (`pop_data`), not",
                     if (is.null(pop_data)) "neither." else "both."), call)
  }
  !is.null(pop_data)
}

# Whether `na.action` drops a unit with a missing value (na.omit, na.exclude) rather than failing.
drops_missing <- function(na.action) {
  if (is.null(na.action)) return(FALSE)
  probe <- tryCatch(match.fun(na.action)(data.frame(x = NA)), error = function(e) NULL)
  is.data.frame(probe) && nrow(probe) == 0L
}

# Every sampled area must be in the census: its population mean cannot come from anywhere else.
check_census_areas <- function(labels, sample_labels, call) {
  absent <- sample_labels[is.na(match_labels(sample_labels, labels, "pop_data", call))]
  if (length(absent)) {
    stop_input(sprintf("`pop_data` must have units in every area of the sample; %s.",
                       format_labels_with(absent, "has none", "have none")), call)
  }
}
