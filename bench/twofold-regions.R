# How the two-fold fit splits the effects' variance between regions and areas when few regions
# have more than one sampled area: the basis of min_region_contrasts (R/twofold.R). Run from the
# repository root on its own:
#
#   R_LIBS=... Rscript bench/twofold-regions.R
#
# 30 sampled areas of 6 units, sigma2_u = sigma2_v = 0.3, sigma2_e = 1, in G regions (each with
# one area, the rest spread at random), so that nu = 30 - G contrasts of areas within regions
# tell the area effects from the region effects; 400 samples for each nu, REML.
suppressPackageStartupMessages(library(tavren))

fit_sample <- function(seed, G, d = 30, sigma2_u = 0.3, sigma2_v = 0.3, units = 6) {
  set.seed(seed)
  region_of_area <- c(seq_len(G), sample(seq_len(G), d - G, replace = TRUE))
  area <- rep(seq_len(d), each = units)
  x <- rnorm(length(area))
  y <- 1 + x + rnorm(G, sd = sqrt(sigma2_v))[region_of_area[area]] +
    rnorm(d, sd = sqrt(sigma2_u))[area] + rnorm(length(area))
  res <- tavren:::fit_unit_model(tavren:::unit_model(
    cbind(1, x), y, area - 1L, d, "REML", regions = list(area_region = region_of_area - 1L, n = G),
    Xmean = matrix(0, d, 2), Npop = rep(100, d)))
  c(res$sigma2_u, res$sigma2_v)
}

cat("nu  sigma2_u: q10 median q90  P(0)  region share: q10 median q90\n")
for (G in c(29, 28, 27, 25, 22, 20, 15)) {
  est <- t(sapply(1:400, fit_sample, G = G))
  share <- est[, 2] / rowSums(est)
  cat(sprintf("%2d  %.3f %.3f %.3f  %.2f  %.2f %.2f %.2f\n", 30 - G, quantile(est[, 1], 0.1),
              median(est[, 1]), quantile(est[, 1], 0.9), mean(est[, 1] == 0),
              quantile(share, 0.1), median(share), quantile(share, 0.9)))
}
