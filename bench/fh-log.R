# Benchmark: the Slud-Maiti back-transformation of the log-scale Fay-Herriot model and the
# benchmarked bootstrap MSE. Run from the repository root with
# `R_LIBS=<tavren's library> Rscript bench/fh-log.R [peer library]` (about ten minutes on two
# cores); replaces its own section of bench/results.md. The peer library holds emdi from CRAN
# (default /work/lib-peers); without it that table says so.
#
# 1. m = 2,000 areas, p = 3: the log fit with the Slud-Maiti back-transformation and its analytic
#    MSE against the untransformed fit and analytic MSE; the bootstrap MSE (B = 200) of the same
#    fit and the benchmarked bootstrap MSE of fh_benchmark().
# 2. Monte Carlo at m = 30, 50 and 100 areas (1,000 populations each): the relative bias of the
#    four back-transformations of the log, and the mean analytic Slud-Maiti MSE against the
#    empirical MSE.
# 3. Monte Carlo of the benchmarked bootstrap MSE: 200 populations of 30 areas in 6 regions whose
#    true share-weighted means are the known targets; the mean bootstrap MSE (B = 100) of the
#    benchmarked EBLUPs against their empirical MSE, and against the unbenchmarked MSE.
# 4. Against emdi's fh() with the Slud-Maiti back-transformation (ML, analytic MSE), which it
#    offers for ML only: its estimates and MSEs beside tavren's on 1,500 populations of 30 areas.
root <- normalizePath(".")
output <- file.path(root, "bench", "results.md")
source(file.path(root, "bench", "report.R"))
args <- commandArgs(trailingOnly = TRUE)
peers <- if (length(args)) args[[1L]] else "/work/lib-peers"
library(tavren)
tavren_ns <- asNamespace("tavren")

say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
format_s <- function(s) if (s >= 1) sprintf("%.2f s", s) else sprintf("%.1f ms", 1e3 * s)
median_time <- function(f, reps) {
  stats::median(replicate(reps, system.time(f(), gcFirst = FALSE)[["elapsed"]]))
}
# Mean and Monte Carlo standard error of independent replicates, as "mean (se)".
format_mc <- function(v, digits = 4L) {
  sprintf("%.*f (%.*f)", digits, mean(v), digits, stats::sd(v) / sqrt(length(v)))
}

# m areas on the log scale: an intercept and two covariates, sigma2_v = A, model-scale sampling
# variances psi between 0.1 and 0.4; the direct estimates exp(y) with variances psi exp(2y).
log_design <- function(m, seed) {
  set.seed(seed)
  data.frame(x1 = rnorm(m), x2 = runif(m), psi = runif(m, 0.1, 0.4))
}
draw_population <- function(d, A) {
  theta <- 1 + 0.3 * d$x1 + 0.5 * d$x2 + rnorm(nrow(d), sd = sqrt(A))
  d$w <- exp(theta + rnorm(nrow(d), sd = sqrt(d$psi)))
  d$v <- d$psi * d$w^2
  d$theta <- theta
  d
}
fit_log <- function(d, back = "slud_maiti") {
  suppressWarnings(fh_fit(w ~ x1 + x2, d, vardir = "v", transformation = "log",
                          back_transformation = back))
}

# 1. Cost at m = 2,000.
say("timings at m = 2,000")
d <- draw_population(log_design(2000, 1), 0.25)
d$y <- log(d$w)
fit <- fit_log(d)
shares <- rep(1 / 2000, 2000)
timings <- c(
  untransformed = median_time(function() fh_mse(fh_fit(y ~ x1 + x2, d, vardir = "psi")), 21L),
  slud_maiti = median_time(function() fh_mse(fit_log(d)), 21L),
  bootstrap = median_time(function() fh_mse(fit, method = "bootstrap", B = 200), 3L),
  benchmarked = median_time(function() {
    fh_benchmark(fit, sum(shares * fit$areas$eblup), shares, mse = "bootstrap", B = 200)
  }, 3L))

