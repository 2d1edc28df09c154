# Benchmark: the analytic Fay-Herriot MSE against the empirical MSE of simulated populations,
# where the second-order estimator is weakest. Run from the repository root with
# `R_LIBS=<tavren's library> Rscript bench/fh-mse.R [populations]` (5,000 populations by
# default, about five minutes); writes bench/fh-mse-results.md.
#
# 1. ML, out of the sample: the estimate sigma2_v_hat - bias(sigma2_v_hat) + x'(X'V^-1X)^-1 x
#    against the same without the bias term (as before the term was added), at m = 30 and 100.
# 2. The moment method (FH) with sigma2_v small against the sampling variances, where the
#    second-order estimate of Datta, Rao and Smith (2005) can be negative: how often, and the
#    mean estimate bounded below by g2 + g3 against the unbounded one.
# 3. The Slud-Maiti MSE of the log model under the moment method at m = 30 and sigma2_v a tenth
#    of the mean sampling variance, out of the sample, where the second-order estimate was set
#    to NA when not positive and is now bounded below by the estimate of M2.
root <- normalizePath(".")
output <- file.path(root, "bench", "fh-mse-results.md")
args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.integer(args[[1L]]) else 5000L
library(tavren)
terms_of <- get("fh_analytic_terms", asNamespace("tavren"))
slud_maiti_of <- get("slud_maiti_mse", asNamespace("tavren"))
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# Ratio of the mean estimate to the mean squared error over replicates (rows of `est` and
# `sq` are replicates' means over a group of areas), with its Monte Carlo error by the delta
# method, as "ratio (se)".
format_ratio <- function(est, sq) {
  ratio <- mean(est) / mean(sq)
  se <- stats::sd(est - ratio * sq) / sqrt(length(est)) / mean(sq)
  sprintf("%.3f (%.3f)", ratio, se)
}

# A fixed design of m areas: one covariate, sampling variances psi; the areas in `out` have no
# direct estimate. Each population draws theta = 1 + 2x + v, v ~ N(0, A), and y ~ N(theta, psi).
draw <- function(d, A, out) {
  d$theta <- 1 + 2 * d$x + rnorm(nrow(d), sd = sqrt(A))
  d$y <- d$theta + rnorm(nrow(d), sd = sqrt(d$psi))
  d$y[out] <- NA
  d
}

# 1. ML out of the sample.
ml_rows <- vapply(c(30L, 100L), function(m) {
  say("ML at m = ", m)
  set.seed(m)
  d <- data.frame(x = rnorm(m), psi = runif(m, 0.3, 2))
  out <- seq_len(m / 10)
  runs <- replicate(R, {
    p <- draw(d, 1, out)
    fit <- suppressWarnings(fh_fit(y ~ x, p, vardir = "psi", method = "ML"))
    t <- terms_of(fit)
    sq <- (fit$areas$eblup - p$theta)^2
    c(after = mean(t$mse[out]), before = mean(t$mse[out] - t$bias[out]), sq = mean(sq[out]),
      in_est = mean(t$mse[-out]), in_sq = mean(sq[-out]))
  })
  sprintf("| %d | %d | %s | %s | %s |", m, length(out),
          format_ratio(runs["before", ], runs["sq", ]), format_ratio(runs["after", ], runs["sq", ]),
          format_ratio(runs["in_est", ], runs["in_sq", ]))
}, "")

# 2. The moment method with sigma2_v small: sampling variances from 0.1 to 10 (log-spaced), the
#    areas of the largest half of them reported apart.
fh_rows <- unlist(lapply(list(c(12, 0.1), c(12, 1), c(30, 0.1)), function(case) {
  m <- case[[1]]
  A <- case[[2]]
  say("FH at m = ", m, ", sigma2_v = ", A)
  set.seed(7)
  d <- data.frame(x = rnorm(m), psi = exp(seq(log(0.1), log(10), length.out = m)))
  large <- d$psi > stats::median(d$psi)
  runs <- replicate(R, {
    p <- draw(d, A, integer(0))
    fit <- suppressWarnings(fh_fit(y ~ x, p, vardir = "psi", method = "FH"))
    t <- terms_of(fit)
    second_order <- t$g1 + t$g2 + 2 * t$g3 + t$bias
    sq <- (fit$areas$eblup - p$theta)^2
    c(negative = any(second_order < 0), truncated = mean(t$truncated),
      zero = fit$sigma2_v == 0, unbounded = mean(second_order[large]),
      bounded = mean(t$mse[large]), sq = mean(sq[large]),
      all_unbounded = mean(second_order), all_bounded = mean(t$mse), all_sq = mean(sq))
  })
  share <- function(v) sprintf("%.1f%%", 100 * mean(v))
  sprintf("| %d | %g | %s | %s | %s | %s / %s | %s / %s |", m, A, share(runs["zero", ]),
          share(runs["negative", ]), share(runs["truncated", ]),
          format_ratio(runs["unbounded", ], runs["sq", ]),
          format_ratio(runs["bounded", ], runs["sq", ]),
          format_ratio(runs["all_unbounded", ], runs["all_sq", ]),
          format_ratio(runs["all_bounded", ], runs["all_sq", ]))
}))

