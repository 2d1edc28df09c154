# Benchmarks of tavren's fit and bootstrap against lme4 and nlme, and against the floors set by one
# pass over the design (crossprod(X)) and by R's normal generator. Run from the repository root
# with `make bench`; writes bench/results.md. Every measurement runs in a child R process of its
# own, so that one method's memory and stopped runs cannot affect another's.
#
#   Rscript bench/run.R [SECTION ...]
#
# runs the sections named (fit, bootstrap, interface, mse; all by default); the report keeps the
# previous results.md text of the sections not run.
root <- normalizePath(".")
source(file.path(root, "bench", "simulate.R"))
source(file.path(root, "bench", "measure.R"))

fit_sizes <- c(1e3, 1e4, 1e5, 1e6)
boot_sizes <- c(200, 1e3, 1e4, 1e5)  # the smaller samples' refits outweigh their draws
B <- 200L
time_limit <- 900               # seconds one measurement may take before it is stopped
interface_size <- 1e6           # bhf_fit() against model.matrix() on the same data frame
output <- file.path(root, "bench", "results.md")
all_sections <- c("fit", "bootstrap", "interface", "mse")
sections <- commandArgs(trailingOnly = TRUE)
if (!length(sections)) sections <- all_sections
stopifnot(all(sections %in% all_sections))

source(file.path(root, "bench", "helpers.R"))
source(file.path(root, "bench", "report.R"))
source(file.path(root, "bench", "mse.R"))

# ---- fit ---------------------------------------------------------------------------------------
fit_rows <- list()
for (n in if ("fit" %in% sections) fit_sizes) {
  say("fit, n = ", n)
  sample <- save_sample(n)
  load <- load_average()
  fast_reps <- if (n >= 1e6) 11 else 21
  peer_reps <- if (n >= 1e5) 3 else 5
  times <- c(timed(sample$path, list(tavren = job("tavren"), crossprod = job("crossprod")),
                   fast_reps),
             timed(sample$path, list(bhf_fit = job("bhf_fit")), peer_reps),
             timed(sample$path, list(lmer = job("lmer")), peer_reps),
             timed(sample$path, list(lme = job("lme")), peer_reps))
  peak_if_timed <- function(method) {
    if (is_measured(times[[method]])) peaked(sample$path, method) else NA
  }
  peaks <- lapply(c(tavren = "tavren", lmer = "lmer", lme = "lme"), peak_if_timed)
  fit_rows[[length(fit_rows) + 1]] <- list(n = n, m = sample$m, X_mib = sample$X_mib,
                                           times = times, peaks = peaks, load = load)
  unlink(sample$path)
}

# ---- bootstrap ---------------------------------------------------------------------------------
boot_rows <- list()
for (n in if ("bootstrap" %in% sections) boot_sizes) {
  say("bootstrap, n = ", n)
  sample <- save_sample(n)
  load <- load_average()
  reps <- if (n <= 1e3) 25 else if (n <= 1e4) 11 else 5
  times <- timed(sample$path,
                 list(once = job("rnorm_once", B), per_replicate = job("rnorm_per_replicate", B),
                      nc1 = job("bootstrap", B, 1), nc2 = job("bootstrap", B, 2)),
                 reps)
  peaks <- list(nc1 = peaked(sample$path, "bootstrap", B = B, ncores = 1),
                nc2 = peaked(sample$path, "bootstrap", B = B, ncores = 2))
  identical_mse <- is_measured(times$nc1) && is_measured(times$nc2) &&
    identical(times$nc1$mse, times$nc2$mse)
  boot_rows[[length(boot_rows) + 1]] <- list(n = n, m = sample$m, times = times, peaks = peaks,
                                             identical = identical_mse, load = load)
  unlink(sample$path)
}

# ---- R interface -------------------------------------------------------------------------------
interface_rows <- list()
for (n in if ("interface" %in% sections) interface_size) {
  say("R interface, n = ", n)
  sample <- save_sample(n)
  load <- load_average()
  times <- timed(sample$path, list(bhf_fit = job("bhf_fit"), model_matrix = job("model_matrix"),
                                   tavren = job("tavren")), 11)
  interface_rows[[length(interface_rows) + 1]] <- list(n = n, m = sample$m, times = times,
                                                       load = load)
  unlink(sample$path)
}

