# The quality table: per area, the direct estimate and the EBLUP side by side with their CVs.

# One row per area: `area`, sample size `n`, population size `N` (NA where unknown), `direct`,
# `direct_se`, `direct_cv`, `eblup` and, once the MSE has been estimated, `mse`, `rmse`, `cv` and
# `cv_gain`, the ratio of the direct estimate's CV to the EBLUP's (NA where the EBLUP's is 0, as
# in an area known exactly). An area-level fit, which
# knows no sample or population sizes, has no `n` and `N`.
quality_table <- function(x) {
  areas <- x$areas
  table <- data.frame(area = areas$area)
  if (!is.null(areas$region)) table$region <- areas$region
  if (!is.null(areas$n)) {
    N <- x$design$Npop[seq_len(nrow(areas))]  # without the sampled areas not predicted
    table <- data.frame(table, n = areas$n, N = ifelse(is.finite(N), N, NA_real_))
  }
  table <- data.frame(table, areas[c("direct", "direct_se", "direct_cv", "eblup")])
  if (!is.null(areas$mse)) {
    table <- cbind(table, areas[c("mse", "rmse", "cv")],
                   cv_gain = ifelse(areas$cv > 0, areas$direct_cv / areas$cv, NA_real_))
  }
  table
}

# Prints the quality table (its first `rows` rows), why some direct estimates lack a CV, and
# how the CV gain is spread.
print_quality <- function(x, digits, rows = Inf) {
  table <- quality_table(x)
  shown <- utils::head(table, rows)
  cat(sprintf("\nAreas (%s):\n", if (nrow(shown) < nrow(table)) {
    sprintf("first %d of %d", nrow(shown), nrow(table))
  } else "all"))
  print(shown, digits = digits, row.names = FALSE)
  notes <- table(x$areas$direct_note)
  if (length(notes)) {
    cat(sprintf("Direct estimates without a CV: %s.\n",
                paste(sprintf("%d with %s", notes, names(notes)), collapse = "; ")))
  }
  if (!is.null(table$cv_gain)) cat(format_cv_gain(table$cv_gain, digits), sep = "\n")
  invisible(x)
}

# The distribution of the CV gain (CV of the direct estimate / CV of the EBLUP) across areas.
format_cv_gain <- function(gain, digits) {
  gain <- gain[is.finite(gain)]
  if (!length(gain)) return("CV gain: no area has both CVs.")
  quartiles <- stats::quantile(gain, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
  c(sprintf("CV gain (CV of the direct estimate / CV of the EBLUP) over %d areas:", length(gain)),
    paste0("  ", paste(c("min", "lower quartile", "median", "upper quartile", "max"),
                       format(signif(quartiles, digits)), collapse = ", ")),
    sprintf("  the EBLUP has the smaller CV in %d of them.", sum(gain > 1)))
}