# 2. The back-transformations against simulated populations.
say("Monte Carlo of the back-transformations")
A <- 0.25
monte_carlo_row <- function(m, R = 1000L) {
  design <- log_design(m, 2)
  mean_value <- exp(1 + 0.3 * design$x1 + 0.5 * design$x2 + A / 2)
  runs <- replicate(R, {
    p <- draw_population(design, A)
    fit <- fit_log(p)
    model <- fit$model
    g1 <- ifelse(model$in_sample, model$gamma * model$psi, fit$sigma2_v)
    crude <- exp(model$eblup + tavren_ns$fh_analytic_terms(fit)$mse / 2)
    truth <- exp(p$theta)
    relative <- function(estimate) mean((estimate - truth) / mean_value)
    analytic <- tavren_ns$slud_maiti_mse(fit)
    mse <- analytic$mse
    c(naive = relative(exp(model$eblup)), corrected = relative(exp(model$eblup + g1 / 2)),
      crude = relative(crude), slud_maiti = relative(fit$areas$eblup),
      mse = mean(mse / mean_value^2),
      squared = mean((fit$areas$eblup - truth)^2 / mean_value^2), raised = mean(analytic$truncated))
  })
  ratio <- mean(runs["mse", ]) / mean(runs["squared", ])
  sprintf("| %d | %s | %s | %s | %s | %.3f (%.3f) | %.2f%% |", m, format_mc(runs["naive", ]),
          format_mc(runs["corrected", ]), format_mc(runs["crude", ]),
          format_mc(runs["slud_maiti", ]), ratio,
          ratio * stats::sd(runs["mse", ] / mean(runs["mse", ]) -
                              runs["squared", ] / mean(runs["squared", ])) / sqrt(R),
          100 * mean(runs["raised", ]))
}
set.seed(3)
mc_rows <- vapply(c(30L, 50L, 100L), monte_carlo_row, "")

# 3. The benchmarked bootstrap MSE against simulated populations (untransformed model).
say("Monte Carlo of the benchmarked bootstrap MSE")
benchmark_row <- function(type, R = 200L, B = 100L, m = 30L) {
  set.seed(4)
  design <- data.frame(x = rnorm(m), psi = runif(m, 0.5, 2), size = runif(m, 1, 3))
  region <- rep(sprintf("r%d", 1:6), length.out = m)
  shares <- design$size / sum(design$size)
  runs <- replicate(R, {
    theta <- 5 + 2 * design$x + rnorm(m)
    design$y <- theta + rnorm(m, sd = sqrt(design$psi))
    fit <- suppressWarnings(fh_fit(y ~ x, design, vardir = "psi"))
    target <- tapply(shares * theta, region, sum) / tapply(shares, region, sum)
    b <- fh_benchmark(fit, target, shares, type, by = region, mse = "bootstrap", B = B)
    c(boot = mean(b$areas$mse), squared = mean((b$areas$eblup - theta)^2),
      analytic = mean(fh_mse(fit)$areas$mse),
      boot_unbenchmarked = mean(fh_mse(fit, method = "bootstrap", B = B)$areas$mse),
      squared_unbenchmarked = mean((fit$areas$eblup - theta)^2))
  })
  ratio <- function(what, truth) mean(runs[what, ]) / mean(runs[truth, ])
  sprintf("| %s | %s | %s | %.3f | %s | %s | %s | %.3f |", type, format_mc(runs["boot", ], 3L),
          format_mc(runs["squared", ], 3L), ratio("boot", "squared"),
          format_mc(runs["analytic", ], 3L), format_mc(runs["boot_unbenchmarked", ], 3L),
          format_mc(runs["squared_unbenchmarked", ], 3L),
          ratio("boot_unbenchmarked", "squared_unbenchmarked"))
}
benchmark_rows <- vapply(c("difference", "ratio"), benchmark_row, "")

# 4. Against emdi. All random numbers are drawn before the fits, as emdi's fh() was seen to
# reset the generator.
emdi_row <- if (requireNamespace("emdi", lib.loc = peers, quietly = TRUE)) {
  say("against emdi")
  loadNamespace("emdi", lib.loc = peers)
  m <- 30L
  R <- 1500L
  design <- log_design(m, 5)
  design$area <- sprintf("a%02d", seq_len(m))
  set.seed(6)
  effects <- matrix(stats::rnorm(m * R, sd = sqrt(A)), m)
  errors <- matrix(stats::rnorm(m * R), m) * sqrt(design$psi)
  xb <- 1 + 0.3 * design$x1 + 0.5 * design$x2
  runs <- vapply(seq_len(R), function(r) {
    theta <- xb + effects[, r]
    p <- design
    p$w <- exp(theta + errors[, r])
    p$v <- p$psi * p$w^2
    own <- fh_mse(suppressWarnings(fh_fit(w ~ x1 + x2, p, vardir = "v", method = "ML",
                                          transformation = "log",
                                          back_transformation = "corrected")))
    sm <- suppressWarnings(fh_fit(w ~ x1 + x2, p, vardir = "v", method = "ML",
                                  transformation = "log", back_transformation = "slud_maiti"))
    peer <- suppressMessages(suppressWarnings(emdi::fh(
      fixed = w ~ x1 + x2, vardir = "v", combined_data = p, domains = "area", method = "ml",
      transformation = "log", backtransformation = "bc_sm", MSE = TRUE,
      mse_type = "analytical")))
    truth <- exp(theta)
    c(point = max(abs(peer$ind$FH / own$areas$eblup - 1)), mse = mean(own$areas$mse),
      peer_mse = mean(peer$MSE$FH), squared = mean((own$areas$eblup - truth)^2),
      bias_own = mean(own$areas$eblup - truth), bias_sm = mean(sm$areas$eblup - truth),
      mean_truth = mean(truth))
  }, numeric(7))
  sprintf("| %d | %d | %.1e | %.3f | %.3f | %s | %s |", m, R, max(runs["point", ]),
          mean(runs["mse", ]) / mean(runs["squared", ]),
          mean(runs["peer_mse", ]) / mean(runs["squared", ]),
          format_mc(runs["bias_own", ] / mean(runs["mean_truth", ]), 4L),
          format_mc(runs["bias_sm", ] / mean(runs["mean_truth", ]), 4L))
} else {
  sprintf("| emdi not installed in %s | | | | | | |", peers)
}