# ---- MSE at any sample size (mse.R) -----------------------------------------------------------
mse_rows <- if ("mse" %in% sections) measure_mse_rows()

# ---- report ------------------------------------------------------------------------------------
machine_lines <- function() {
  cpu <- if (file.exists("/proc/cpuinfo")) {
    sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  } else Sys.info()[["machine"]]
  mem <- if (file.exists("/proc/meminfo")) {
    total <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
    kb <- as.numeric(gsub("[^0-9]", "", total))
    sprintf("%.1f GiB", kb / 2^20)
  } else "n/a"
  commit <- tryCatch(
    system2("git", c("-C", root, "rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
    error = function(e) "n/a", warning = function(w) "n/a")
  packages <- c("tavren", "lme4", "nlme", "Matrix", "Rcpp", "RcppArmadillo", "bench", "callr")
  versions <- vapply(packages, function(p) paste(p, as.character(utils::packageVersion(p))), "")
  info <- sessionInfo()
  table_md(c("", ""), list(
    c("CPU", sprintf("%s, %d cores", cpu, parallel::detectCores())),
    c("Memory", mem),
    c("System", info$running),
    c("R", R.version.string),
    c("BLAS", if (is.null(info$BLAS)) "n/a" else info$BLAS),
    c("LAPACK", sprintf("%s (%s)", La_library(), La_version())),
    c("Packages", paste(versions, collapse = ", ")),
    c("tavren commit", paste(commit, collapse = "")),
    c("Load average (1 min) at start / end", paste(load_at_start, "/", load_average()))))
}

estimate_cell <- function(x, field) {
  if (!is_measured(x) || is.null(x$estimates)) return("n/a")
  sprintf("%.6f", x$estimates[[field]])
}
beta_difference <- function(x, reference) {
  if (!is_measured(x) || !is_measured(reference)) return("n/a")
  a <- x$estimates$beta
  b <- reference$estimates$beta
  sprintf("%.1e", max(abs(a - b) / abs(b)))
}

fit_table <- table_md(
  c("n", "m", "tavren", "crossprod(X)", "tavren / crossprod", "lme4::lmer", "lmer / tavren",
    "nlme::lme", "lme / tavren", "bhf_fit()", "lmer / bhf_fit()", "load"),
  lapply(fit_rows, function(r) {
    t <- r$times
    c(format(r$n, big.mark = ",", scientific = FALSE), format(r$m, big.mark = ","),
      format_time(t$tavren), format_time(t$crossprod),
      format_ratio(seconds(t$tavren), seconds(t$crossprod)),
      format_time(t$lmer), format_ratio(seconds(t$lmer), seconds(t$tavren)),
      format_time(t$lme), format_ratio(seconds(t$lme), seconds(t$tavren)),
      format_time(t$bhf_fit), format_ratio(seconds(t$lmer), seconds(t$bhf_fit)), r$load)
  }))

estimate_table <- table_md(
  c("n", "σ²_u tavren", "σ²_u lmer", "σ²_u lme", "σ²_e tavren", "σ²_e lmer", "σ²_e lme",
    "max rel. diff. of β, lmer", "max rel. diff. of β, lme"),
  lapply(fit_rows, function(r) {
    t <- r$times
    c(format(r$n, big.mark = ",", scientific = FALSE),
      estimate_cell(t$tavren, "sigma2_u"), estimate_cell(t$lmer, "sigma2_u"),
      estimate_cell(t$lme, "sigma2_u"), estimate_cell(t$tavren, "sigma2_e"),
      estimate_cell(t$lmer, "sigma2_e"), estimate_cell(t$lme, "sigma2_e"),
      beta_difference(t$lmer, t$tavren), beta_difference(t$lme, t$tavren))
  }))

mp_mib <- function(r) r$m * 5 * 8 / 2^20  # m p doubles, p = 5 columns with the intercept
memory_table <- table_md(
  c("n", "m", "size of X", "m p doubles", "tavren fit", "tavren / size of X",
    "tavren / m p doubles", "lme4::lmer", "nlme::lme"),
  lapply(fit_rows, function(r) {
    peak <- r$peaks$tavren
    measured <- is.numeric(peak) && !is.na(peak)
    c(format(r$n, big.mark = ",", scientific = FALSE), format(r$m, big.mark = ","),
      format_mib(r$X_mib), format_mib(mp_mib(r)), format_mib(peak),
      if (measured) sprintf("%.2f", peak / r$X_mib) else "n/a",
      if (measured) sprintf("%.1f", peak / mp_mib(r)) else "n/a",
      format_mib(r$peaks$lmer), format_mib(r$peaks$lme))
  }))

boot_floor <- function(r) min(seconds(r$times$once), seconds(r$times$per_replicate), na.rm = TRUE)
boot_table <- table_md(
  c("n", "m", "normals drawn", "rnorm, one call", "rnorm, per replicate", "tavren, ncores = 1",
    "tavren, ncores = 2", "ncores = 2 / floor", "ncores = 1 / ncores = 2",
    "refits / draws", "peak MiB, ncores = 1", "peak MiB, ncores = 2", "identical across ncores",
    "load"),
  lapply(boot_rows, function(r) {
    t <- r$times
    floor <- boot_floor(r)
    c(format(r$n, big.mark = ",", scientific = FALSE), format(r$m, big.mark = ","),
      format((r$n + 2 * r$m) * B, big.mark = ",", scientific = FALSE),
      format_time(t$once), format_time(t$per_replicate), format_time(t$nc1), format_time(t$nc2),
      format_ratio(seconds(t$nc2), floor), format_ratio(seconds(t$nc1), seconds(t$nc2)),
      format_ratio(seconds(t$nc1) - floor, floor), format_mib(r$peaks$nc1),
      format_mib(r$peaks$nc2), if (r$identical) "yes" else "no", r$load)
  }))

# The speed-up of a second thread where the refits outweigh the draws, row by row.
refit_line <- function(rows, speedups) {
  claim <- paste("- ncores = 2 at least 1.6 times faster than ncores = 1 where the refits outweigh",
                 "the draws")
  if (length(rows) == 0) return(paste0(claim, ": no such row."))
  sizes <- vapply(rows, function(r) format(r$n, big.mark = ",", scientific = FALSE), "")
  sprintf("%s (n = %s): %s times, %s.", claim, paste(sizes, collapse = ", "),
          paste(sprintf("%.2f", speedups), collapse = ", "), verdict(all(speedups >= 1.6)))
}

row_of <- function(rows, n) rows[[which(vapply(rows, `[[`, 0, "n") == n)]]
target_lines <- function() {
  f5 <- row_of(fit_rows, 1e5)$times
  f6 <- row_of(fit_rows, 1e6)$times
  b5 <- row_of(boot_rows, 1e5)
  lmer_ratio <- seconds(f5$lmer) / seconds(f5$tavren)
  pass_ratio <- seconds(f6$tavren) / seconds(f6$crossprod)
  boot_ratio <- seconds(b5$times$nc2) / boot_floor(b5)
  refits_outweigh <- function(r) (seconds(r$times$nc1) - boot_floor(r)) / boot_floor(r) > 1
  refit_bound <- Filter(refits_outweigh, boot_rows)
  speedups <- vapply(refit_bound, function(r) seconds(r$times$nc1) / seconds(r$times$nc2), 0)
  fit_mem <- row_of(fit_rows, 1e6)
  c(sprintf("- Fit at n = 100,000 at least 100 times faster than lme4::lmer: %.0f times, %s.",
            lmer_ratio, verdict(lmer_ratio >= 100)),
    sprintf("- Fit at n = 1,000,000 within 5 times one crossprod(X): %.1f times, %s.",
            pass_ratio, verdict(pass_ratio <= 5)),
    sprintf(paste("- Bootstrap at n = 100,000, B = 200, ncores = 2 within 1.3 times its draws:",
                  "%.2f times, %s."), boot_ratio, verdict(boot_ratio <= 1.3)),
    refit_line(refit_bound, speedups),
    sprintf(paste("- Peak memory of the fit at most X + Xc + O(m p): at n = 1,000,000 the fit adds",
                  "%s MiB to the %s MiB of X already held, %.1f times m p doubles; Xc, which it",
                  "does not store, would be %s MiB. %s."),
            format_mib(fit_mem$peaks$tavren), format_mib(fit_mem$X_mib),
            fit_mem$peaks$tavren / mp_mib(fit_mem), format_mib(fit_mem$X_mib),
            verdict(fit_mem$peaks$tavren <= fit_mem$X_mib)))
}

interface_table <- table_md(
  c("n", "m", "bhf_fit()", "model.matrix()", "bhf_fit() / model.matrix()", "native fit",
    "bhf_fit() / native fit", "load"),
  lapply(interface_rows, function(r) {
    t <- r$times
    c(format(r$n, big.mark = ",", scientific = FALSE), format(r$m, big.mark = ","),
      format_time(t$bhf_fit), format_time(t$model_matrix),
      format_ratio(seconds(t$bhf_fit), seconds(t$model_matrix)), format_time(t$tavren),
      format_ratio(seconds(t$bhf_fit), seconds(t$tavren)), r$load)
  }))
interface_target <- function() {
  if (!length(interface_rows)) return(character())
  ratio <- seconds(interface_rows[[1]]$times$bhf_fit) / seconds(interface_rows[[1]]$times$model_matrix)
  sprintf("- bhf_fit() at n = 1,000,000 within 3 times model.matrix() on the same data: %.1f times, %s.",
          ratio, verdict(ratio <= 3))
}

previous <- if (file.exists(output)) split_sections(readLines(output)) else list()
# A section's new text when what it reports was run, else its text in the previous report.
section <- function(heading, ran, lines) {
  if (ran) return(c(paste("##", heading), "", lines))
  kept <- previous[[heading]]
  if (is.null(kept)) character() else kept
}

load_at_start <- load_average()
report <- c(
  "# tavren benchmarks", "",
  sprintf("Generated by `bench/run.R` (`make bench`) on %s. Simulated nested-error samples: p = 4",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "covariates plus an intercept, m = n / 10 areas with sample sizes between 1 and 2 n / m - 1,",
  "sigma2_u = 1, sigma2_e = 4, finite populations. Times are medians of repeated runs in fresh R",
  "processes; ratios are taken within this run. The load column is the machine's 1-minute load",
  "average as the row's measurements began: on two cores, a load near 1 from other work leaves",
  "ncores = 2 a single core.", "",
  "## Machine", "", machine_lines(), "",
  section("Targets", all(c("fit", "bootstrap") %in% sections), c(target_lines(), "")),
  section("Fit (REML)", "fit" %in% sections, c(
  "tavren is its native fit; bhf_fit() is tavren's R interface on the same sample, which builds",
  "the model matrix from a formula and matches the population tables before it calls the",
  "native fit.", "",
  fit_table, "",
  "Estimates of the same fits:", "", estimate_table, "",
  "Peak memory of one call, MiB above what the process held before it (inputs included there):", "",
  memory_table, "")),
  section(sprintf("Bootstrap MSE (REML refits, B = %d)", B), "bootstrap" %in% sections, c(
  "The floor is the faster of the two ways of drawing the same normals with `rnorm()`;",
  "refits / draws is (ncores = 1 time - floor) / floor.", "",
  boot_table, "")),
  section("R interface", "interface" %in% sections, c(
  "bhf_fit() from a formula and a data frame against model.matrix() of the same formula on the",
  "same data frame (the area a factor, the population tables labelled by its levels), and the",
  "native fit that bhf_fit() calls, all taking turns in one process.", "",
  interface_table, "", interface_target(), "")),
  section("MSE at any sample size", "mse" %in% sections,
          if (!is.null(mse_rows)) c(mse_section(mse_rows), "")))
# The sections of the other scripts (census aggregation, area-level model) stay as they were.
own <- c("", "Machine", "Targets", "Fit (REML)", sprintf("Bootstrap MSE (REML refits, B = %d)", B),
         "R interface", "MSE at any sample size")
others <- previous[setdiff(names(previous), own)]
writeLines(c(report, unlist(others, use.names = FALSE)), output)
say("written ", output)
