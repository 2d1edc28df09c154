# Henderson's method III, bhf_fit(method = "H3"), plain and survey-weighted (Huang and Hidiroglou
# 2003): (1) over simulated samples of the nested-error model, the means of its components against
# the true ones (the moment estimators are unbiased before the truncation at 0, whatever the
# fixed weights) beside REML's, with their spread; (2) over simulated populations, its bootstrap
# MSE against the empirical MSE of its EBLUPs; (3) the time of a fit at n = 1e5 and 1e6 against
# REML's on the same data. Run from the repository root after installing tavren:
#
#   R_LIBS=/path/to/lib Rscript bench/henderson.R [moments] [mse] [time]
#
# writes bench/henderson-results.md.
library(tavren)
root <- normalizePath(".")
sections <- commandArgs(trailingOnly = TRUE)
if (!length(sections)) sections <- c("moments", "mse", "time")

# A sample of m areas with sizes 2..(2 nbar - 2), one unit-level and one area-level covariate,
# and design weights that vary within and between areas (fixed, not informative).
simulate_henderson <- function(m = 40, nbar = 8, sigma2_u = 1, sigma2_e = 4, seed = 1) {
  set.seed(seed)
  n_i <- rep(c(2, 2 * nbar - 2), length.out = m)
  area <- rep(seq_len(m), n_i)
  n <- length(area)
  x <- rnorm(n, 1)
  z <- rep(rnorm(m), n_i)
  w <- exp(rnorm(n, sd = 0.5)) * (1 + (area %% 3))
  list(data = data.frame(x = x, z = z, area = area, w = w), n_i = n_i, beta = c(1, 2, 0.5),
       sigma2_u = sigma2_u, sigma2_e = sigma2_e)
}

draw_response <- function(s) {
  d <- s$data
  drop(cbind(1, d$x, d$z) %*% s$beta) + rnorm(length(s$n_i), sd = sqrt(s$sigma2_u))[d$area] +
    rnorm(nrow(d), sd = sqrt(s$sigma2_e))
}

quiet <- function(expr) suppressWarnings(expr)  # boundary fits are counted, not reported

lines <- c("# Henderson's method III", "",
           sprintf("Run %s, R %s, tavren %s.", format(Sys.time(), "%Y-%m-%d"),
                   getRversion(), packageVersion("tavren")), "")

