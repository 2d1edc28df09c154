# Input checks of the R interface. A failed check names the offending argument, says what it
# must be and what was found, and signals a condition of class "tavren_error_input" whose call
# is that of the user's function (the caller of the check).

stop_input <- function(message, call) {
  stop(errorCondition(message, class = c("tavren_error_input", "tavren_error"), call = call))
}

check_choice <- function(x, choices, arg, call = sys.call(-1L)) {
  if (!is.character(x) || length(x) < 1L || !(x[[1L]] %in% choices)) {
    stop_input(sprintf("`%s` must be one of %s, not %s.", arg,
                       paste0('"', choices, '"', collapse = " or "), format_value(x)), call)
  }
  x[[1L]]
}

check_formula <- function(formula, call = sys.call(-1L)) {
  if (!inherits(formula, "formula") || typeof(formula) != "language" || length(formula) != 3L) {
    stop_input("`formula` must be a two-sided formula such as `y ~ x1 + x2`.", call)
  }
  formula
}

check_fit <- function(fit, call = sys.call(-1L)) {
  parts <- c("coefficients", "sigma2_u", "sigma2_e", "converged", "method", "areas", "design")
  if (!inherits(fit, "tavren_fit") || !is.list(fit) || !all(parts %in% names(fit))) {
    stop_input(sprintf("`fit` must be a fit from bhf_fit(), not %s.", describe_type(fit)), call)
  }
  fit
}

check_data_frame <- function(x, arg, call = sys.call(-1L)) {
  if (!is.data.frame(x)) {
    stop_input(sprintf("`%s` must be a data frame, not %s.", arg, describe_type(x)), call)
  }
  x
}

# The value of the argument `arg` of the function that calls this, an argument that takes a
# column of `data` by its name as text. One that R cannot evaluate is a classed error rather
# than R's "object not found", which says to quote a bare column name (`area = county`).
# `tables` names the arguments whose columns `arg` may name, `data` the first of them.
argument_value <- function(arg, data, call, env = parent.frame(), tables = "data") {
  tryCatch(get(arg, envir = env), error = function(e) {
    given <- eval(as.call(list(quote(substitute), as.name(arg))), env)
    columns <- tryCatch(names(data), error = function(e) NULL)
    if (is.name(given) && as.character(given) %in% columns) {
      stop_input(sprintf('`%s` must name a column of %s as text: write `%s = "%s"`.', arg,
                         paste0("`", tables, "`", collapse = " and "), arg,
                         as.character(given)), call)
    }
    stop_input(sprintf("`%s` could not be evaluated: %s", arg, conditionMessage(e)), call)
  })
}

# A whole number from 1 to the largest integer; `Inf` too when `infinite` says it stands for "as
# many as there are".
check_whole_number <- function(x, arg, call = sys.call(-1L), infinite = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 ||
      (is.finite(x) && x != round(x)) || (!is.finite(x) && !infinite)) {
    stop_input(sprintf("`%s` must be a %swhole number of at least 1, not %s.", arg,
                       if (infinite) "" else "finite ", format_value(x)), call)
  }
  if (is.finite(x) && x > .Machine$integer.max) {
    stop_input(sprintf("`%s` must be at most %d, not %s.", arg, .Machine$integer.max,
                       format_value(x)), call)
  }
  if (is.finite(x)) as.integer(x) else x
}

