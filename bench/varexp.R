# Simulation with known truth: the EBP of the mean income under unit errors whose variance is
# log-linear in a covariate, k = exp(0.4 z), fitted by the homoscedastic model, by the alpha model
# of Elbers, Lanjouw and Lanjouw (2003), by the log-linear variance function estimated jointly
# (variance_function = "exp") and with the true scales k known; and the EBLUP of the mean log
# income with bhf_mse()'s bootstrap. Both bootstraps of the joint fit re-estimate delta in every
# replicate; the rows "delta held fixed" give the bootstrap that takes the fitted scales as known.
# Run from the repository root with `R_LIBS=... Rscript bench/varexp.R [R] [B]` (R populations
# per design, 150 by default, and B bootstrap replicates per estimate, 40 by default; about five
# minutes); replaces its own section of bench/varexp-results.md.
#
# Two designs of 30 areas of 300 units, each unit with a covariate x ~ N(0, 1) and a variance
# covariate z. Log income log y = 2 + 0.5 x + u_a + e with u_a ~ N(0, 0.2^2) and
# e ~ N(0, sigma_e^2 k^2), k = exp(0.4 z):
#   "areas differ": z ~ U(0, 1) + an area level from 0 to 2, sigma_e = 0.3 (error sd 0.3 to 1.0;
#     areas differ in their spread);
#   "units differ": z ~ N(0, 1) in every area, sigma_e = 0.4 (areas alike, units not).
# The census is fixed; each population draws u and e anew and a sample of 10 units per area
# (simple random sampling). Each population's EBP of the mean income (transformation = "log",
# L = 50, bootstrap MSE with B replicates) is compared with its true area means, and the EBLUP of
# the mean log income (the EBP's fit; bhf_mse() with B replicates) with x_bar'beta + u_a. The
# tables report the bias (estimate minus truth, per area averaged over the populations, then over
# the areas, with its Monte Carlo standard error), the RMSE over all areas and populations, and
# the ratio of the bootstrap MSE to the empirical MSE (per area, each averaged over the
# populations; the mean and the median of the ratios over the areas).
root <- normalizePath(".")
output <- file.path(root, "bench", "varexp-results.md")
source(file.path(root, "bench", "report.R"))
library(tavren)
args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args) >= 1L) as.integer(args[[1]]) else 150L
B <- if (length(args) >= 2L) as.integer(args[[2]]) else 40L
m <- 30L
N_area <- 300L
n_area <- 10L
designs <- list(`areas differ` = list(level = c(0, 2), z = stats::runif, sigma_e = 0.3),
                `units differ` = list(level = c(0, 0), z = stats::rnorm, sigma_e = 0.4))
methods <- list(
  homoscedastic = list(),
  `alpha model ~ z` = list(heteroscedasticity = ~ z),
  `variance_function = "exp", ~ z` = list(heteroscedasticity = ~ z, variance_function = "exp"),
  `known k` = list(k = "k"))
# The joint fit's bootstrap with delta held fixed: the fitted scales taken as known k.
held <- "exp, delta held fixed in the bootstrap"

# One row of a table: the errors `e` and bootstrap MSEs `boot` (populations x areas).
table_row <- function(name, e, boot) {
  area_bias <- colMeans(e)
  ratio <- colMeans(boot) / colMeans(e^2)
  sprintf("| %s | %+.4f (%.4f) | %.4f | %.4f | %.2f | %.2f |", name, mean(area_bias),
          stats::sd(rowMeans(e)) / sqrt(nrow(e)), mean(abs(area_bias)), sqrt(mean(e^2)),
          mean(ratio), stats::median(ratio))
}
header <- c(paste("| estimator | mean bias (MC se) | mean absolute area bias | RMSE |",
                  "bootstrap / empirical MSE, mean | median |"),
            "| --- | --- | --- | --- | --- | --- |")

