# What `make valgrind` runs under memcheck: the fit, the bootstrap on two threads, an interrupted
# bootstrap and every way a native call can fail. Stops at the first result that is not as expected.
suppressPackageStartupMessages(library(tavren))

a <- list(X = cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels), y = cornsoy$corn_hectares,
          area = cornsoy$county - 1L, m = 12L, reml = TRUE,
          Xmean = cbind(1, cornsoy_counties$mean_corn_pixels, cornsoy_counties$mean_soybean_pixels),
          Npop = as.double(cornsoy_counties$population_segments))
fit <- function(...) {
  x <- modifyList(a, list(...))
  .Call("_tavren_bhf_fit_cpp", x$X, x$y, x$area, x$m, x$reml, x$Xmean, x$Npop, PACKAGE = "tavren")
}
boot <- function(B, ncores = 2L, ...) {
  x <- modifyList(a, list(...))
  .Call("_tavren_pbmse_bhf_cpp", x$X, x$area, x$m, x$Xmean, x$Npop, c(18, 0.37, -0.03), 63, 298,
        B, x$reml, ncores, PACKAGE = "tavren")
}
fails_with <- function(expr, text) {
  err <- tryCatch({expr; NULL}, error = identity)
  stopifnot(inherits(err, "error"), grepl(text, conditionMessage(err), fixed = TRUE))
}

# Fits
for (reml in c(TRUE, FALSE)) {
  res <- fit(reml = reml)
  stopifnot(res$sigma2_u > 0, res$sigma2_e > 0, all(is.finite(res$eblup)))
}
stopifnot(is.list(fit(X = a$X[, 0], Xmean = a$Xmean[, 0])))

# Failures of the fit, in the order of its conversions and checks
fails_with(fit(X = "a"), "Not compatible with requested type")
fails_with(fit(X = c(a$X)), "Not a matrix.")
fails_with(fit(m = 1:2), "Expecting a single value")
fails_with(fit(area = replace(a$area, 3, 40L)), "index out of bounds")
fails_with(fit(y = c(a$y, 1)), "incompatible matrix dimensions")
fails_with(fit(m = -1L), "The number of areas must not be negative.")
fails_with(fit(X = cbind(a$X, 0), Xmean = cbind(a$Xmean, 0)), "Estimation of the variance")
fails_with(fit(X = a$X[0, ], y = numeric(0), area = integer(0)), "Estimation of the variance")
fails_with(suppressMessages(fit(X = replace(a$X, 5, NA))), "Estimation of the variance")
# A handler that leaves at a coercion warning, and an error raised while a failure is reported
left <- tryCatch(fit(X = matrix(as.integer(a$X), 37), m = 1e10), warning = conditionMessage)
stopifnot(identical(left, "NAs introduced by coercion to integer range"))
invisible(trace("sys.call", quote(stop("jumped while reporting")), print = FALSE, where = baseenv()))
fails_with(fit(X = "a"), "jumped while reporting")
invisible(untrace("sys.call", where = baseenv()))

# Bootstraps on two threads, and their failures
set.seed(1)
res <- boot(96L)
stopifnot(identical(res$B, 96L), all(is.finite(res$mse)))
stopifnot(identical(boot(10L, ncores = 1L, reml = FALSE)$B, 10L))
stopifnot(identical(boot(0L)$B, 0L))
stopifnot(identical(boot(8L, X = replace(a$X, 5, NA))$B, 0L))
fails_with(boot(8L, Xmean = rbind(a$Xmean, 1)), "addition: incompatible matrix dimensions")
fails_with(boot(8L, Npop = a$Npop[-1]), "index out of bounds")

# The bootstrap from the sufficient statistics and the analytic MSE, and an EBP with its
# bootstrap MSE, on two threads
pop_means <- data.frame(county = cornsoy_counties$county,
                        corn_pixels = cornsoy_counties$mean_corn_pixels,
                        soybean_pixels = cornsoy_counties$mean_soybean_pixels)
corn <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, cornsoy, "county", pop_means)
summaries <- bhf_mse(corn, B = 64L, ncores = 2L, quiet = TRUE, draws = "summaries")
stopifnot(identical(summaries$bootstrap$used, 64L), all(is.finite(summaries$areas$mse)))
stopifnot(all(is.finite(bhf_mse(corn, method = "analytic")$areas$mse)))
census <- data.frame(area = rep(1:6, each = 40), x = rnorm(240))
census$income <- exp(1 + 0.5 * census$x + rnorm(6, sd = 0.3)[census$area] + rnorm(240, sd = 0.5))
survey <- census[c(t(outer(0:5 * 40, 1:6, `+`))), ]
ebp <- bhf_ebp(income ~ x, survey, "area", pop_data = census[c("area", "x")],
               transformation = "log", L = 5L, B = 3L, ncores = 2L)
stopifnot(all(is.finite(as.matrix(ebp$estimates[-1]))))

# An interrupt between batches
system(sprintf("sleep 5 && kill -INT %d", Sys.getpid()), wait = FALSE)
res <- tryCatch(boot(.Machine$integer.max), interrupt = function(i) "interrupted")
stopifnot(identical(res, "interrupted"))
stopifnot(identical(boot(5L)$B, 5L))

cat("valgrind script: every check passed\n")
