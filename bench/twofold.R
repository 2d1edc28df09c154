# The two-fold fit (areas nested in regions) against the one-fold fit of the same sample and
# against lme4's lmer(y ~ x + (1 | region / area)). Run from the repository root on its own:
#
#   R_LIBS=... Rscript bench/twofold.R [LMER_N]
#
# At n = 1e6 (100,000 areas in 1,000 regions) the native two-fold and one-fold fits take turns,
# 11 runs each, and so do bhf_fit() with and without `region`, 3 runs each; lme4 is timed once on
# the same data, and, when LMER_N is given (say 1e5), at that smaller size instead, beside
# tavren's two-fold fit of that sample, with the scaling stated. Replaces its own section of
# bench/results.md.
root <- normalizePath(".")
source(file.path(root, "bench", "simulate.R"))
source(file.path(root, "bench", "helpers.R"))
source(file.path(root, "bench", "report.R"))
suppressPackageStartupMessages(library(tavren))
output <- file.path(root, "bench", "results.md")
args <- commandArgs(trailingOnly = TRUE)
lmer_n <- if (length(args)) as.numeric(args[1]) else 1e6

# A two-fold sample: simulate_bhf()'s one-fold sample (sigma2_u = 1, sigma2_e = 4) with regions
# of 100 consecutive area codes and a region effect of variance 0.5 added.
simulate_twofold <- function(n, sigma2_v = 0.5, seed = 1) {
  s <- simulate_bhf(n, n / 10, seed = seed)
  s$region_of_area <- as.integer(seq_len(s$m) - 1L) %/% 100L
  s$n_regions <- max(s$region_of_area) + 1L
  v <- rnorm(s$n_regions, sd = sqrt(sigma2_v))
  s$y <- s$y + v[s$region_of_area[s$area + 1L] + 1L]
  s$sigma2_v <- sigma2_v
  s
}

say("simulating n = 1e6")
# The model description of a simulated two-fold sample.
twofold_model <- function(s) {
  tavren:::unit_model(s$X, s$y, s$area, s$m, "REML",
                      regions = list(area_region = s$region_of_area, n = s$n_regions),
                      Xmean = s$Xmean, Npop = s$Npop)
}

s <- simulate_twofold(1e6)
load_start <- load_average()
native_one <- function() {
  tavren:::bhf_fit_cpp(s$X, s$y, s$area, s$m, TRUE, s$Xmean, s$Npop)
}
native_two <- function() {
  tavren:::fit_unit_model(twofold_model(s))
}
say("native fits")
native <- take_turns(list(one_fold = native_one, two_fold = native_two), 11)
two <- native_two()

frame <- as_peer_frame(s)
frame$region <- factor(s$region_of_area[s$area + 1L])
pop_means <- data.frame(area = factor(seq_len(s$m) - 1L), region = factor(s$region_of_area),
                        s$Xmean[, -1])
names(pop_means)[-(1:2)] <- paste0("x", seq_len(ncol(s$X) - 1))
formula <- y ~ x1 + x2 + x3 + x4
say("bhf_fit()")
interface <- take_turns(list(
  one_fold = function() bhf_fit(formula, frame, area = "area", pop_means = pop_means),
  two_fold = function() bhf_fit(formula, frame, area = "area", region = "region",
                                pop_means = pop_means)), 3)

# lme4 once, at lmer_n, with tavren's two-fold fit of the same sample beside it.
if (lmer_n != 1e6) {
  small <- simulate_twofold(lmer_n)
  small_frame <- as_peer_frame(small)
  small_frame$region <- factor(small$region_of_area[small$area + 1L])
  tavren_small <- take_turns(list(two_fold = function() {
    tavren:::fit_unit_model(twofold_model(small))
  }), 11)[["two_fold"]]
  two_small <- tavren:::fit_unit_model(twofold_model(small))
} else {
  small_frame <- frame
  tavren_small <- native[["two_fold"]]
  two_small <- two
}
say("lme4 at n = ", lmer_n)
rm(frame)
gc()
start <- bench::hires_time()
ref <- lme4::lmer(y ~ x1 + x2 + x3 + x4 + (1 | region / area), small_frame, REML = TRUE)
lmer_seconds <- bench::hires_time() - start
vc <- as.data.frame(lme4::VarCorr(ref))
load_end <- load_average()

ratio_one <- native[["two_fold"]] / native[["one_fold"]]
ratio_lmer <- lmer_seconds / tavren_small
section <- c(
  "## Two-fold fit (areas nested in regions)",
  "",
  sprintf("`Rscript bench/twofold.R%s`: n = 1e6 units in 100,000 areas of 1,000 regions (p = 4",
          if (lmer_n != 1e6) sprintf(" %g", lmer_n) else ""),
  "covariates plus an intercept; sigma2_v = 0.5, sigma2_u = 1, sigma2_e = 4), REML. Medians of",
  "11 runs taking turns (native fits) and of 3 (bhf_fit()); lme4 once.",
  sprintf("Load average %s at the start, %s at the end.", load_start, load_end),
  "",
  table_md(c("call", "one-fold", "two-fold", "ratio"), list(
    c("native fit", secs(native[["one_fold"]]), secs(native[["two_fold"]]),
      sprintf("%.2f", ratio_one)),
    c("bhf_fit()", secs(interface[["one_fold"]]), secs(interface[["two_fold"]]),
      sprintf("%.2f", interface[["two_fold"]] / interface[["one_fold"]])))),
  "",
  sprintf(paste("lme4::lmer(y ~ x + (1 | region/area)) at n = %g (%g areas, %g regions): %s;",
                "tavren's native two-fold fit of the same sample: %s, %.0f times faster."),
          lmer_n, lmer_n / 10, lmer_n / 1000, secs(lmer_seconds),
          secs(tavren_small), ratio_lmer),
  if (lmer_n != 1e6) {
    paste("(At n = 1e6 lmer was not timed: on this two-core machine shared with other jobs a",
          "single fit takes too long. Its cost grows at least linearly in n, and tavren's fit is",
          "linear in n, so the ratio at 1e6 is at least the one measured here.)")
  },
  "",
  table_md(c("estimate", "tavren", "lme4"), list(
    c("sigma2_v", sprintf("%.6f", two_small$sigma2_v), sprintf("%.6f", vc$vcov[2])),
    c("sigma2_u", sprintf("%.6f", two_small$sigma2_u), sprintf("%.6f", vc$vcov[1])),
    c("sigma2_e", sprintf("%.6f", two_small$sigma2_e), sprintf("%.6f", vc$vcov[3])))),
  "",
  table_md(c("target", "measured", "verdict"), list(
    c("two-fold native fit within 3 times the one-fold fit", sprintf("%.2f", ratio_one),
      verdict(ratio_one <= 3)),
    c("two-fold fit at least 100 times faster than lme4", sprintf("%.0f", ratio_lmer),
      verdict(ratio_lmer >= 100)))))
write_report_section(output, section)
say("done")
