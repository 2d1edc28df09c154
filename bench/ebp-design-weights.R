# bhf_ebp(weights =) under informative sampling (units above their area median sampled 3 times
# as often, design weights the inverse rates): its direct means and poverty line against the
# Hajek means, the population median and the census truth. From the repository root:
# R_LIBS=... Rscript bench/ebp-design-weights.R (a few seconds).
suppressMessages(library(tavren))
source("tests/testthat/helper-ebp.R")  # simulate_population()
pop <- simulate_population(m = 12, N = 400, n = 40, sampled = 12, seed = 5)
census <- pop$census; income <- pop$income
set.seed(7)
rows <- unlist(lapply(split(seq_len(nrow(census)), census$area), function(i) {
  p <- ifelse(income[i] > median(income[i]), 3, 1); sample(i, 30, prob = p)
}))
s <- data.frame(census[rows, ], income = income[rows])
s$w <- ifelse(s$income > as.vector(tapply(income, census$area, median)[s$area]), 1, 3)
ebp <- bhf_ebp(income ~ x + group, s, "area", census, transformation = "log", L = 20, weights = "w")
d <- ebp$direct[ebp$direct$indicator == "mean", ]
hajek <- tapply(s$w * s$income, s$area, sum) / tapply(s$w, s$area, sum)
truth <- tapply(income, census$area, mean)
cat(sprintf("area a01: direct %.2f, Hajek %.2f, truth %.2f\n", d$direct[1], hajek[1], truth[1]))
cat(sprintf("mean |direct - truth| over areas %.3f; |Hajek - truth| %.3f\n",
            mean(abs(d$direct - truth)), mean(abs(hajek - truth))))
cat(sprintf("poverty line %.3f; 0.6 x population median %.3f; 0.6 x unweighted sample median %.3f\n",
            ebp$poverty_line, 0.6 * median(income), 0.6 * median(s$income)))
