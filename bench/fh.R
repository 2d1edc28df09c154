# Benchmark: the area-level (Fay-Herriot) model. Run from the repository root with
# `R_LIBS=<tavren's library> Rscript bench/fh.R [peer library]` (about five minutes on two
# cores); replaces the area-level section of bench/results.md. The peer library holds sae from
# CRAN, the common R implementation (default /work/lib-peers); without it that row says so.
#
# 1. m = 2,000 areas, p = 3: fh_fit() + fh_mse(method = "analytic") against sae::mseFH(), REML.
# 2. m = 1,000,000 areas, p = 3: the same against one lm.fit() of the same design, with R's count
#    of the largest heap in use beyond the data.
# 3. The spatial model on grids of 500, 1,000 and 2,000 areas with rook neighbours (a sparse
#    proximity matrix): the fit and the analytic MSE, and how their times grow with m.
root <- normalizePath(".")
output <- file.path(root, "bench", "results.md")
source(file.path(root, "bench", "report.R"))
args <- commandArgs(trailingOnly = TRUE)
peers <- if (length(args)) args[[1L]] else "/work/lib-peers"
library(tavren)

say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# Median elapsed and CPU (user + system) seconds of `reps` runs of each job, taking turns.
time_jobs <- function(jobs, reps) {
  elapsed <- cpu <- matrix(NA_real_, reps, length(jobs), dimnames = list(NULL, names(jobs)))
  for (i in seq_len(reps)) {
    for (name in names(jobs)) {
      t <- system.time(jobs[[name]](), gcFirst = FALSE)
      elapsed[i, name] <- t[["elapsed"]]
      cpu[i, name] <- t[["user.self"]] + t[["sys.self"]]
    }
  }
  list(elapsed = apply(elapsed, 2, stats::median), cpu = apply(cpu, 2, stats::median))
}

format_s <- function(s) if (is.na(s)) "n/a" else if (s >= 1) sprintf("%.2f s", s) else
  sprintf("%.1f ms", 1e3 * s)

# m areas: two covariates and an intercept, sampling variances between 0.5 and 2, sigma2_v = 1.
simulate_areas <- function(m, seed = 20261217) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(m), x2 = runif(m), vardir = runif(m, 0.5, 2))
  d$y <- 1 + d$x1 + 2 * d$x2 + rnorm(m) + rnorm(m, sd = sqrt(d$vardir))
  d
}

# A rows x cols grid of areas, each with its rook neighbours, row-standardised and sparse.
grid_proximity <- function(rows, cols) {
  M <- rows * cols
  id <- matrix(seq_len(M), rows, cols)
  pairs <- rbind(cbind(as.vector(id[-rows, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -cols]), as.vector(id[, -1])))
  C <- Matrix::sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]), x = 1,
                            dims = c(M, M))
  Matrix::Diagonal(x = 1 / Matrix::rowSums(C)) %*% C
}

# 1. m = 2,000 against sae.
say("m = 2,000 against sae::mseFH")
d <- simulate_areas(2000)
tavren_job <- function() fh_mse(fh_fit(y ~ x1 + x2, d, vardir = "vardir"))
have_sae <- requireNamespace("sae", lib.loc = peers, quietly = TRUE)
if (have_sae) {
  loadNamespace("sae", lib.loc = peers)
  sae_job <- function() sae::mseFH(y ~ x1 + x2, vardir, method = "REML", data = d)
  peer <- time_jobs(list(sae = sae_job), 3L)
  ref <- sae_job()
}
own <- time_jobs(list(tavren = tavren_job), 21L)
fit <- tavren_job()
row_sae <- if (have_sae) {
  sprintf("| 2,000 | %s | %s | %.0f | %s | %s | %.0f | %.1e | %.1e | at least 500: %s |",
          format_s(own$elapsed[["tavren"]]), format_s(peer$elapsed[["sae"]]),
          peer$elapsed[["sae"]] / own$elapsed[["tavren"]], format_s(own$cpu[["tavren"]]),
          format_s(peer$cpu[["sae"]]), peer$cpu[["sae"]] / own$cpu[["tavren"]],
          abs(fit$sigma2_v - ref$est$fit$refvar) / ref$est$fit$refvar,
          max(abs(fit$areas$mse - ref$mse) / ref$mse),
          if (peer$elapsed[["sae"]] / own$elapsed[["tavren"]] >= 500) "met" else "not met")
} else {
  sprintf("| 2,000 | %s | sae not installed in %s | | | | | | | |",
          format_s(own$elapsed[["tavren"]]), peers)
}

# 2. m = 1,000,000 against lm.fit().
say("m = 1,000,000 against lm.fit()")
d <- simulate_areas(1e6)
X <- cbind(1, d$x1, d$x2)
big <- time_jobs(list(lm.fit = function() lm.fit(X, d$y),
                      tavren = function() fh_mse(fh_fit(y ~ x1 + x2, d, vardir = "vardir"))), 5L)
