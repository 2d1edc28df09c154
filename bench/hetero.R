# Benchmark: the heteroscedastic fit (known error scales k) against the homoscedastic fit of the
# same sample, n = 1e6 units in 1e5 areas as in the fit benchmark (bench/simulate.R, p = 4
# covariates plus an intercept), and in 1e4 and 1e3 areas, where the likelihood's per-area sums
# weigh less; the native routines take turns in one process, 21 runs each. Run from the
# repository root with `R_LIBS=... Rscript bench/hetero.R` (about three minutes); replaces its own
# section of bench/results.md. Target: within 1.5 times the homoscedastic fit.
library(tavren)
root <- normalizePath(".")
output <- file.path(root, "bench", "results.md")
source(file.path(root, "bench", "report.R"))
source(file.path(root, "bench", "simulate.R"))
reps <- 21L

measure <- function(m) {
  s <- simulate_bhf(1e6, m)
  k <- sqrt(0.5 + runif(length(s$y)) * 2)
  jobs <- list(
    homoscedastic = function() {
      tavren:::bhf_fit_cpp(s$X, s$y, s$area, s$m, TRUE, s$Xmean, s$Npop)
    },
    heteroscedastic = function() {
      tavren:::fit_unit_model(tavren:::unit_model(s$X, s$y, s$area, s$m, "REML", k, Xmean = s$Xmean,
                                            Npop = s$Npop))
    })
  for (job in jobs) job()
  # CPU time of the process (the fit runs on one thread): on a shared machine it leaves out the
  # waits for a core, which swing elapsed times of a tenth of a second by half.
  times <- matrix(NA_real_, reps, length(jobs), dimnames = list(NULL, names(jobs)))
  for (r in seq_len(reps)) {
    for (name in names(jobs)) {
      t <- system.time(jobs[[name]]())
      times[r, name] <- t[["user.self"]] + t[["sys.self"]]
    }
  }
  apply(times, 2, stats::median)
}
# The same comparison through bhf_fit(), as users call it (model frame, checks, population
# tables), at 100,000 areas: elapsed medians of 11 runs taking turns, as bench/weights.R times the
# weighted fit.
measure_interface <- function(m, runs = 11L) {
  s <- simulate_bhf(1e6, m)
  d <- data.frame(y = s$y, s$X[, -1], area = s$area, k = sqrt(0.5 + runif(length(s$y)) * 2))
  names(d)[2:5] <- paste0("x", 1:4)
  pop_means <- data.frame(area = seq_len(m) - 1L, s$Xmean[, -1])
  names(pop_means) <- c("area", paste0("x", 1:4))
  jobs <- list(
    homoscedastic = function() bhf_fit(y ~ x1 + x2 + x3 + x4, d, "area", pop_means = pop_means),
    heteroscedastic = function() {
      bhf_fit(y ~ x1 + x2 + x3 + x4, d, "area", pop_means = pop_means, k = "k")
    })
  for (job in jobs) job()
  times <- matrix(NA_real_, runs, length(jobs), dimnames = list(NULL, names(jobs)))
  for (r in seq_len(runs)) {
    for (name in names(jobs)) times[r, name] <- system.time(jobs[[name]]())[["elapsed"]]
  }
  apply(times, 2, stats::median)
}
areas <- c(1e5, 1e4, 1e3)
med <- lapply(areas, measure)
ratio <- vapply(med, function(t) t[["heteroscedastic"]] / t[["homoscedastic"]], 0)
interface <- measure_interface(1e5)
interface_ratio <- interface[["heteroscedastic"]] / interface[["homoscedastic"]]
load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

section <- c(
  "## Heteroscedastic fit",
  "",
  sprintf(paste("`Rscript bench/hetero.R`, %s UTC, load %s: the native REML fit of n = 1,000,000",
                "units in 100,000, 10,000 and 1,000 areas (p = 5) with known error scales k against the same fit",
                "without them, taking turns in one process: median CPU time of %d runs."),
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), load, reps),
  "",
  "| areas | homoscedastic | heteroscedastic (k) | ratio |",
  "| --- | --- | --- | --- |",
  sprintf("| %s | %.3f s | %.3f s | %.2f |", format(areas, big.mark = ",", scientific = FALSE),
          vapply(med, `[[`, 0, "homoscedastic"), vapply(med, `[[`, 0, "heteroscedastic"), ratio),
  "",
  "Through `bhf_fit()` (100,000 areas, elapsed medians of 11 runs taking turns, as the weighted fit is timed):",
  "",
  "| bhf_fit() | bhf_fit(k = \"k\") | ratio |",
  "| --- | --- | --- |",
  sprintf("| %.3f s | %.3f s | %.2f |", interface[["homoscedastic"]],
          interface[["heteroscedastic"]], interface_ratio),
  "",
  sprintf(paste("- Heteroscedastic fit at n = 1e6 (100,000 areas) within 1.5 times the unweighted",
                "fit: %.2f times through bhf_fit(), %s; the native fit alone takes %.2f times.",
                "The ratio search reads the moments of groups of areas of close precision and",
                "costs about what the unweighted search does; the rest is the design, which with",
                "scales sums the precision-weighted area means of the covariates besides the",
                "plain ones (a table twice as wide, which each unit reaches at random) and the",
                "groups' moments."),
          interface_ratio, if (interface_ratio <= 1.5) "met" else "not met", ratio[1]))
write_report_section(output, section)
cat(section, sep = "\n")
