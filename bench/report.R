# The report bench/results.md is made of "## " sections, each written by one script: bench/run.R
# the unit-level fit and MSE sections, bench/census.R and bench/fh.R one section each. A script
# rewrites its own sections and keeps every other as it was.

# The report's "## " sections from `lines`, named by heading ("" for the text before the first).
split_sections <- function(lines) {
  heading <- cumsum(startsWith(lines, "## "))
  names <- c("", sub("^## ", "", lines[startsWith(lines, "## ")]))[heading + 1]
  split(lines, factor(names, unique(names)))
}

# Writes `section` (its first line its "## " heading) into the report `output`, in place of the
# section of that heading, or at the end.
write_report_section <- function(output, section) {
  old <- if (file.exists(output)) readLines(output) else character(0)
  start <- match(section[[1L]], old)
  if (!is.na(start)) {
    following <- grep("^## ", old)
    following <- following[following > start]
    end <- if (length(following)) following[1] - 1L else length(old)
    old <- old[-(start:end)]
  }
  while (length(old) && old[length(old)] == "") old <- old[-length(old)]
  writeLines(c(old, "", section), output)
}
