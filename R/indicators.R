# Poverty and inequality indicators of an area's response vector: the standard set, computed
# natively (src/ebp.cpp), the poverty line they use, and the user's own indicator functions.

# Names of the standard indicators, in the order of the native routine's columns.
indicator_names <- c("mean", "q10", "q25", "q50", "q75", "q90", "fgt0", "fgt1", "gini", "qsr")

# The poverty line: 60 % of the sample median of the response by default, a positive number,
# or a function of the sample response that returns one. With `weights` (those of the direct
# estimates: design weights, times population weights where there are any), the median is the
# weighted one of the direct estimates' quantiles (direct_indicators()), an estimate of the
# population's median; equal weights give the sample median.
resolve_poverty_line <- function(poverty_line, y, call = sys.call(-1L), weights = NULL) {
  if (is.null(poverty_line)) return(0.6 * sample_median(y, weights))
  if (is.function(poverty_line)) {
    poverty_line <- tryCatch(poverty_line(y), error = function(e) {
      stop_input(paste("`poverty_line` failed on the sample response:", conditionMessage(e)), call)
    })
  }
  if (!is.numeric(poverty_line) || length(poverty_line) != 1L || !is.finite(poverty_line) ||
      poverty_line <= 0) {
    stop_input(sprintf("`poverty_line` must be (or return) one positive finite number, not %s.",
                       format_value(poverty_line)), call)
  }
  as.double(poverty_line)
}

# The median of y: stats::median() without weights, and with weights the weighted median of
# direct_indicators(), computed natively (compute_weighted_sorted_indicators() in src/ebp.cpp)
# on y and the weights rescaled by powers of 2, so that neither sum can overflow.
sample_median <- function(y, weights = NULL) {
  if (is.null(weights)) return(stats::median(y))
  order <- order(y, method = "radix")
  scale <- power_of_two(y)
  values <- sorted_indicators_by_area_cpp(y[order] / scale, c(0L, length(y)), 1,
                                          scale_free_weights(weights)[order])
  values[1L, match("q50", indicator_names)] * scale
}

# The user's indicators: a named list of functions of (y, line), with names unlike the
# standard ones.
check_custom_indicators <- function(custom, call = sys.call(-1L)) {
  if (is.null(custom)) return(list())
  labels <- names(custom)
  if (!is.list(custom) || is.null(labels) || any(labels == "") || anyDuplicated(labels) ||
      !all(vapply(custom, is.function, logical(1)))) {
    stop_input("`custom_indicators` must be a list of functions(y, line) with distinct names.", call)
  }
  clash <- intersect(labels, c(indicator_names, "area", "n", "N"))
  if (length(clash)) {
    stop_input(sprintf("`custom_indicators` must not reuse the names of the standard columns; %s.",
                       format_labels_with(clash, "is taken", "are taken")), call)
  }
  custom
}

# The average over the elements of `draws` (one simulated census of an area each) of each user
# indicator: f(y, line), or f(y, line, weights) with the units' population `weights`.
average_custom_indicators <- function(custom, draws, line, label, call, weights = NULL) {
  more <- c(list(line), if (!is.null(weights)) list(weights))
  vapply(names(custom), function(name) {
    mean(custom_indicator_values(custom, name, draws, more, label, call))
  }, numeric(1))
}

# The values of the user indicator `name` on each element of `inputs` (responses of units of the
# area labelled `label`), called as f(input, more[[1]], more[[2]], ...). A function that fails or
# does not return one finite number is reported with the area's label. The checks run once for
# all of `inputs`: a handler set up per value would cost more than a simple indicator itself.
custom_indicator_values <- function(custom, name, inputs, more, label, call) {
  values <- tryCatch(do.call(lapply, c(list(inputs, custom[[name]]), more)), error = function(e) {
    stop_input(sprintf('The custom indicator "%s" failed in area %s: %s', name, label,
                       conditionMessage(e)), call)
  })
  numbers <- lengths(values) == 1L & vapply(values, is.numeric, logical(1))
  if (all(numbers)) numbers <- is.finite(unlist(values))
  if (!all(numbers)) {
    stop_input(sprintf('The custom indicator "%s" must return one finite number; in area %s it returned %s.',
                       name, label, format_value(values[[which(!numbers)[1L]]])), call)
  }
  unlist(values, use.names = FALSE)
}

