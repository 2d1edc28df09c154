# Population weights of the EBP's indicators (bhf_ebp(pop_weights =)): the census column, its
# checks, its values for the units that the Monte Carlo censuses simulate or observe, and the
# sample's column of the same name for the direct estimates.

# The population weight of every census unit (pop_data's column `pop_weights`, as doubles) in the
# grouping of the units by area (grouped_by_area()), or NULL without one. Each row that the census
# keeps (those with complete covariates) must have a positive finite weight.
read_pop_weights <- function(pop_weights, pop_data, census, call) {
  if (is.null(pop_weights)) return(NULL)
  if (!is.character(pop_weights) || length(pop_weights) != 1L || is.na(pop_weights)) {
    stop_input(sprintf("`pop_weights` must be NULL or the name of a column of `pop_data`, not %s.",
                       format_value(pop_weights)), call)
  }
  if (!pop_weights %in% names(pop_data)) {
    stop_input(sprintf('`pop_weights` must name a column of `pop_data`; there is no column "%s".',
                       pop_weights), call)
  }
  grouped_by_area(check_pop_weight_values(.subset2(pop_data, pop_weights), pop_weights,
                                          "pop_data", kept = !census$incomplete, call), census)
}

# The values `w` of the weight column `column` of the table `table` ("pop_data" or "data") as
# doubles, when they are numeric and, at the rows `kept`, positive and finite with a finite sum;
# otherwise a classed error that names `pop_weights`, the column and the first offending rows.
check_pop_weight_values <- function(w, column, table, kept, call) {
  if (!is.numeric(w) || !is.null(dim(w))) {
    stop_input(sprintf('`pop_weights` must name a numeric column; column "%s" of `%s` is %s.',
                       column, table, describe_type(w)), call)
  }
  bad <- which(!(is.finite(w) & w > 0) & kept)
  if (length(bad)) {
    stop_input(sprintf(paste('`pop_weights` must be positive and finite; column "%s" of `%s` has',
                             "%d values that are missing, infinite, zero or negative (rows %s).",
                             "Correct them, or leave those units out."),
                       column, table, length(bad), format_rows(bad)), call)
  }
  # The indicators divide by sums of weights, which must stay finite. (w[TRUE] would copy w.)
  if (!is.finite(if (length(kept) == 1L) sum(w) else sum(w[kept]))) {
    stop_input(sprintf(paste('`pop_weights` must have a finite sum; column "%s" of `%s` does not:',
                             "rescale it."), column, table), call)
  }
  as.double(w)
}

# "4, 9, 12" or "4, 9, 12, 20, 31 and 7 more": the first few row numbers.
format_rows <- function(rows, max = 5L) {
  shown <- paste(utils::head(rows, max), collapse = ", ")
  if (length(rows) > max) shown <- sprintf("%s and %d more", shown, length(rows) - max)
  shown
}

# The population weights of the census units of the consecutive census areas `areas`, in the
# grouping of the units by area, or NULL without weights.
area_unit_weights <- function(census, areas) {
  if (is.null(census$weights)) return(NULL)
  census$weights[chunk_rows(census, areas)]
}

# The population of every census area: its population size (census_population_sizes()) or, with
# weights, the sum of its units' population weights, in which the units left out for missing
# covariates count at the mean weight of the area's other units (their own weight is not read).
# These are the default shares of benchmark().
population_totals <- function(census) {
  sizes <- census_population_sizes(census)
  if (is.null(census$weights)) return(sizes)
  w <- area_unit_weights(census, seq_len(census$m))
  diff(c(0, cumsum(w)[census$start[-1L]])) * (sizes / census$N)
}

# The population weights of the census units linked to the sample, in the order of `linked`
# (census_links()), or NULL without weights.
linked_unit_weights <- function(census, linked) {
  if (is.null(census$weights)) return(NULL)
  census$weights[linked$position]
}

# The weights of the sample units kept by model_sample() for bhf_ebp()'s direct estimates and
# poverty line, as direct_indicators() takes them: the design weights (`sample$weights`) times
# `data`'s column of the same name as the census weights, when it has one (checked as the census
# column); either alone where the other is absent, and NULL (unweighted) without both. Every
# indicator is free of the weights' scale, so each factor is rescaled first (scale_free_weights()):
# the product cannot overflow.
sample_direct_weights <- function(sample, pop_weights, data, call) {
  size <- if (!is.null(pop_weights) && pop_weights %in% names(data)) {
    rows <- kept_data_rows(sample, data)
    check_pop_weight_values(.subset2(data, pop_weights), pop_weights, "data",
                            kept = seq_len(nrow(data)) %in% rows, call)[rows]
  }
  design <- sample$weights
  if (is.null(design) || is.null(size)) return(if (is.null(design)) size else design)
  scale_free_weights(design) * scale_free_weights(size)
}