invisible(gc(reset = TRUE))
before <- sum(gc()[, "used"] * c(56, 8)) / 2^20
invisible(fh_mse(fh_fit(y ~ x1 + x2, d, vardir = "vardir")))
peak <- sum(gc()[, "max used"] * c(56, 8)) / 2^20 - before
mp_mib <- 1e6 * 3 * 8 / 2^20
ratio_big <- big$elapsed[["tavren"]] / big$elapsed[["lm.fit"]]
row_big <- sprintf("| 1,000,000 | %s | %s | %.1f | %.1f | within 20: %s | %.0f | %.0f | %.1f |",
                   format_s(big$elapsed[["tavren"]]), format_s(big$elapsed[["lm.fit"]]),
                   ratio_big, big$cpu[["tavren"]] / big$cpu[["lm.fit"]],
                   if (ratio_big <= 20) "met" else "not met", peak, mp_mib, peak / mp_mib)
rm(d, X)

# 3. The spatial model with a sparse proximity matrix.
say("spatial model")
spatial_rows <- list()
grids <- list(c(20, 25), c(25, 40), c(40, 50))
for (g in grids) {
  M <- prod(g)
  W <- grid_proximity(g[1], g[2])
  set.seed(M)
  d <- data.frame(x = rnorm(M), vardir = runif(M, 0.5, 2))
  v <- as.vector(Matrix::solve(Matrix::Diagonal(M) - 0.5 * W, rnorm(M)))
  d$y <- 1 + d$x + v + rnorm(M, sd = sqrt(d$vardir))
  spatial_fit <- NULL
  t <- time_jobs(list(
    fit = function() spatial_fit <<- fh_fit(y ~ x, d, vardir = "vardir", proximity = W),
    mse = function() fh_mse(spatial_fit)), 3L)
  spatial_rows[[length(spatial_rows) + 1L]] <- list(
    M = M, fit = t$elapsed[["fit"]], mse = t$elapsed[["mse"]], cpu_fit = t$cpu[["fit"]],
    cpu_mse = t$cpu[["mse"]], evaluations = spatial_fit$iterations, rho = spatial_fit$rho,
    nnz = Matrix::nnzero(W))
}
growth <- function(what) {
  first <- spatial_rows[[1L]]
  last <- spatial_rows[[length(spatial_rows)]]
  log(last[[what]] / first[[what]]) / log(last$M / first$M)
}
spatial_table <- vapply(spatial_rows, function(r) {
  sprintf("| %s | %s | %d | %s | %s | %s | %s | %.2f |", format(r$M, big.mark = ","),
          format(r$nnz, big.mark = ","), r$evaluations, format_s(r$fit), format_s(r$cpu_fit),
          format_s(r$mse), format_s(r$cpu_mse), r$rho)
}, "")

load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "n/a"
commit <- system2("git", c("-C", root, "rev-parse", "--short", "HEAD"), stdout = TRUE)
section <- c(
  "## Area-level model (Fay-Herriot)",
  "",
  sprintf(paste("Generated by `bench/fh.R` on %s, commit %s, load average %s at the end (the",
                "machine is shared: elapsed times include waiting for a core, so CPU times, user",
                "plus system, are given beside them). Simulated areas: an intercept and two",
                "covariates, sampling variances between 0.5 and 2, sigma2_v = 1; REML. Medians of",
                "runs taking turns: 21 of tavren and 3 of sae at m = 2,000, 5 at m = 1e6, 3 for the",
                "spatial model."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit, load),
  "",
  "Fit and analytic MSE, `fh_mse(fh_fit(y ~ x1 + x2, data, vardir))`, against `sae::mseFH()`",
  "(the same REML fit and Prasad-Rao MSE), with the relative differences of their estimates:",
  "",
  "| m | tavren | sae | sae / tavren | tavren CPU | sae CPU | CPU ratio | rel. diff. sigma2_v | max rel. diff. MSE | target |",
  "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
  row_sae,
  "",
  "The same against one `lm.fit()` of the 1e6 x 3 design (the model matrix given); the peak is R's",
  "count of the largest heap in use during one fit and MSE beyond the data, garbage not yet",
  "collected included, against the m p doubles of the design:",
  "",
  "| m | tavren | lm.fit() | ratio | CPU ratio | target | peak MiB | m p doubles MiB | peak / (m p) |",
  "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
  row_big,
  "",
  sprintf(paste("Spatial model (`proximity` a sparse grid of rook neighbours, rho = 0.5): REML fit",
                "and the Singh-Shukla-Kundu analytic MSE. The fit's time grows as m^%.2f and the",
                "MSE's as m^%.2f over these sizes (CPU times); the fit costs one sparse Cholesky",
                "factorisation per likelihood evaluation, the MSE sparse solves with blocks of unit",
                "vectors of all m areas, O(m^2) work in O(m) memory per block column."),
          growth("cpu_fit"), growth("cpu_mse")),
  "",
  "| m | non-zeros of W | likelihood evaluations | fit | fit CPU | analytic MSE | MSE CPU | rho estimate |",
  "| --- | --- | --- | --- | --- | --- | --- | --- |",
  spatial_table)

write_report_section(output, section)
cat(section, sep = "\n")