if ("moments" %in% sections) {
  s <- simulate_henderson()
  pm <- data.frame(area = seq_along(s$n_i), x = 1, z = 0)
  reps <- 1000
  est <- t(vapply(seq_len(reps), function(r) {
    d <- s$data
    d$y <- draw_response(s)
    h3 <- quiet(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3"))
    hw <- quiet(bhf_fit(y ~ x + z, d, "area", pop_means = pm, method = "H3", weights = "w",
                        pseudo = TRUE))
    reml <- quiet(bhf_fit(y ~ x + z, d, "area", pop_means = pm))
    c(h3$sigma2_u, h3$sigma2_e, hw$sigma2_u, hw$sigma2_e, reml$sigma2_u, reml$sigma2_e)
  }, numeric(6)))
  row <- function(label, k) {
    sprintf("| %s | %.4f (%.4f) | %.4f (%.4f) | %.3f |", label, mean(est[, k]),
            stats::sd(est[, k]) / sqrt(reps), mean(est[, k + 1]),
            stats::sd(est[, k + 1]) / sqrt(reps), mean(est[, k] == 0))
  }
  lines <- c(lines, "## Means of the components over simulated samples", "",
             sprintf(paste("m = %d areas of 2 or 14 units (n = %d), sigma2_u = %g, sigma2_e = %g,",
                           "%d samples; standard errors of the means in brackets."),
                     length(s$n_i), nrow(s$data), s$sigma2_u, s$sigma2_e, reps), "",
             "| estimator | sigma2_u | sigma2_e | share sigma2_u = 0 |", "|---|---|---|---|",
             row("H3", 1), row("H3, weighted (Huang-Hidiroglou)", 3), row("REML", 5), "")
}

if ("mse" %in% sections) {
  s <- simulate_henderson(m = 20, seed = 2)
  d0 <- s$data
  N <- s$n_i * 20
  pm <- data.frame(area = seq_along(s$n_i), x = 1.1, z = stats::aggregate(z ~ area, d0, mean)$z)
  Xmean <- cbind(1, pm$x, pm$z)
  pops <- 200
  B <- 100
  err <- boot <- err_reml <- boot_reml <- matrix(0, pops, length(N))
  for (r in seq_len(pops)) {
    u <- rnorm(length(N), sd = sqrt(s$sigma2_u))
    e <- rnorm(nrow(d0), sd = sqrt(s$sigma2_e))
    d <- d0
    d$y <- drop(cbind(1, d$x, d$z) %*% s$beta) + u[d$area] + e
    # The true mean: the sample units and N - n others with errors of mean ebar_r.
    ebar_s <- drop(rowsum(e, d$area)) / s$n_i
    ebar_r <- rnorm(length(N), sd = sqrt(s$sigma2_e / (N - s$n_i)))
    truth <- drop(Xmean %*% s$beta) + u + (s$n_i * ebar_s + (N - s$n_i) * ebar_r) / N
    for (method in c("H3", "REML")) {
      fit <- quiet(bhf_fit(y ~ x + z, d, "area", pop_means = pm,
                           pop_sizes = stats::setNames(N, pm$area), method = method))
      sq <- (fit$areas$eblup - truth)^2
      mse <- quiet(bhf_mse(fit, B = B, ncores = 2, draws = "summaries"))$areas$mse
      if (method == "H3") {
        err[r, ] <- sq
        boot[r, ] <- mse
      } else {
        err_reml[r, ] <- sq
        boot_reml[r, ] <- mse
      }
    }
  }
  small <- s$n_i == 2
  row <- function(label, e, b, k) {
    sprintf("| %s | %g | %.4f | %.4f | %.3f |", label, s$n_i[k][1], mean(e[, k]),
            mean(b[, k]), mean(b[, k]) / mean(e[, k]))
  }
  lines <- c(lines, "## Bootstrap MSE of the method III EBLUPs", "",
             sprintf(paste("m = %d areas (n = %d), finite populations N_i = 20 n_i, %d populations,",
                           "B = %d (draws from the summaries, 2 threads), the same populations",
                           "for both fits. Means over the areas of each size."),
                     length(N), nrow(d0), pops, B), "",
             "| fit | n_i | empirical MSE | mean bootstrap MSE | ratio |", "|---|---|---|---|---|",
             row("H3", err, boot, small), row("H3", err, boot, !small),
             row("REML", err_reml, boot_reml, small), row("REML", err_reml, boot_reml, !small), "")
}

if ("time" %in% sections) {
  rows <- character()
  for (n in c(1e5, 1e6)) {
    set.seed(3)
    m <- n / 10
    area <- sample(rep(seq_len(m), 10))
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), area = area)
    d$y <- 1 + d$x1 - d$x2 + rnorm(m)[area] + rnorm(n, sd = 2)
    d$w <- runif(n, 1, 5)
    pm <- data.frame(area = seq_len(m), x1 = 0, x2 = 0)
    time <- function(...) {
      args <- list(y ~ x1 + x2, d, "area", pop_means = pm, ...)
      min(vapply(1:3, function(r) system.time(do.call(bhf_fit, args))[["elapsed"]], numeric(1)))
    }
    rows <- c(rows, sprintf("| %.0e | %.3f | %.3f | %.3f | %.3f |", n, time(), time(method = "H3"),
                            time(weights = "w", pseudo = TRUE),
                            time(method = "H3", weights = "w", pseudo = TRUE)))
  }
  lines <- c(lines, "## Time of a fit", "",
             "Seconds (best of 3) of `bhf_fit()` with m = n / 10 areas and two covariates.", "",
             "| n | REML | H3 | REML, pseudo-EBLUP | H3 weighted, pseudo-EBLUP |",
             "|---|---|---|---|---|", rows, "")
}

writeLines(lines, file.path(root, "bench", "henderson-results.md"))
cat(lines, sep = "\n")
