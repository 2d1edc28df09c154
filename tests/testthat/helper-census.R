# A small census with a factor, a skewed and a centred covariate, and a sample drawn from it.

# `sizes` units in each area (labels "a01", "a02", ...), rows shuffled; the sample takes
# `per_area` units of each area listed in `sampled`.
small_census <- function(sizes = c(40, 25, 60, 30, 45, 35), sampled = 1:5, per_area = 6,
                         seed = 3) {
  withr::with_seed(seed, {
    m <- length(sizes)
    labels <- sprintf("a%02d", seq_len(m))
    N <- sum(sizes)
    census <- data.frame(region = rep(labels, sizes), x = rexp(N) + 0.1, z = rnorm(N),
                         w = runif(N, 5, 15),
                         soil = factor(sample(c("sand", "clay", "loam"), N, TRUE),
                                       levels = c("sand", "loam", "clay", "peat")))
    census$y <- 2 + log(census$x) + census$z + 0.3 * census$w + (census$soil == "clay") +
      rnorm(m)[match(census$region, labels)] + rnorm(N)
    census <- census[sample(N), ]
    rows <- unlist(lapply(labels[sampled], function(a) {
      sample(which(census$region == a), per_area)
    }))
    list(census = census, sample = census[rows, ], sizes = stats::setNames(sizes, labels))
  })
}

# The population means of every model-matrix column of `y ~ log(x) + x:z + soil + poly(z, 2) +
# scale(w)` written out by hand: the sample's basis for poly(), its mean and sd for scale().
census_formula <- y ~ log(x) + x:z + soil + poly(z, 2) + scale(w)
census_reference_means <- function(census, sample) {
  basis <- stats::poly(sample$z, 2)
  X <- cbind(`(Intercept)` = 1, `log(x)` = log(census$x),
             soilloam = census$soil == "loam", soilclay = census$soil == "clay",
             stats::predict(basis, census$z),
             `scale(w)` = (census$w - mean(sample$w)) / stats::sd(sample$w),
             `x:z` = census$x * census$z)
  colnames(X)[5:6] <- c("poly(z, 2)1", "poly(z, 2)2")
  counts <- table(census$region)
  list(means = rowsum(X, census$region) / as.vector(counts), counts = as.vector(counts))
}

# The sample as bhf_fit() prepares it, for calling the census aggregation directly.
census_sample <- function(d, formula = census_formula) {
  area <- list(values = d$sample$region, key = "region", column = "region")
  tavren:::model_sample(formula, d$sample, area, stats::na.omit, NULL)
}
