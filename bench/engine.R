# The replicate engine: the pseudo-EBLUP bootstrap and the direct indicators' bootstrap on one
# and two threads (wall-clock time, median of `reps` runs), and the pseudo-EBLUP bootstrap MSE,
# with and without error scales, against the empirical MSE of populations simulated from the
# model. Writes bench/engine-results.md.
#
#   R_LIBS=/path/to/lib Rscript bench/engine.R [reps]
library(tavren)
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 5L
load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]
wall <- function(expr_fun) {
  times <- vapply(seq_len(reps), function(r) {
    set.seed(r)
    system.time(expr_fun())[["elapsed"]]
  }, 0)
  stats::median(times)
}
load_before <- load_average()

# ---- a weighted sample of the nested-error model ------------------------------------------------
simulate_weighted <- function(m, n_per, seed, k = FALSE) {
  withr::with_seed(seed, {
    area <- rep(seq_len(m), each = n_per)
    n <- length(area)
    x1 <- rnorm(n, rep(rnorm(m), each = n_per))
    x2 <- rexp(n)
    scale <- if (k) exp(runif(n, -0.6, 0.6)) else rep(1, n)
    y <- 1 + 0.5 * x1 + 2 * x2 + rnorm(m, sd = 1)[area] + rnorm(n, sd = 1.5) * scale
    w <- runif(n, 1, 20) * (1 + (y > stats::median(y)))
    list(sample = data.frame(area = area, x1 = x1, x2 = x2, y = y, w = w, k = scale),
         pop = data.frame(area = seq_len(m), x1 = rnorm(m, sd = 0.3), x2 = rexp(m)))
  })
}
pseudo_fit <- function(d, k = NULL) {
  bhf_fit(y ~ x1 + x2, d$sample, "area", pop_means = d$pop, weights = "w", pseudo = TRUE, k = k)
}

# ---- speed: 1 and 2 threads ---------------------------------------------------------------------
d <- simulate_weighted(m = 200, n_per = 25, seed = 1)
fit <- pseudo_fit(d)
pseudo_B <- 2000L
pseudo_t <- vapply(1:2, function(nc) wall(function() bhf_mse(fit, B = pseudo_B, ncores = nc)), 0)

direct_n <- 1e5
direct_m <- 500
survey <- withr::with_seed(2, data.frame(area = sample(direct_m, direct_n, TRUE),
                                         income = rlnorm(direct_n, 2, 0.7),
                                         w = runif(direct_n, 10, 50)))
direct_B <- 500L
direct_t <- vapply(1:2, function(nc) {
  wall(function() direct_indicators("income", survey, "area", weights = "w", B = direct_B,
                                    ncores = nc))
}, 0)

# ---- the pseudo-EBLUP bootstrap MSE against the empirical MSE --------------------------------------
# Populations y = X beta_w + u + e from the fitted model of a small sample (30 areas of 3 to 12
# units), k_ij-scaled errors for the case with scales; each population's pseudo-EBLUPs are
# refitted and their squared errors around X_i'beta_w + u_i averaged: the empirical MSE. The
# bootstrap (B = 500) of the original fit estimates it.
calibrate <- function(k, R = 400L, B = 500L) {
  d <- withr::with_seed(3, {
    sizes <- rep(3:12, 3)
    area <- rep(seq_along(sizes), sizes)
    n <- length(area)
    x1 <- rnorm(n)
    scale <- if (k) exp(runif(n, -0.6, 0.6)) else rep(1, n)
    y <- 1 + 0.5 * x1 + rnorm(length(sizes))[area] + rnorm(n, sd = 1.5) * scale
    w <- runif(n, 1, 20) * (1 + (y > stats::median(y)))
    list(sample = data.frame(area = area, x1 = x1, x2 = rexp(n), y = y, w = w, k = scale),
         pop = data.frame(area = seq_along(sizes), x1 = rnorm(length(sizes), sd = 0.3),
                          x2 = rexp(length(sizes))))
  })
  kk <- if (k) "k" else NULL
  f <- pseudo_fit(d, kk)
  X <- cbind(1, d$sample$x1, d$sample$x2)
  Xmean <- cbind(1, d$pop$x1, d$pop$x2)
  beta <- unname(f$coefficients)
  m <- nrow(d$pop)
  sq <- numeric(m)
  withr::with_seed(4, for (r in seq_len(R)) {
    u <- rnorm(m, sd = sqrt(f$sigma2_u))
    sim <- d$sample
    sim$y <- drop(X %*% beta) + u[sim$area] + rnorm(nrow(sim), sd = sqrt(f$sigma2_e)) * sim$k
    g <- suppressWarnings(pseudo_fit(list(sample = sim, pop = d$pop), kk))
    sq <- sq + (g$areas$eblup - drop(Xmean %*% beta) - u)^2 / R
  })
  boot <- withr::with_seed(5, bhf_mse(f, B = B, ncores = 2))$areas$mse
  ratio <- boot / sq
  c(scales = k, R = R, B = B, mean_ratio = mean(ratio), median_ratio = stats::median(ratio),
    min_ratio = min(ratio), max_ratio = max(ratio))
}
calibration <- rbind(calibrate(FALSE), calibrate(TRUE))
load_after <- load_average()

# ---- report --------------------------------------------------------------------------------------
fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
speed <- data.frame(
  bootstrap = c(sprintf("pseudo-EBLUP MSE (n = %d, m = %d, B = %d)", nrow(d$sample), nrow(d$pop), pseudo_B),
                sprintf("direct indicators, weighted (n = %g, m = %d, B = %d)", direct_n,
                        direct_m, direct_B)),
  one_thread_s = fmt(c(pseudo_t[1], direct_t[1])),
  two_threads_s = fmt(c(pseudo_t[2], direct_t[2])),
  speed_up = fmt(c(pseudo_t[1] / pseudo_t[2], direct_t[1] / direct_t[2]), 2),
  target = ">= 1.7")
cal <- as.data.frame(calibration)
cal$scales <- ifelse(cal$scales == 1, "k", "none")
cal[, 4:7] <- lapply(cal[, 4:7], fmt)
table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
lines <- c(
  "# The replicate engine: threads and calibration",
  "",
  sprintf("%s, %s; %s. Written by `Rscript bench/engine.R %d`.", R.version.string,
          R.version$platform, format(Sys.Date()), reps),
  sprintf("Load average (1, 5, 15 min) before: %s; after: %s (other jobs share the 2 cores).",
          paste(load_before, collapse = ", "), paste(load_after, collapse = ", ")),
  "",
  sprintf("## Wall-clock time, median of %d runs, `ncores` = 1 and 2", reps),
  "",
  table(speed),
  "",
  "## Pseudo-EBLUP bootstrap MSE over the empirical MSE of simulated populations",
  "",
  "Ratio, area by area, of the bootstrap MSE of one fit to the mean squared error of the",
  "pseudo-EBLUPs over R populations drawn from that fit's model (30 areas of 3 to 12 units).",
  "",
  table(cal))
writeLines(lines, file.path("bench", "engine-results.md"))
writeLines(lines)