load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "n/a"
commit <- system2("git", c("-C", root, "rev-parse", "--short", "HEAD"), stdout = TRUE)
section <- c(
  "## Area-level log model (Slud-Maiti) and benchmarked bootstrap MSE",
  "",
  sprintf(paste("Generated by `bench/fh-log.R` on %s, commit %s, load average %s at the end",
                "(shared machine: elapsed times include waiting for a core). REML, except against",
                "emdi (ML)."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit, load),
  "",
  paste("Cost at m = 2,000 (an intercept and two covariates, sigma2_v = 0.25 on the log scale;",
        "medians of 21 runs, 3 for the bootstraps):"),
  "",
  paste("| fit + analytic MSE, untransformed | log fit + Slud-Maiti analytic MSE |",
        "bootstrap MSE of the Slud-Maiti fit, B = 200 |",
        "`fh_benchmark(mse = \"bootstrap\")`, B = 200 |"),
  "| --- | --- | --- | --- |",
  sprintf("| %s | %s | %s | %s |", format_s(timings[["untransformed"]]),
          format_s(timings[["slud_maiti"]]), format_s(timings[["bootstrap"]]),
          format_s(timings[["benchmarked"]])),
  "",
  paste("The back-transformations of the log against 1,000 simulated populations per row",
        "(sigma2_v = 0.25, model-scale sampling variances 0.1 to 0.4): the mean relative error",
        "(estimate - exp(theta)) / E exp(theta) over areas and populations, with its Monte Carlo",
        "error; the mean analytic Slud-Maiti MSE over the empirical MSE of the Slud-Maiti",
        "predictor (both relative to (E exp(theta))^2; Monte Carlo error in brackets), and the",
        "share of analytic MSEs raised to the estimate of M2 (see `fh_mse()`):"),
  "",
  "| m | naive | corrected | crude | Slud-Maiti | analytic / empirical MSE | raised |",
  "| --- | --- | --- | --- | --- | --- | --- |",
  mc_rows,
  "",
  paste("The benchmarked bootstrap MSE against 200 populations of 30 areas in 6 regions",
        "(untransformed, sigma2_v = 1, sampling variances 0.5 to 2), each benchmarked to its",
        "true share-weighted regional means: the mean bootstrap MSE (B = 100) of the",
        "benchmarked EBLUPs against their empirical MSE, and the analytic and bootstrap MSEs",
        "of the unbenchmarked EBLUPs against theirs (means over areas and populations; Monte",
        "Carlo errors in brackets). The plain parametric bootstrap is biased by order 1/m (it",
        "misses the estimation error of sigma2_v in g1), benchmarked or not: compare the two",
        "bootstrap ratios."),
  "",
  paste("| type | bootstrap MSE, benchmarked | empirical MSE, benchmarked | ratio |",
        "analytic MSE, unbenchmarked | bootstrap MSE, unbenchmarked |",
        "empirical MSE, unbenchmarked | bootstrap ratio, unbenchmarked |"),
  "| --- | --- | --- | --- | --- | --- | --- | --- |",
  benchmark_rows,
  "",
  paste("Against `emdi::fh(transformation = \"log\", backtransformation = \"bc_sm\", method =",
        "\"ml\", mse_type = \"analytical\")` (its Slud-Maiti option, ML only), on populations",
        "drawn as in the Monte Carlo above (another draw of the covariates, sigma2_v = 0.25): the",
        "largest relative difference between emdi's point estimates and tavren's `\"corrected\"`",
        "ones, the mean analytic MSE of each over the empirical MSE, and the mean relative error",
        "of tavren's `\"corrected\"` (emdi's) and `\"slud_maiti\"` predictors (Monte Carlo",
        "errors in brackets; the squared errors are heavy-tailed, so the MSE ratios carry a",
        "Monte Carlo error of a few percent):"),
  "",
  paste("| m | populations | max rel. diff. point estimates | tavren MSE / empirical |",
        "emdi MSE / empirical | rel. error, corrected (emdi) | rel. error, slud_maiti |"),
  "| --- | --- | --- | --- | --- | --- | --- |",
  emdi_row)

write_report_section(output, section)
cat(section, sep = "\n")