# Threads for the bootstrap: at least 1, at most the machine's cores and OMP_THREAD_LIMIT; more
# (`Inf` included) means all of them, with a warning that states the cap.
check_ncores <- function(ncores, call = sys.call(-1L)) {
  ncores <- check_whole_number(ncores, "ncores", call, infinite = TRUE)
  limits <- c(parallel::detectCores(), suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT"))))
  limit <- min(limits[!is.na(limits) & limits >= 1L], ncores)
  if (limit < ncores) {
    warning(warningCondition(
      sprintf("`ncores` = %s exceeds the %d threads available; using all %d.",
              format_value(ncores), limit, limit),
      class = c("tavren_warning_ncores", "tavren_warning"), call = call))
  }
  as.integer(limit)
}

# Methods take no arguments beyond their own: a misspelt one is an error, not ignored. With
# `accepted`, the message lists the arguments that are.
check_dots_empty <- function(..., call = sys.call(-1L), accepted = NULL) {
  if (...length() == 0L) return(invisible())
  dots <- as.list(substitute(list(...)))[-1L]
  shown <- vapply(seq_along(dots), function(i) {
    name <- names(dots)[i]
    value <- paste(deparse(dots[[i]], width.cutoff = 40L)[1L])
    if (is.null(name) || !nzchar(name)) value else paste(name, "=", value)
  }, "")
  stop_input(sprintf("Unused %s %s%s.", if (length(dots) == 1L) "argument" else "arguments",
                     paste0("`", shown, "`", collapse = ", "),
                     if (length(accepted)) {
                       paste("; the arguments are", paste0("`", accepted, "`", collapse = ", "))
                     } else ""), call)
}

# Labels compare by value, as in match_labels().
check_unique_labels <- function(labels, arg, call = sys.call(-1L)) {
  duplicated_labels <- unique(labels[duplicated(labels)])
  if (length(duplicated_labels)) {
    stop_input(sprintf("`%s` must list each area once, but repeats %s.", arg,
                       format_labels(duplicated_labels)), call)
  }
}

# The largest magnitude of a model-matrix column that the fits compute with: their cross-products
# and sums of squares over up to 1e8 units then stay within the range of doubles (1e-308 to
# 1e308), for columns down to its inverse.
max_column_magnitude <- 1e150

# Every column of the model matrix `X` not all 0 must have its largest absolute value within
# [1 / max_column_magnitude, max_column_magnitude]; the fits are equivariant to a column's unit,
# so the message says to rescale it. All-0 columns are left to the rank check.
check_column_magnitudes <- function(X, call) {
  if (!ncol(X)) return(invisible())
  # min() and max() of a column allocate nothing beyond the column itself, unlike abs(), and
  # unlike range(), which copies the row names of a model matrix.
  largest <- vapply(seq_len(ncol(X)), function(j) {
    column <- X[, j]
    max(-min(column), max(column))
  }, numeric(1))
  bad <- which(largest > max_column_magnitude |
                 (largest > 0 & largest < 1 / max_column_magnitude))
  if (length(bad)) {
    j <- bad[1L]
    stop_input(sprintf(paste("`formula` gives the model-matrix column%s %s values as %s as %s",
                             "(beyond %s): their squares and cross-products leave the range of",
                             "double precision. Rescale %s (measure it in other units); the",
                             "predictions do not depend on a covariate's unit."),
                       if (length(bad) == 1L) "" else "s", format_labels(colnames(X)[bad]),
                       if (largest[j] > 1) "large" else "small", format(signif(largest[j], 3L)),
                       if (largest[j] > 1) "1e150" else "1e-150",
                       if (length(bad) == 1L) "it" else "them"), call)
  }
}

describe_type <- function(x) {
  if (is.null(x)) "NULL" else paste("a", class(x)[[1L]])
}

format_value <- function(x) {
  if (length(x) != 1L || is.object(x)) {
    return(sprintf("%s of length %d", describe_type(x), length(x)))
  }
  if (is.numeric(x) || is.logical(x)) return(format(x))
  if (is.character(x)) return(sprintf('"%s"', x))
  describe_type(x)
}

# '"a" is missing' or '"a", "b" are missing': the labels, then the verb that agrees with them.
format_labels_with <- function(labels, singular, plural) {
  paste(format_labels(labels), if (length(labels) == 1L) singular else plural)
}

format_labels <- function(labels, max = 5L) {
  shown <- paste0('"', utils::head(labels, max), '"', collapse = ", ")
  if (length(labels) > max) shown <- paste(shown, sprintf("and %d more", length(labels) - max))
  shown
}

# The classed warning of a bootstrap that could refit only `used` of its `B` replicates.
warn_left_out_replicates <- function(B, used, call) {
  if (used < B) {
    warning(warningCondition(
      sprintf("%d of %d bootstrap replicates could not be refitted and are left out.", B - used, B),
      class = c("tavren_warning_replicates", "tavren_warning"), call = call))
  }
}
