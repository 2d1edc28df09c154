# Time of direct_indicators() over sample sizes and numbers of areas, and, where the package emdi
# is installed, its estimates and standard errors beside those of emdi::direct() on the same
# weighted sample. Run from the repository root:
#
#   Rscript bench/direct.R
#
# and read bench/direct-results.md.
library(tavren)
output <- file.path("bench", "direct-results.md")
B <- 200L

# A weighted sample of `n` units in `m` areas of unequal sizes, with a lognormal income.
simulate_survey <- function(n, m, seed = 1) {
  set.seed(seed)
  area <- sample(m, n, replace = TRUE, prob = rexp(m) + 0.2)
  data.frame(area = area, weight = runif(n, 10, 200),
             income = rlnorm(n, meanlog = 2 + rnorm(m, sd = 0.3)[area], sdlog = 0.7))
}

timing <- do.call(rbind, lapply(list(c(1e4, 100), c(1e4, 1000), c(1e5, 500), c(1e5, 2000)),
                                function(size) {
  survey <- simulate_survey(size[1], size[2])
  times <- vapply(list(unweighted = NULL, weighted = "weight"), function(weights) {
    set.seed(2)
    # Processor time: the machine is shared, and the routine runs on one thread.
    sum(system.time(direct_indicators("income", survey, "area", weights = weights,
                                      B = B))[c("user.self", "sys.self")])
  }, numeric(1))
  data.frame(units = size[1], areas = size[2], B = B, unweighted_s = times[["unweighted"]],
             weighted_s = times[["weighted"]])
}))

lines <- c("# direct_indicators(): time and comparison with emdi::direct()", "",
           sprintf("R %s, %s; %s.", getRversion(), R.version$platform, format(Sys.time(), "%Y-%m-%d")),
           "", "## Processor time (seconds, all ten indicators with their standard errors)", "",
           knitr::kable(timing, format = "pipe"))

if (requireNamespace("emdi", quietly = TRUE)) {
  survey <- simulate_survey(4000, 40)
  line <- 0.6 * median(survey$income)
  set.seed(3)
  ours <- direct_indicators("income", survey, "area", weights = "weight", poverty_line = line,
                            B = B)
  set.seed(3)
  theirs <- emdi::direct(y = "income", smp_data = survey, smp_domains = "area",
                         weights = "weight", threshold = line, var = TRUE, B = B)
  names_emdi <- c(mean = "Mean", q10 = "Quantile_10", q25 = "Quantile_25", q50 = "Median",
                  q75 = "Quantile_75", q90 = "Quantile_90", fgt0 = "Head_Count",
                  fgt1 = "Poverty_Gap", gini = "Gini", qsr = "Quintile_Share")
  compare <- do.call(rbind, lapply(names(names_emdi), function(i) {
    mine <- ours[ours$indicator == i, ]
    k <- match(as.character(mine$area), as.character(theirs$ind$Domain))
    their_est <- theirs$ind[[names_emdi[[i]]]][k]
    their_se <- sqrt(theirs$MSE[[names_emdi[[i]]]][k])
    data.frame(indicator = i,
               median_rel_diff_estimate = stats::median(abs(mine$direct / their_est - 1)),
               median_se_ratio = stats::median(mine$direct_se / their_se, na.rm = TRUE))
  }))
  lines <- c(lines, "", "## Beside emdi::direct() (4,000 units in 40 areas, weighted)", "",
             "Median over areas of |tavren / emdi - 1| for the estimates and of tavren / emdi for",
             "the standard errors (emdi's from its own variance method, with the same `B`).", "",
             knitr::kable(compare, format = "pipe", digits = 3))
} else {
  lines <- c(lines, "", "emdi is not installed: no comparison.")
}
writeLines(lines, output)
cat(lines, sep = "\n")
