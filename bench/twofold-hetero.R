# The unit-level bootstrap MSE of the two-fold model with heteroscedastic errors (known scales k)
# on one and two threads. Run from the repository root on its own:
#
#   R_LIBS=... Rscript bench/twofold-hetero.R
#
# Design: 200 areas in 20 regions, 2 to 8 sample units an area (n about 1,000), one covariate
# x ~ N(0, 1), y = 1 + 2 x + v_r + u_ra + e with sigma2_v = 0.5, sigma2_u = 0.3 and
# e ~ N(0, k^2), k = exp(0.4 x); infinite populations. bhf_mse(B = 1000) with ncores = 1 and 2
# take turns 5 times after one run each, and so does the homoscedastic two-fold fit's bootstrap of
# the same sample, for the cost of the scales; the table has the medians. Every replicate draws its
# n + 420 normals from its own stream of the replicate engine and refits the two-fold model (its
# search over both ratios) on the same worker thread, so that both the draws and the refits
# share the threads, which is where the second thread should pay. Then the
# native two-fold fit at n = 1e6 (100,000 areas in 1,000 regions, simulate.R's sample with a
# region effect of variance 0.5 and unit errors of sd 2 k, k = exp(0.2 (x1 - 2))) with and without
# the scales, 5 runs taking turns. Replaces its own section of bench/results.md.
root <- normalizePath(".")
source(file.path(root, "bench", "simulate.R"))
source(file.path(root, "bench", "helpers.R"))
source(file.path(root, "bench", "report.R"))
suppressPackageStartupMessages(library(tavren))
output <- file.path(root, "bench", "results.md")

set.seed(20270105)
G <- 20L
m <- 200L
sizes <- sample(2:8, m, replace = TRUE)
area <- rep(seq_len(m), sizes)
region <- (area - 1L) %/% (m / G) + 1L
x <- rnorm(length(area))
k <- exp(0.4 * x)
y <- 1 + 2 * x + rnorm(G, sd = sqrt(0.5))[region] + rnorm(m, sd = sqrt(0.3))[area] +
  rnorm(length(area), sd = k)
survey <- data.frame(y = y, x = x, k = k, area = area, region = region)
pop_means <- data.frame(area = seq_len(m), region = (seq_len(m) - 1L) %/% (m / G) + 1L,
                        x = rnorm(m, sd = 0.1))
fit <- bhf_fit(y ~ x, survey, area = "area", region = "region", pop_means = pop_means, k = "k")
plain <- bhf_fit(y ~ x, survey, area = "area", region = "region", pop_means = pop_means)
one_fold <- bhf_fit(y ~ x, survey, area = "area", pop_means = pop_means[c("area", "x")], k = "k")

B <- 1000L
reps <- 5L
run <- function(ncores, x = fit) function() bhf_mse(x, B = B, ncores = ncores, quiet = TRUE)
calls <- list(one = run(1L), two = run(2L), plain_one = run(1L, plain), plain_two = run(2L, plain),
              one_fold_one = run(1L, one_fold), one_fold_two = run(2L, one_fold))
load_start <- load_average()
say("bootstrap, B = ", B, ", ", reps, " runs each")
median_s <- take_turns(calls, reps)
same <- identical(withr::with_seed(1, run(1L)())$areas$mse,
                  withr::with_seed(1, run(2L)())$areas$mse)

say("native fits at n = 1e6")
big <- simulate_bhf(1e6, 1e5, sigma2_e = 0)
region_of_area <- as.integer(seq_len(big$m) - 1L) %/% 100L
big_k <- exp(0.2 * (big$X[, 2] - 2))
big$y <- big$y + rnorm(1000, sd = sqrt(0.5))[region_of_area[big$area + 1L] + 1L] +
  rnorm(1e6, sd = 2 * big_k)
native <- list(
  plain = function() {
    tavren:::fit_unit_model(tavren:::unit_model(big$X, big$y, big$area, big$m, "REML",
                                          regions = list(area_region = region_of_area, n = 1000L),
                                          Xmean = big$Xmean, Npop = big$Npop))
  },
  scaled = function() {
    tavren:::fit_unit_model(tavren:::unit_model(big$X, big$y, big$area, big$m, "REML", big_k,
                                          list(area_region = region_of_area, n = 1000L),
                                          big$Xmean, big$Npop))
  })
fit_s <- take_turns(native, reps)
big_fit <- native$scaled()
load_end <- load_average()
speedup <- median_s[["one"]] / median_s[["two"]]

section <- c(
  "## Two-fold bootstrap with error scales",
  "",
  sprintf(paste("`Rscript bench/twofold-hetero.R`: n = %d units in %d areas of %d regions, known",
                "error scales k = exp(0.4 x) (sigma2_v = %.2f, sigma2_u = %.2f, sigma2_e = %.2f",
                "estimated), REML; bhf_mse(B = %d), medians of %d runs taking turns."),
          nrow(survey), m, G, fit$sigma2_v, fit$sigma2_u, fit$sigma2_e, B, reps),
  sprintf("Load average %s at the start, %s at the end.", load_start, load_end),
  "",
  table_md(c("bootstrap", "ncores = 1", "ncores = 2", "ncores = 1 / ncores = 2"), list(
    c(sprintf("two-fold with scales, unit-level, B = %d", B), secs(median_s[["one"]]),
      secs(median_s[["two"]]), sprintf("%.2f", speedup)),
    c(sprintf("two-fold without scales, unit-level, B = %d", B), secs(median_s[["plain_one"]]),
      secs(median_s[["plain_two"]]),
      sprintf("%.2f", median_s[["plain_one"]] / median_s[["plain_two"]])),
    c(sprintf("one-fold with scales, unit-level, B = %d", B), secs(median_s[["one_fold_one"]]),
      secs(median_s[["one_fold_two"]]),
      sprintf("%.2f", median_s[["one_fold_one"]] / median_s[["one_fold_two"]])))),
  "",
  table_md(c("target", "measured", "verdict"), list(
    c("ncores = 2 at least 1.7 times faster than ncores = 1", sprintf("%.2f", speedup),
      verdict(speedup >= 1.7)),
    c("the same MSEs with ncores = 1 and 2 (set.seed(1))", if (same) "identical" else "differ",
      verdict(same)))),
  "",
  sprintf(paste("Native two-fold fit (REML) at n = 1e6 in 100,000 areas of 1,000 regions, error",
                "scales k = exp(0.2 (x1 - 2)): %s with the scales (estimates sigma2_v = %.4f,",
                "sigma2_u = %.4f, sigma2_e = %.4f; truth 0.5, 1, 4), %s without them: %.2f",
                "times."),
          secs(fit_s[["scaled"]]), big_fit$sigma2_v, big_fit$sigma2_u, big_fit$sigma2_e,
          secs(fit_s[["plain"]]), fit_s[["scaled"]] / fit_s[["plain"]]))
write_report_section(output, section)
say("done: ", sprintf("%.2f", speedup))