# 3. Slud-Maiti under the moment method and REML: the log scale, m = 30 with 2 areas out of the
#    sample, psi log-uniform between 0.05 and 0.5, sigma2_v a tenth of their mean.
set.seed(3)
m <- 30
d <- data.frame(x = rnorm(m), psi = exp(runif(m, log(0.05), log(0.5))))
out <- 1:2
A <- mean(d$psi) / 10
sm_rows <- vapply(c("FH", "REML"), function(method) {
  say("Slud-Maiti under ", method)
  set.seed(4)
  runs <- replicate(R, {
    theta <- 1 + 0.5 * d$x + rnorm(m, sd = sqrt(A))
    p <- d
    p$w <- exp(theta + rnorm(m, sd = sqrt(d$psi)))
    p$w[out] <- NA
    p$v <- d$psi * p$w^2
    fit <- suppressWarnings(fh_fit(w ~ x, p, vardir = "v", method = method,
                                   transformation = "log", back_transformation = "slud_maiti"))
    t <- slud_maiti_of(fit)
    sq <- (fit$areas$eblup - exp(theta))^2
    c(truncated = any(t$truncated[out]), nonpositive = any(t$second_order[out] <= 0),
      unbounded = mean(t$second_order[out]),
      est = mean(t$mse[out]), sq = mean(sq[out]), in_est = mean(t$mse[-out]),
      in_sq = mean(sq[-out]))
  })
  sprintf("| %s | %d | %.3f | %.1f%% | %.1f%% | %s / %s | %s |", method, m, A,
          100 * mean(runs["nonpositive", ]), 100 * mean(runs["truncated", ]), format_ratio(runs["unbounded", ], runs["sq", ]),
          format_ratio(runs["est", ], runs["sq", ]),
          format_ratio(runs["in_est", ], runs["in_sq", ]))
}, "")

lines <- c(
  "# Analytic Fay-Herriot MSE against simulated populations",
  "",
  sprintf("Generated by `bench/fh-mse.R` on %s, commit %s, %d populations per row.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?"),
          R),
  "Each ratio is the mean analytic MSE over the empirical MSE of the EBLUPs (means over the",
  "areas of the group and the populations), with its Monte Carlo error in brackets.",
  "",
  "## ML, areas out of the sample",
  "",
  "One covariate, sampling variances 0.3 to 2 (uniform), sigma2_v = 1; the first tenth of the",
  "areas without a direct estimate. Before: sigma2_v_hat + x'(X'V^-1X)^-1 x; after: the bias of",
  "the ML estimate (Datta and Lahiri, 2000) subtracted from sigma2_v_hat.",
  "",
  "| m | areas out | out, before | out, after | in the sample |",
  "| --- | --- | --- | --- | --- |",
  ml_rows,
  "",
  "## Moment method with sigma2_v small",
  "",
  "Sampling variances from 0.1 to 10, log-spaced (mean 2.4); all areas in the sample. The",
  "share of populations with sigma2_v_hat = 0, with a negative second-order estimate in some",
  "area, and the share of area estimates raised to g2 + g3; then the ratio of the second-order",
  "estimate (Datta, Rao and Smith, 2005) unbounded / bounded below by g2 + g3, over the areas",
  "with the larger half of the sampling variances, and over all areas.",
  "",
  paste("| m | sigma2_v | sigma2_v_hat = 0 | some negative | raised | larger psi:",
        "unbounded / bounded | all areas: unbounded / bounded |"),
  "| --- | --- | --- | --- | --- | --- | --- |",
  fh_rows,
  "",
  "## Slud-Maiti MSE with sigma2_v small",
  "",
  "Log scale: theta = 1 + 0.5 x + v, sampling variances log-uniform between 0.05 and 0.5 on",
  "the log scale, sigma2_v a tenth of their mean (the 30 areas' own mean psi), two of",
  "the 30 areas out of the sample. The share of populations in which an out-of-sample",
  "second-order estimate was not positive (before: set to NA) and in which one was raised to",
  "the estimate of M2, and the ratio of the mean analytic MSE, unbounded (negative values",
  "included) / bounded, over the empirical MSE of the Slud-Maiti predictor. At sigma2_v this",
  "small against the sampling variances the second-order estimate overstates the MSE under",
  "either method, in the sample as well, as sigma2_v_hat, truncated at 0, overstates sigma2_v.",
  "",
  paste("| method | m | sigma2_v | not positive (was NA) | raised |",
        "out: unbounded / bounded | in the sample |"),
  "| --- | --- | --- | --- | --- | --- | --- |",
  sm_rows)
writeLines(lines, output)
cat(lines, sep = "\n")
