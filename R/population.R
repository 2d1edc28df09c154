# The population tables of the areas to predict, matched to the sample's areas by label, and
# those tables built from unit-level census data.

# The areas to predict, their covariate means and sizes, and the area code of every sample
# unit. Codes 1..M are the rows of `pop_means`; sampled areas that it leaves out get codes
# M + 1, ... and rows of the sample's covariate means, so that their units still inform the fit.
# `pop_arg` names `pop_means` in errors; `subset` is for tables that choose some areas to predict
# (match_sample_areas()).
match_populations <- function(pop_means, pop_sizes, key, sample, call, pop_arg = "pop_means",
                              subset = FALSE) {
  check_data_frame(pop_means, pop_arg, call)
  if (!key %in% names(pop_means)) {
    stop_input(sprintf('`%s` must have the area column "%s".', pop_arg, key), call)
  }
  labels <- pop_means[[key]]
  if (anyNA(labels)) stop_input(sprintf("`%s` must not have missing area labels.", pop_arg), call)
  check_unique_labels(labels, pop_arg, call)

  area_code <- match_sample_areas(sample$labels, labels, pop_arg, call, subset = subset)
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

# The one rule for matching the sample's areas to those of a population table (`pop_means`,
# `pop_data`, ...; `arg` names it): the position of each sampled area (`sample_labels`) among the
# table's `labels`, NA where the table lacks it. A table that has none of the sampled areas is an
# input error: its labels are written otherwise (case, spaces, leading zeros), and every area
# would get a synthetic estimate. A table that lacks some of them leaves those areas unpredicted,
# with a warning of class `tavren_warning_areas` that names them; with `all`, as for a census,
# from which the sample was drawn, it is an input error. A `subset` table (predict()'s `newdata`)
# chooses the areas to predict, any of them: neither check applies.
match_sample_areas <- function(sample_labels, labels, arg, call, all = FALSE, subset = FALSE) {
  codes <- match_labels(sample_labels, labels, arg, call)
  absent <- is.na(codes)
  if (subset || !any(absent)) return(codes)
  shown <- function(x) format_labels(as.character(x), max = 3L)
  if (all(absent)) {
    stop_input(sprintf(paste("`%s` must label the areas as the sample does, but has none of the",
                             "%d sampled areas (sample: %s; `%s`: %s). Write the labels alike",
                             "(case, spaces, leading zeros)."),
                       arg, length(sample_labels), shown(sample_labels), arg, shown(labels)), call)
  }
  missing_labels <- as.character(sample_labels[absent])
  if (all) {
    stop_input(sprintf("`%s` must have units in every area of the sample; %s.", arg,
                       format_labels_with(missing_labels, "has none", "have none")), call)
  }
  warning(warningCondition(
    sprintf(paste("`%s` lacks %d of the %d sampled areas (%s): their units inform the fit, but",
                  "they are not predicted. Add them to `%s` to predict them."),
            arg, length(missing_labels), length(sample_labels), format_labels(missing_labels),
            arg),
    class = c("tavren_warning_areas", "tavren_warning"), call = call))
  codes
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

# The population tables that bhf_fit() takes (`pop_means` keyed by the area column `key`, and
# `pop_sizes`) from `pop_data`, one row per population unit, read by read_census(). The census
# goes through the sample's own terms: their `predvars` (the centring of scale(), the basis of
# poly() and splines), the sample's factor levels and contrasts, as predict.lm() applies them to
# new data. An explicit `pop_sizes` wins over the census counts. Missing covariate values are an
# error unless the user's own `na.action` (NULL when not given) drops them: those units then
# leave the means but still count in the population sizes.
census_tables <- function(pop_data, key, sample, pop_sizes, na.action, call,
                          chunk_size = getOption("tavren.chunk_size", 262144L)) {
  chunk_size <- check_whole_number(chunk_size, "tavren.chunk_size", call)
  census <- read_census(pop_data, key, sample, drops_missing(na.action), call, grouping = FALSE)
  if (any(census$dropped > 0)) {
    warn_dropped_census_units(census,
                              "of the covariate means; they still count in the population sizes",
                              call)
  }
  means <- census_means(census, chunk_size)
  pop_means <- data.frame(census$labels, means[, colnames(means) != "(Intercept)", drop = FALSE],
                          check.names = FALSE)
  names(pop_means)[[1L]] <- key
  if (is.null(pop_sizes)) {
    pop_sizes <- stats::setNames(data.frame(census$labels, census_population_sizes(census)),
                                 c(key, "N"))
  }
  list(pop_means = pop_means, pop_sizes = pop_sizes)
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
