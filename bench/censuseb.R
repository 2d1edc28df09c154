# The CensusEB configuration against the plain Box-Cox EBP of the same size: regions, the alpha
# model of the unit variance, the Box-Cox parameter estimated under that whole model, and a
# national benchmark of the mean and the head count, with its benchmarked bootstrap. Run from the
# repository root:
#
#   R_LIBS=... Rscript bench/censuseb.R [N] [areas] [regions] [L] [B] [ncores]
#
# (by default N = 1e6 census units in 1,000 areas and 50 regions, L = B = 50, 2 cores; target:
# at most 1.5 times the plain EBP's time). Writes bench/censuseb-results.md.
#
# Design: areas of equal size N / areas, consecutive areas in a region; covariates x ~ N(0, 1)
# and w ~ U(0, 1); log income 2 + 0.5 x + v_r + u_a + e with v_r ~ N(0, 0.2^2),
# u_a ~ N(0, 0.3^2) and e ~ N(0, 0.5^2 k^2), k = exp(0.5 w); a sample of 1 % of the units by
# simple random sampling. Regions with the alpha model have no fit in the core yet: until they
# do, the script measures regions + Box-Cox + benchmark and the alpha model + Box-Cox + benchmark
# separately, and tries the full configuration, reporting the refusal.
root <- normalizePath(".")
suppressPackageStartupMessages(library(tavren))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
setting <- function(i, default) if (length(args) >= i) args[[i]] else default
N <- setting(1, 1e6); m <- setting(2, 1000); G <- setting(3, 50)
L <- setting(4, 50); B <- setting(5, 50); ncores <- setting(6, 2)

set.seed(20270105)
area <- rep(seq_len(m), each = N / m)
region <- (area - 1) %/% (m / G) + 1
census <- data.frame(area = area, region = region, x = rnorm(N), w = runif(N))
income <- exp(2 + 0.5 * census$x + rnorm(G, sd = 0.2)[region] + rnorm(m, sd = 0.3)[area] +
                rnorm(N, sd = 0.5 * exp(0.5 * census$w)))
rows <- sort(sample(N, N / 100))
survey <- cbind(census[rows, ], income = income[rows])
line <- 0.6 * median(income)
target <- list(mean = mean(income), fgt0 = mean(income < line))

configurations <- list(
  `plain Box-Cox EBP` = list(),
  `regions + Box-Cox + benchmark` = list(region = "region", benchmark = list(target = target)),
  `alpha model + Box-Cox + benchmark` = list(heteroscedasticity = ~ w,
                                             benchmark = list(target = target)),
  `CensusEB: regions + alpha model + Box-Cox + benchmark` =
    list(region = "region", heteroscedasticity = ~ w, benchmark = list(target = target)))
results <- lapply(names(configurations), function(name) {
  started <- Sys.time()
  run <- tryCatch(suppressWarnings(do.call(bhf_ebp, c(
    list(income ~ x, survey, "area", census, transformation = "box_cox", L = L, B = B,
         poverty_line = line, ncores = ncores), configurations[[name]]))),
    tavren_error_input = function(e) conditionMessage(e))
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  if (is.character(run)) return(list(name = name, refused = run))
  list(name = name, seconds = seconds, lambda = run$transformation$lambda)
})
base <- results[[1]]$seconds
lines <- c(
  "# CensusEB configuration against the plain Box-Cox EBP",
  "",
  sprintf("`R_LIBS=... Rscript bench/censuseb.R %s` on %s, %s.",
          paste(format(c(N, m, G, L, B, ncores), scientific = FALSE, trim = TRUE), collapse = " "),
          Sys.info()[["nodename"]], format(Sys.time(), "%Y-%m-%d")),
  sprintf("Census of %s units in %d areas and %d regions, 1 %% sample, L = %d, B = %d, %d cores.",
          format(N, big.mark = ",", scientific = FALSE), m, G, L, B, ncores),
  "",
  "| configuration | seconds | times plain | lambda |",
  "|---|---:|---:|---:|",
  vapply(results, function(r) {
    if (!is.null(r$refused)) return(sprintf("| %s | refused: %s | | |", r$name, r$refused))
    sprintf("| %s | %.1f | %.2f | %.4f |", r$name, r$seconds, r$seconds / base, r$lambda)
  }, character(1)),
  "",
  "Target: the CensusEB configuration at most 1.5 times the plain Box-Cox EBP.")
writeLines(lines, file.path(root, "bench", "censuseb-results.md"))
cat(lines, sep = "\n")