# ---- indicators undefined for the values ------------------------------------------------------

# The standard indicators defined only for some values (see compute_sorted_indicators() in
# src/ebp.cpp, which returns NaN elsewhere): their names and where they are undefined.
undefined_indicators <- list(
  gini = c(label = "The Gini coefficient", where = "values below 0, or none above 0"),
  qsr = c(label = "The quintile share ratio",
          where = "values below 0, or none above 0 up to the 20 % quantile"))

# The words of the warning for the EBPs (of simulated censuses, with bootstrap MSEs) and for the
# direct estimates (of the sample, with bootstrap standard errors), and what to do.
undefined_words <- list(
  ebp = c(values = "simulated", estimates = "EBPs", errors = "MSEs",
          replicates = "bootstrap populations"),
  direct = c(values = "sample", estimates = "direct estimates", errors = "standard errors",
             replicates = "bootstrap replicates"))
undefined_advice <- c(
  ebp = paste("Values below 0 come from a positive `shift` or from `transformation = \"none\"`:",
              "model a positive response without a shift, or compute the indicator on values",
              "bounded at 0 with `custom_indicators`."),
  direct = paste("Direct estimates are undefined where the sample's values are: compute the",
                 "indicator on values bounded at 0 with `custom_indicators` if it is wanted",
                 "there."))

# The indicators of undefined_indicators that are NaN in the columns of `estimate` (one row per
# area, a matrix or a data frame) or of `error` (their MSEs or standard errors, laid out alike, or
# NULL), set to NA (the error of an undefined estimate means nothing either), and one sentence per
# indicator that counts the areas concerned, in the words of `kind` ("ebp" or "direct").
mark_undefined <- function(estimate, error, kind) {
  words <- undefined_words[[kind]]
  areas <- function(k, more = "") sprintf("%d %sarea%s", k, more, if (k == 1L) "" else "s")
  sentences <- character()
  for (name in intersect(names(undefined_indicators), colnames(estimate))) {
    indicator <- undefined_indicators[[name]]
    where <- paste(words[["values"]], indicator[["where"]])
    undefined <- is.nan(estimate[, name])
    replicates <- !undefined & (if (is.null(error)) FALSE else is.nan(error[, name]))
    if (!any(undefined | replicates)) next
    estimate[undefined, name] <- NA
    if (!is.null(error)) error[undefined | replicates, name] <- NA
    sentences <- c(sentences, if (!any(undefined)) {
      sprintf("%s is undefined in %s of %s (%s): their %s are NA.", indicator[["label"]],
              words[["replicates"]], areas(sum(replicates)), where, words[["errors"]])
    } else {
      sprintf("%s is undefined in %s (%s): their %s%s are NA%s.", indicator[["label"]],
              areas(sum(undefined)), where, words[["estimates"]],
              if (!is.null(error)) paste(" and", words[["errors"]]) else "",
              if (any(replicates)) {
                sprintf(", and so are the %s of %s", words[["errors"]],
                        areas(sum(replicates), "more "))
              } else "")
    })
  }
  list(estimate = estimate, error = error, sentences = sentences)
}

# The one warning, of class `tavren_warning_undefined_indicator`, of indicators left NA where they
# are undefined for the values: the `sentences` of mark_undefined(), then the `advice`.
warn_undefined_indicators <- function(sentences, advice, call) {
  if (!length(sentences)) return(invisible())
  warning(warningCondition(paste(c(sentences, advice), collapse = " "),
                           class = c("tavren_warning_undefined_indicator", "tavren_warning"),
                           call = call))
}