started <- Sys.time()
set.seed(20270105)
tables <- list()
for (design_name in names(designs)) {
  design <- designs[[design_name]]
  area <- rep(seq_len(m), each = N_area)
  level <- seq(design$level[1], design$level[2], length.out = m)
  census <- data.frame(area = area, x = rnorm(m * N_area), z = design$z(m * N_area) + level[area])
  census$k <- exp(0.4 * census$z)
  eta <- 2 + 0.5 * census$x
  xbar_beta <- 2 + 0.5 * as.vector(tapply(census$x, area, mean))
  blank <- function(names) lapply(stats::setNames(names, names), function(x) matrix(NA, R, m))
  ebp_error <- blank(c(names(methods), held))
  ebp_boot <- blank(c(names(methods), held))
  eblup_error <- blank(c(names(methods), held))
  eblup_boot <- blank(c(names(methods), held))
  delta <- numeric(R)
  for (r in seq_len(R)) {
    u <- rnorm(m, sd = 0.2)
    y <- exp(eta + u[area] + rnorm(nrow(census), sd = design$sigma_e * census$k))
    truth <- as.vector(tapply(y, area, mean))
    rows <- unlist(lapply(split(seq_len(nrow(census)), area), sample, n_area))
    survey <- cbind(census[rows, ], y = y[rows])
    for (name in names(methods)) {
      # The joint fit's EBP and bootstrap and their twins with the fitted scales as known k share
      # their draws.
      seed <- sample.int(.Machine$integer.max, 1L)
      arguments <- c(list(y ~ x, survey, "area", census, transformation = "log", L = 50, B = B),
                     methods[[name]])
      ebp <- withCallingHandlers(withr::with_seed(seed, do.call(bhf_ebp, arguments)),
                                 tavren_warning = function(w) invokeRestart("muffleWarning"))
      ebp_error[[name]][r, ] <- ebp$estimates$mean - truth
      ebp_boot[[name]][r, ] <- ebp$mse$mean
      fits <- list(ebp$fit)
      names(fits) <- name
      if (!is.null(ebp$fit$delta)) {
        delta[r] <- ebp$fit$delta[["z"]]
        fits[[held]] <- ebp$fit
        fits[[held]]$design$Z <- NULL  # the bootstrap of known scales
        survey$k_hat <- ebp$fit$sample$scales
        census$k_hat <- exp(ebp$fit$delta[["z"]] * census$z)
        fixed <- withCallingHandlers(
          withr::with_seed(seed, bhf_ebp(y ~ x, survey, "area", census, transformation = "log",
                                         L = 50, B = B, k = "k_hat")),
          tavren_warning = function(w) invokeRestart("muffleWarning"))
        ebp_error[[held]][r, ] <- fixed$estimates$mean - truth
        ebp_boot[[held]][r, ] <- fixed$mse$mean
      }
      for (fit_name in names(fits)) {
        mse <- suppressWarnings(withr::with_seed(seed, bhf_mse(fits[[fit_name]], B = B)))
        eblup_error[[fit_name]][r, ] <- mse$areas$eblup - (xbar_beta + u)
        eblup_boot[[fit_name]][r, ] <- mse$areas$mse
      }
    }
  }
  tables[[design_name]] <- c(
    sprintf(paste("Design \"%s\": z %s, sigma_e = %.1f. The joint fit's delta (true 0.4): mean",
                  "%.3f, sd %.3f over the populations."), design_name,
            if (design$level[2] > 0) "~ U(0, 1) + an area level from 0 to 2" else "~ N(0, 1)",
            design$sigma_e, mean(delta), stats::sd(delta)),
    "", "EBP of the mean income:", "", header,
    vapply(names(ebp_error), function(name) table_row(name, ebp_error[[name]], ebp_boot[[name]]),
           ""),
    "", "EBLUP of the mean log income (bhf_mse()):", "", header,
    vapply(names(eblup_error), function(name) {
      table_row(name, eblup_error[[name]], eblup_boot[[name]])
    }, ""),
    "")
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

section <- c(
  "## Log-linear variance function: bias and bootstrap MSE of the EBP of the mean",
  "",
  sprintf(paste("`Rscript bench/varexp.R %d %d`, %s UTC, %.1f minutes: per design %d populations",
                "of %d areas of %d units, samples of %d units per area, B = %d. Log income",
                "2 + 0.5 x + u + e, u ~ N(0, 0.2^2), e ~ N(0, sigma_e^2 k^2), k = exp(0.4 z).",
                "The EBP of the mean income (`transformation = \"log\"`, L = 50) against the",
                "population's true mean; the EBLUP of the mean log income (the EBP's fit) against",
                "x_bar'beta + u. Bias = estimate minus truth, per area averaged over the",
                "populations, then over the areas (in brackets its Monte Carlo standard error);",
                "MSE ratio = the bootstrap MSE over the empirical MSE, each per area averaged over",
                "the populations, then the mean and the median over the areas. The bootstraps of",
                "the joint fit re-estimate delta in every replicate; the rows \"%s\" take the",
                "fitted scales as known k instead."),
          R, B, format(started, "%Y-%m-%d %H:%M", tz = "UTC"), elapsed, R, m, N_area, n_area, B,
          held),
  "",
  unlist(tables, use.names = FALSE))
write_report_section(output, section)
cat(section, sep = "\n")
