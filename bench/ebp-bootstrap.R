# The EBP's bootstrap MSE on the replicate engine: the refits of B = 50 bootstrap samples on one
# and two threads, and bhf_ebp(B = 50, L = 20) on a census of 1e5 units in 200 areas, against the
# previous implementation (R's generator and serial refits in R) when its library is given.
# Wall-clock time, median of `reps` runs. Writes bench/ebp-bootstrap-results.md.
#
#   R_LIBS=/path/to/lib TAVREN_OLD_LIB=/path/to/previous/lib Rscript bench/ebp-bootstrap.R [reps]
args <- commandArgs(TRUE)
old_run <- "--old" %in% args
args <- setdiff(args, "--old")
reps <- if (length(args)) as.integer(args[1]) else 3L
suppressPackageStartupMessages(library(tavren))

# ---- a census of 1e5 units in 200 areas; a sample of 20 units from each of 180 -------------------
m <- 200L
N <- 500L
census <- withr::with_seed(1, {
  area <- rep(sprintf("a%03d", seq_len(m)), each = N)
  x1 <- rnorm(m * N, rep(rnorm(m), each = N))
  x2 <- rexp(m * N)
  income <- exp(1 + 0.5 * x1 + 0.3 * x2 + rep(rnorm(m, sd = 0.4), each = N) +
                  rnorm(m * N, sd = 0.7))
  data.frame(area = area, x1 = x1, x2 = x2, income = income)
})
picked <- withr::with_seed(2, unlist(lapply(seq_len(180), function(a) (a - 1) * N + sample(N, 20))))
sample <- census[picked, ]
census$income <- NULL
X <- stats::model.matrix(~ x1 + x2, sample)
codes <- match(sample$area, sort(unique(census$area))) - 1L
z <- log(sample$income)
res <- tavren:::fit_sample_native(X, z, codes, m, "REML")
params <- list(beta = drop(res$beta), sigma2_u = res$sigma2_u, sigma2_e = res$sigma2_e)

wall <- function(f) {
  stats::median(vapply(seq_len(reps), function(r) {
    set.seed(r)
    system.time(f())[["elapsed"]]
  }, 0))
}
ebp <- function(ncores) {
  bhf_ebp(income ~ x1 + x2, sample, "area", census, transformation = "log", L = 20, B = 50,
          ncores = ncores)
}
# The refits alone: bootstrap_replicates() draws and refits the 50 bootstrap samples (before,
# serially in R, whatever ncores; now on the engine's threads).
engine <- "ncores" %in% names(formals(tavren:::bootstrap_replicates))
# A call takes milliseconds: each timing is of `calls` calls, divided by their number.
calls <- 40L
refits <- function(ncores) {
  for (k in seq_len(calls)) {
    if (engine) {
      tavren:::bootstrap_replicates(params, X, codes, m, "REML", 50L, ncores = ncores)
    } else {
      tavren:::bootstrap_replicates(params, X, codes, m, "REML", 50L)
    }
  }
}
# The engine's call alone, without the unpacking of its values in R.
engine_call <- function(ncores) {
  run_range <- tavren:::ebp_bootstrap_range(params, X, codes, m, "REML", NULL, NULL, NULL, NULL,
                                            ncores)
  seed <- floor(stats::runif(2L) * 2^32)
  for (k in seq_len(calls)) run_range(seed, 0L, 50L)
}
times <- c(if (engine) c(engine_1 = wall(function() engine_call(1L)) / calls,
                         engine_2 = wall(function() engine_call(2L)) / calls),
           refits_1 = wall(function() refits(1L)) / calls,
           refits_2 = wall(function() refits(2L)) / calls,
           ebp_1 = wall(function() ebp(1L)), ebp_2 = wall(function() ebp(2L)))
if (old_run) {
  dput(times)
  quit(save = "no")
}

old_lib <- Sys.getenv("TAVREN_OLD_LIB")
old <- if (nzchar(old_lib)) {
  out <- system2("Rscript", c("bench/ebp-bootstrap.R", reps, "--old"), stdout = TRUE,
                 env = paste0("R_LIBS=", old_lib))
  eval(parse(text = out))
}
load_average <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
busy <- system2("ps", c("-eo", "pcpu,comm", "--sort=-pcpu"), stdout = TRUE)[2:6]
fmt <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.4f", x)
row <- function(label, key1, key2) {
  sprintf("| %s | %s | %s | %.2f | %s | %s |", label, fmt(times[[key1]]), fmt(times[[key2]]),
          times[[key1]] / times[[key2]], fmt(old[key1]), fmt(old[key2]))
}
lines <- c(
  "# The EBP's bootstrap on the replicate engine",
  "",
  sprintf("%s; %s. Written by `Rscript bench/ebp-bootstrap.R %d`.", R.version.string,
          format(Sys.Date()), reps),
  sprintf("Load average (1, 5, 15 min) at the end: %s; the busiest processes then (%%CPU):",
          load_average),
  "", paste0("    ", busy), "",
  paste("Census of 1e5 units in 200 areas (500 each), sample of 20 units in each of 180 areas",
        "(n = 3600), log transformation, REML, L = 20, B = 50. Wall-clock seconds, median of",
        "3 timings (the refits: of 40 calls, per call);",
        "`before` is the previous implementation, whose bootstrap",
        "samples were drawn by R's generator and refitted serially in R."),
  "",
  "| part | one_thread_s | two_threads_s | speed_up | before_one_thread_s | before_two_threads_s |",
  "| --- | --- | --- | --- | --- | --- |",
  row("refits of the 50 bootstrap samples: the engine's call (target speed_up >= 1.7)",
      "engine_1", "engine_2"),
  row("bootstrap_replicates(): the refits and their unpacking in R", "refits_1", "refits_2"),
  row("bhf_ebp(B = 50, L = 20), whole call", "ebp_1", "ebp_2"))
writeLines(lines, "bench/ebp-bootstrap-results.md")
writeLines(lines)
