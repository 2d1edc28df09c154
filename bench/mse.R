# The MSE at any sample size: the bootstrap drawn from the sufficient statistics against the
# unit-level one and against R's generator, both bootstraps on one and two threads where refits
# outweigh draws, and the analytic MSE against the fit. Sourced by run.R, which puts
# mse_section() into results.md; `Rscript bench/run.R mse` measures these rows only.

mse_large <- list(n = 1e6, m = 1e4, B_units = 100L, B_summaries = 1000L)
mse_small <- list(n = 200, m = 20, B = 1000L)

measure_mse_rows <- function() {
  say("MSE, n = ", mse_large$n, ", m = ", mse_large$m)
  large <- save_sample(mse_large$n, mse_large$m)
  load_large <- load_average()
  boot <- timed(large$path, list(
    units = job("bootstrap", mse_large$B_units, 2),
    summaries_nc1 = job("summaries_bootstrap", mse_large$B_summaries, 1),
    summaries_nc2 = job("summaries_bootstrap", mse_large$B_summaries, 2),
    once = job("rnorm_summaries_once", mse_large$B_summaries),
    per_replicate = job("rnorm_summaries_per_replicate", mse_large$B_summaries)), 3)
  analytic <- timed(large$path, list(tavren = job("tavren"), bhf_fit = job("bhf_fit"),
                                     analytic = job("analytic")), 5)
  unlink(large$path)

  say("MSE, n = ", mse_small$n, ", m = ", mse_small$m)
  small <- save_sample(mse_small$n, mse_small$m)
  load_small <- load_average()
  threads <- timed(small$path, list(
    units_nc1 = job("bootstrap", mse_small$B, 1), units_nc2 = job("bootstrap", mse_small$B, 2),
    summaries_nc1 = job("summaries_bootstrap", mse_small$B, 1),
    summaries_nc2 = job("summaries_bootstrap", mse_small$B, 2)), 11)
  unlink(small$path)
  list(boot = boot, analytic = analytic, threads = threads, load_large = load_large,
       load_small = load_small)
}

mse_section <- function(r) {
  b <- r$boot
  per_units <- seconds(b$units) / mse_large$B_units
  per_summaries <- seconds(b$summaries_nc2) / mse_large$B_summaries
  floor <- min(seconds(b$once), seconds(b$per_replicate), na.rm = TRUE)
  speedup <- per_units / per_summaries
  draw_ratio <- seconds(b$summaries_nc2) / floor
  a <- r$analytic
  fit_ratio <- seconds(a$analytic) / seconds(a$bhf_fit)
  t <- r$threads
  thread_gain <- c(units = seconds(t$units_nc1) / seconds(t$units_nc2),
                   summaries = seconds(t$summaries_nc1) / seconds(t$summaries_nc2))
  n_large <- format(mse_large$n, big.mark = ",", scientific = FALSE)
  c(sprintf("Measured on %s, tavren commit %s. REML refits throughout.",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z"), current_commit()),
    "", "Targets:", "",
    sprintf(paste("- Summaries bootstrap at n = %s, m = %s, B = %d at least 20 times faster than",
                  "the unit-level one (timed at B = %d and scaled), ncores = 2: %.0f times, %s."),
            n_large, format(mse_large$m, big.mark = ","), mse_large$B_summaries,
            mse_large$B_units, speedup, verdict(speedup >= 20)),
    sprintf(paste("- The same within 1.3 times R's generator drawing its random numbers: %.2f",
                  "times, %s."), draw_ratio, verdict(draw_ratio <= 1.3)),
    sprintf(paste("- ncores = 2 at least 1.6 times faster than ncores = 1 at n = %d, m = %d",
                  "(B = %d): unit-level %.2f, summaries %.2f times, %s."),
            mse_small$n, mse_small$m, mse_small$B, thread_gain[["units"]],
            thread_gain[["summaries"]], verdict(all(thread_gain >= 1.6))),
    sprintf(paste("- Analytic MSE at n = %s no dearer than the fit: %.2f times bhf_fit(), %s",
                  "(%.1f times the native fit alone)."), n_large, fit_ratio,
            verdict(fit_ratio <= 1), seconds(a$analytic) / seconds(a$tavren)),
    "",
    paste("A summaries replicate draws 2 m + d + p - 1 normals and one chi-squared number; its",
          "refit costs the same at any n, but grows with the number K of distinct area sample",
          "sizes, over which every likelihood evaluation of the variance search sums (K = 199",
          "here). With ncores = 2, R's thread draws the next batch while the other thread",
          "refits the current one, so the refits hide behind the draws where a second core is",
          "free: the load column tells."),
    "",
    sprintf("n = %s, m = %s, p = 5 (load %s as the row began):", n_large,
            format(mse_large$m, big.mark = ","), r$load_large), "",
    table_md(c("call", "time", "per replicate"), list(
      c(sprintf("unit-level bootstrap, B = %d, ncores = 2", mse_large$B_units),
        format_time(b$units), sprintf("%.1f ms", per_units * 1e3)),
      c(sprintf("summaries bootstrap, B = %d, ncores = 1", mse_large$B_summaries),
        format_time(b$summaries_nc1),
        sprintf("%.2f ms", seconds(b$summaries_nc1) / mse_large$B_summaries * 1e3)),
      c(sprintf("summaries bootstrap, B = %d, ncores = 2", mse_large$B_summaries),
        format_time(b$summaries_nc2), sprintf("%.2f ms", per_summaries * 1e3)),
      c("its draws with rnorm() and rchisq(), one call each", format_time(b$once), ""),
      c("its draws with rnorm() and rchisq(), per replicate", format_time(b$per_replicate), ""),
      c("native fit", format_time(a$tavren), ""),
      c("bhf_fit()", format_time(a$bhf_fit), ""),
      c("bhf_mse(method = \"analytic\") of that fit", format_time(a$analytic), ""))),
    "",
    sprintf("n = %d, m = %d, B = %d (load %s as the row began):", mse_small$n, mse_small$m,
            mse_small$B, r$load_small), "",
    table_md(c("bootstrap", "ncores = 1", "ncores = 2", "ncores = 1 / ncores = 2"), list(
      c("unit-level", format_time(t$units_nc1), format_time(t$units_nc2),
        sprintf("%.2f", thread_gain[["units"]])),
      c("summaries", format_time(t$summaries_nc1), format_time(t$summaries_nc2),
        sprintf("%.2f", thread_gain[["summaries"]])))),
    "")
}

current_commit <- function() {
  tryCatch(paste(system2("git", c("-C", root, "rev-parse", "--short", "HEAD"), stdout = TRUE,
                         stderr = FALSE), collapse = ""),
           error = function(e) "n/a", warning = function(w) "n/a")
}
