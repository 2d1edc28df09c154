# The native parametric bootstrap: agreement with an R version, reproducibility, failures.

test_that("the bootstrap equals the same computation written out in R", {
  cases <- list(
    corn_reml = corn_mse_args(B = 15L),
    corn_ml = corn_mse_args(B = 15L, reml = FALSE),
    # areas without units, fully sampled and infinite populations, unsorted codes
    mixed = local({
      s <- simulate_sample(c(3, 0, 5, 2, 4, 1, 0, 6), p = 3, seed = 21)
      s$Npop[c(1, 3, 4)] <- c(3, Inf, NA)
      f <- native_fit(s)
      list(X = s$X, area = s$area, m = s$m, Xmean = s$Xmean, Npop = s$Npop,
           beta = drop(f$beta), sigma2_u = f$sigma2_u, sigma2_e = f$sigma2_e, B = 12L,
           reml = TRUE, ncores = 2L)
    }))
  for (name in names(cases)) {
    args <- cases[[name]]
    # Areas whose mean error outside the sample has sd 0 (fully sampled, infinite) draw
    # nothing in R's rnorm(), and must draw nothing natively either.
    ours <- withr::with_seed(42, c(native_mse(args), next_draw = runif(1)))
    ref <- withr::with_seed(42, c(reference_mse(args), next_draw = runif(1)))
    expect_identical(ours$next_draw, ref$next_draw, info = name)
    expect_equal(drop(ours$mse), ref$mse, tolerance = 1e-10, info = name)
    expect_identical(ours$B, ref$B, info = name)
    expect_equal(dim(ours$mse), c(args$m, 1L))
  }
})

test_that("the result and the random stream do not depend on ncores or batching", {
  base <- corn_mse_args(B = 70L)
  run <- function(ncores) {
    withr::with_seed(7, {
      res <- native_mse(modifyList(base, list(ncores = ncores)))
      list(res = res, next_draw = runif(1))
    })
  }
  one <- run(1L)
  for (ncores in c(2L, 3L, 8L, 0L, -4L)) expect_identical(run(ncores), one, info = ncores)

  # The stream ends exactly where R's own draws in the same order would leave it:
  # per replicate m + n + m draws, none for the areas whose sd is 0 (none here).
  n <- nrow(base$X)
  expected_next <- withr::with_seed(7, {
    for (r in seq_len(base$B)) rnorm(2 * base$m + n)
    runif(1)
  })
  expect_identical(one$next_draw, expected_next)
})

test_that("no replicates, or none that can be fitted, give NA and B = 0", {
  for (B in c(0L, -3L)) {
    args <- corn_mse_args(B = B)
    seed_before <- withr::with_seed(3, {
      res <- native_mse(args)
      .Random.seed
    })
    expect_identical(res$B, 0L)
    expect_identical(drop(res$mse), rep(NA_real_, 12))
    expect_identical(seed_before, withr::with_seed(3, .Random.seed))   # nothing drawn
  }
  # Invalid generating variances make every draw NaN, and no replicate can be fitted.
  for (bad in list(c(-1, 300), c(60, -1), c(NA, 300), c(60, Inf))) {
    args <- modifyList(corn_mse_args(B = 5L), list(sigma2_u = bad[1], sigma2_e = bad[2]))
    res <- native_mse(args)
    expect_identical(res$B, 0L)
    expect_true(all(is.na(res$mse)))
  }
})

test_that("an error inside a replicate is reported by the driver with the fit's message", {
  args <- corn_mse_args(B = 6L, ncores = 2L)
  extra_row <- modifyList(args, list(Xmean = rbind(args$Xmean, 1)))
  expect_error(native_mse(extra_row),
               "addition: incompatible matrix dimensions: 13x1 and 12x1", fixed = TRUE,
               class = "std::logic_error")
  short <- modifyList(args, list(Xmean = args$Xmean[1:11, ]))
  expect_error(native_mse(short), "Mat::operator(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
})

test_that("worker threads write nothing to the console, not even Armadillo's warnings", {
  args <- corn_mse_args(B = 8L, ncores = 2L)
  args$X[1, 3] <- NA                               # the fit would warn about symmetry
  console <- capture.output(res <- native_mse(args), type = "message")
  expect_identical(console, character(0))
  expect_identical(res$B, 0L)
})

test_that("malformed bootstrap arguments raise an error or give a well-formed list", {
  args <- corn_mse_args(B = 3L)
  bounds <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(list(X = "a"),                      "Not compatible with requested type: [type=character; target=double]."),
    list(list(X = c(args$X)),                "Not a matrix."),
    list(list(beta = NULL),                  NA),   # an empty beta does not match X
    list(list(beta = args$beta[-1]),         "matrix multiplication: incompatible matrix dimensions: 37x3 and 2x1"),
    list(list(Xmean = args$Xmean[, -1]),     "matrix multiplication: incompatible matrix dimensions: 12x2 and 3x1"),
    list(list(Npop = args$Npop[-1]),         bounds),
    list(list(area = args$area[-1]),         bounds),
    list(list(area = replace(args$area, 2, 12L)), bounds),
    list(list(m = -1L),                      "The number of areas must not be negative."),
    list(list(B = c(1L, 2L)),                "Expecting a single value: [extent=2]."),
    list(list(B = NA_integer_),              "mse"),
    list(list(ncores = NULL),                "Expecting a single value: [extent=0]."),
    list(list(ncores = .Machine$integer.max), "mse"),
    list(list(ncores = NA),                  "mse"),
    list(list(sigma2_u = "1"),               "Not compatible with requested type: [type=character; target=double]."),
    list(list(beta = c(NA, 1, 1)),           "mse"),
    list(list(Npop = replace(args$Npop, 1:3, c(0, -5, NaN))), "mse")
  )
  for (case in cases) {
    bad <- args
    bad[names(case[[1]])] <- case[[1]]
    res <- tryCatch(native_mse(bad), error = identity)
    if (identical(case[[2]], "mse")) {
      expect_named(res, c("mse", "B"))
      expect_equal(dim(res$mse), c(12L, 1L))
    } else if (is.na(case[[2]])) {
      expect_s3_class(res, "C++Error")
    } else {
      expect_s3_class(res, "C++Error")
      expect_identical(conditionMessage(res), case[[2]])
    }
  }
})

test_that("every ncores from 1 to 16 gives the same result and random stream", {
  skip_on_cran()  # long-running or signals a child process; `make test` runs it
  # Threads are capped at the processors, so a small machine runs fewer than asked for.
  base <- corn_mse_args(B = 70L)
  run <- function(ncores) {
    withr::with_seed(11, list(native_mse(modifyList(base, list(ncores = ncores))), runif(1)))
  }
  one <- run(1L)
  for (ncores in 2:16) expect_identical(run(ncores), one, info = ncores)
})

test_that("an interrupt ends either bootstrap between batches and leaves R usable and idle", {
  skip_on_cran()  # long-running or signals a child process; `make test` runs it
  out <- run_r_script(quote({
    a <- list(X = cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels),
              area = cornsoy$county - 1L,
              Xmean = cbind(1, cornsoy_counties$mean_corn_pixels, cornsoy_counties$mean_soybean_pixels),
              Npop = as.double(cornsoy_counties$population_segments))
    boot <- function(B) .Call("_tavren_pbmse_bhf_cpp", a$X, a$area, 12L, a$Xmean, a$Npop,
                              c(18, 0.37, -0.03), 63, 298, B, TRUE, 2L, PACKAGE = "tavren")
    cpu_seconds <- function() {
      stat <- strsplit(sub(".*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
      sum(as.numeric(stat[12:13])) / 100                  # utime + stime, in ticks
    }
    set.seed(1)
    # `&&` backgrounds the whole command, so system() returns at once.
    system(sprintf("sleep 1 && kill -INT %d", Sys.getpid()), wait = FALSE)
    res <- tryCatch(boot(.Machine$integer.max), interrupt = function(i) "interrupted")
    cat("result:", res, "\n")

    # The stream stands after whole batches: 64 replicates of 2 m + n = 61 draws each.
    after <- .Random.seed
    set.seed(1)
    batches <- 0
    while (!identical(.Random.seed, after) && batches < 2e5) {
      rnorm(64 * 61)
      batches <- batches + 1
    }
    cat("result:", identical(.Random.seed, after) && batches >= 1, "\n")

    # No thread goes on working: the process stays idle while R sleeps.
    Sys.sleep(0.5)
    before <- cpu_seconds()
    Sys.sleep(1)
    cat("result:", cpu_seconds() - before < 0.2, "\n")

    set.seed(5)
    cat("result:", sprintf("%a", boot(40L)$mse), "\n")

    # The summaries bootstrap shares the batch driver: interrupted alike, R usable after.
    s <- .Call("_tavren_bhf_design_summaries_cpp", a$X, a$area, 12L, PACKAGE = "tavren")
    model <- list(X = matrix(0, 0L, 3L), y = numeric(0), area = integer(0), m = 12L,
                 method = "REML", Xmean = a$Xmean, Npop = a$Npop, summaries = s)
    boot_s <- function(B) .Call("_tavren_model_bootstrap_cpp", model,
                                list(beta = c(18, 0.37, -0.03), sigma2_u = 63, sigma2_e = 298),
                                B, 2L, PACKAGE = "tavren")
    system(sprintf("sleep 1 && kill -INT %d", Sys.getpid()), wait = FALSE)
    cat("result:", tryCatch(boot_s(.Machine$integer.max), interrupt = function(i) "interrupted"),
        "\n")
    cat("result:", boot_s(10L)$B, "\n")
  }))
  expect_identical(out$status, 0L)
  # Nothing but the script's own lines: no error message. R's interrupt check, run at top level
  # inside the driver, marks the interrupt with an empty line on the console.
  expect_true(all(startsWith(out$stdout, "result: ") | out$stdout == ""),
              info = paste(out$stdout, collapse = "\n"))
  lines <- trimws(sub("^result: ", "", out$stdout[out$stdout != ""]))
  expect_identical(lines[1:3], c("interrupted", "TRUE", "TRUE"))
  args <- modifyList(corn_mse_args(), list(beta = c(18, 0.37, -0.03), sigma2_u = 63,
                                           sigma2_e = 298, B = 40L, ncores = 2L))
  expected <- withr::with_seed(5, native_mse(args))$mse
  expect_identical(lines[4], paste(sprintf("%a", expected), collapse = " "))
  expect_identical(lines[5:6], c("interrupted", "10"))
})

test_that("the analytic MSE terms equal those of the dense covariance matrix", {
  s <- simulate_sample(c(3, 0, 5, 2, 4, 1, 0, 6, 3, 4, 2, 5), p = 3, sigma2_u = 2, seed = 21)
  s$Npop[c(1, 3, 4)] <- c(3, Inf, NA)        # fully sampled, infinite, unknown (infinite)
  corn <- corn_args()
  cases <- list(mixed_reml = s, mixed_ml = modifyList(s, list(reml = FALSE)),
                corn_reml = corn, corn_ml = corn_args(reml = FALSE))
  for (name in names(cases)) {
    args <- cases[[name]]
    fit <- analytic_fit(args)
    expect_gt(fit$sigma2_u, 0)
    ours <- tavren:::analytic_mse_terms(fit, tavren:::design_summaries(fit))
    ref <- dense_mse_terms(args, fit$sigma2_u, fit$sigma2_e, args$reml)
    expect_equal(ours, ref, tolerance = 1e-7, info = name)
  }
})

test_that("the analytic MSE is within Monte Carlo error of the MSE over simulated populations", {
  # 40 sampled areas of 2 to 10 units and 10 areas without sample; 500 populations each.
  args <- simulate_sample(c(rep(0, 10), rep(c(2, 3, 4, 6, 8, 10), length.out = 40)), p = 2,
                          sigma2_u = 1, sigma2_e = 4, seed = 3)
  summaries <- tavren:::design_summaries(analytic_fit(args))
  for (reml in c(TRUE, FALSE)) {
    args$reml <- reml
    estimate <- function(a, fit) tavren:::analytic_mse_terms(analytic_fit(a, fit), summaries)$mse
    sim <- simulate_populations(args, beta = 1:2, sigma2_u = 1, sigma2_e = 4, R = 500,
                                estimate = estimate, seed = 2)
    for (group in list(sim$counts > 0, sim$counts == 0)) {
      bias <- mean(sim$estimate[group]) / mean(sim$empirical[group]) - 1
      expect_lt(abs(bias), 0.05)
    }
  }
})

test_that("bhf_mse() adds the analytic MSE and records it", {
  fit <- do.call(bhf_fit, corn_fit_args())
  boot <- withr::with_seed(1, bhf_mse(fit, B = 10, ncores = 1))
  res <- bhf_mse(boot, method = "analytic")
  expect_identical(res$mse_method, "analytic")
  expect_null(res$bootstrap)
  expected <- tavren:::analytic_mse_terms(fit, tavren:::design_summaries(fit))$mse
  expect_equal(res$areas$mse, expected)
  expect_equal(res$areas$cv, 100 * sqrt(expected) / abs(res$areas$eblup))
  expect_identical(boot$mse_method, "bootstrap")
  expect_identical(boot$bootstrap$draws, "units")
})

test_that("an analytic MSE at sigma2_u = 0 or of a fit that did not converge warns", {
  data <- data.frame(y = rep(c(-1.5, 0.2, 0.9, 2.4), 15), area = rep(1:15, each = 4))
  boundary <- suppressWarnings(bhf_fit(y ~ 1, data, "area", data.frame(area = 1:16)))
  expect_warning(res <- bhf_mse(boundary, method = "analytic"), "no g1 term",
                 class = "tavren_warning_boundary")
  # g1 = 0, but every area keeps g2 > 0, and the sampled ones 2 g3 > 0 as well.
  expect_true(all(res$areas$mse > 0))
  stuck <- do.call(bhf_fit, corn_fit_args())
  stuck$converged <- FALSE
  for (method in c("analytic", "bootstrap")) {
    expect_warning(bhf_mse(stuck, B = 2, ncores = 1, method = method), "did not converge",
                   class = "tavren_warning_convergence")
  }
})

test_that("bhf_mse() refuses a method or draws outside their choices", {
  fit <- do.call(bhf_fit, corn_fit_args())
  cases <- list(
    list(list(method = "jackknife"), '`method` must be one of "bootstrap" or "analytic", not "jackknife".'),
    list(list(method = 1),           '`method` must be one of "bootstrap" or "analytic", not 1.'),
    list(list(draws = "areas"),      '`draws` must be one of "units" or "summaries", not "areas".'),
    list(list(draws = NA),           '`draws` must be one of "units" or "summaries", not NA.'))
  for (case in cases) {
    args <- modifyList(list(fit = fit, B = 2, ncores = 1), case[[1]])
    expect_error(do.call(bhf_mse, args), case[[2]], class = "tavren_error_input", fixed = TRUE)
  }
})

test_that("drawn summaries have the moments of those of unit-level errors", {
  # Statistics of a replicate's errors e that a refit reads: the area means, z = Xc'e, the
  # within-area sum of squares S, and z^2, whose covariance with S ties S to z. Drawn either from
  # n unit errors or as ebar_k ~ N(0, s2 / n_k), z = L w with L L' = Xc'Xc and w ~ N(0, s2 I_r),
  # S = w'w + s2 chi2(n - d - r).
  s <- simulate_sample(c(2, 5, 3, 1, 4, 6, 2, 3, 5, 4, 3, 2), p = 3, seed = 8)
  sigma2_e <- 2.5
  R <- 20000
  area <- factor(s$area)
  counts <- as.vector(table(area))
  Xc <- s$X - apply(s$X, 2, ave, area)
  XtX <- crossprod(Xc)
  eig <- eigen(XtX, symmetric = TRUE)
  rank <- sum(eig$values > 1e-10 * eig$values[1])
  L <- eig$vectors[, seq_len(rank)] %*% diag(sqrt(eig$values[seq_len(rank)]))
  n <- nrow(s$X)
  d <- length(counts)
  # z's first entry, that of the intercept, is 0 either way.
  statistics <- function(ebar, z, S) unname(cbind(ebar, z[, -1], S, z[, -1]^2))
  withr::local_seed(4)
  E <- matrix(rnorm(n * R, sd = sqrt(sigma2_e)), n, R)
  ebar_units <- t(rowsum(E, area)) / rep(counts, each = R)
  units <- statistics(ebar_units, t(crossprod(Xc, E)), colSums((E - rowsum(E, area)[area, ] /
                                                                 counts[area])^2))
  w <- matrix(rnorm(rank * R, sd = sqrt(sigma2_e)), R, rank)
  drawn <- statistics(matrix(rnorm(d * R, sd = sqrt(sigma2_e / rep(counts, each = R))), R, d),
                      w %*% t(L), rowSums(w^2) + sigma2_e * rchisq(R, n - d - rank))
  # Means against their Monte Carlo error; correlations within 4 standard errors; variances
  # within 10%.
  se <- sqrt((apply(units, 2, var) + apply(drawn, 2, var)) / R)
  expect_lt(max(abs(colMeans(units) - colMeans(drawn)) / se), 4)
  expect_lt(max(abs(cor(units) - cor(drawn))), 4 * sqrt(2 / R))
  expect_equal(apply(drawn, 2, var), apply(units, 2, var), tolerance = 0.1)
  # The tie that an independent S would miss: Corr(S, z_j^2) = 1 / sqrt(n - d) here.
  expect_gt(min(cor(drawn)[d + 3, d + 4:5]), 0.1)
})

test_that("the summaries bootstrap equals the unit-level refit of samples with the drawn summaries", {
  s <- simulate_sample(c(3, 0, 5, 2, 4, 1, 0, 6, 3, 4), p = 2, sigma2_u = 2, seed = 5)
  s$Npop[c(1, 3, 4)] <- c(3, Inf, NA)        # fully sampled, infinite, unknown
  for (reml in c(TRUE, FALSE)) {
    f <- native_fit(modifyList(s, list(reml = reml)))
    args <- list(X = s$X, area = s$area, m = s$m, Xmean = s$Xmean, Npop = s$Npop,
                 beta = drop(f$beta), sigma2_u = f$sigma2_u, sigma2_e = f$sigma2_e, B = 12L,
                 reml = reml, ncores = 2L)
    ours <- withr::with_seed(42, c(native_summaries_mse(summaries_mse_args(args)),
                                   next_draw = runif(1)))
    ref <- withr::with_seed(42, c(reference_summaries_mse(args), next_draw = runif(1)))
    expect_identical(ours$next_draw, ref$next_draw)
    expect_equal(drop(ours$mse), ref$mse, tolerance = 1e-8)
    expect_identical(ours$B, ref$B)
  }
})

test_that("the summaries bootstrap does not depend on ncores or chunks and is reproducible", {
  fit <- do.call(bhf_fit, corn_fit_args())
  one <- withr::with_seed(3, list(bhf_mse(fit, B = 70, ncores = 1, draws = "summaries"),
                                  runif(1)))
  for (ncores in 2:3) {
    expect_identical(
      withr::with_seed(3, list(suppressWarnings(bhf_mse(fit, B = 70, ncores = ncores,
                                                        draws = "summaries")), runif(1))),
      one, info = ncores)
  }
  split <- withr::with_seed(3, list(tavren:::run_bootstrap(one[[1]], 70L, 1L, draws = "summaries",
                                                           chunk = 32L), runif(1)))
  expect_equal(split[[1]]$mse, one[[1]]$areas$mse, tolerance = 1e-12)
  expect_identical(split[[2]], one[[2]])
  expect_identical(one[[1]]$bootstrap, list(B = 70L, used = 70L, draws = "summaries"))
  expect_identical(one[[1]]$mse_method, "bootstrap")
})

test_that("the summaries bootstrap handles failed replicates and bad summaries", {
  args <- summaries_mse_args(corn_mse_args(B = 5L, ncores = 2L))
  for (bad in list(c(-1, 300), c(NA, 300), c(60, Inf))) {
    res <- native_summaries_mse(modifyList(args, list(sigma2_u = bad[1], sigma2_e = bad[2])))
    expect_identical(res$B, 0L)
    expect_true(all(is.na(res$mse)))
  }
  expect_error(native_summaries_mse(modifyList(args, list(Xmean = rbind(args$Xmean, 1)))),
               "addition: incompatible matrix dimensions: 13x1 and 12x1", fixed = TRUE,
               class = "std::logic_error")
  cases <- list(
    list(list(counts = args$counts[-1]), "The design summaries do not match"),
    list(list(counts = replace(args$counts, 2, 1.5)), "must be whole numbers >= 0"),
    list(list(counts = replace(args$counts, 2, -1)), "must be whole numbers >= 0"),
    list(list(XtX = replace(args$XtX, 5, NaN)), "is not finite"),
    list(list(beta = args$beta[-1]), "incompatible matrix dimensions"))
  for (case in cases) {
    expect_error(native_summaries_mse(modifyList(args, case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("both bootstraps agree with each other and with the MSE over simulated populations", {
  # The corn data with its finite populations, and an unbalanced design with areas out of sample.
  sim <- simulate_sample(c(rep(0, 6), 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 12, 15), p = 3,
                         sigma2_u = 1, sigma2_e = 4, seed = 12)
  designs <- list(corn = corn_args(), simulated = sim)
  for (name in names(designs)) {
    a <- designs[[name]]
    f <- native_fit(a)
    args <- list(X = a$X, area = a$area, m = a$m, Xmean = a$Xmean, Npop = a$Npop,
                 beta = drop(f$beta), sigma2_u = f$sigma2_u, sigma2_e = f$sigma2_e,
                 reml = TRUE, ncores = 2L)
    units <- withr::with_seed(1, chunked_bootstrap(native_mse, args, B = 4000))
    summaries <- withr::with_seed(2, chunked_bootstrap(native_summaries_mse,
                                                       summaries_mse_args(args), B = 4000))
    pops <- simulate_populations(a, args$beta, args$sigma2_u, args$sigma2_e, R = 4000,
                                 estimate = function(...) 0, seed = 3)
    empirical <- monte_carlo_summary(pops$sq_err)
    for (pair in list(list(summaries, units), list(units, empirical), list(summaries, empirical))) {
      x <- pair[[1]]
      y <- pair[[2]]
      # The ratio of the mean MSE over areas within 3 Monte Carlo standard errors of 1; those
      # errors (about 1.5%) small enough that a 5% bias fails.
      se <- sqrt((x$overall_se / x$overall)^2 + (y$overall_se / y$overall)^2)
      expect_lt(se, 0.05 / 3)
      expect_lt(abs(x$overall / y$overall - 1), 3 * se, label = name)
      # Area by area within 4 standard errors.
      z <- (x$mse - y$mse) / sqrt(x$se^2 + y$se^2)
      expect_lt(max(abs(z)), 4, label = name)
    }
  }
})

test_that("once the design summaries are kept, neither the summaries bootstrap nor the analytic MSE reads X", {
  fit <- do.call(bhf_fit, corn_fit_args())
  kept <- bhf_mse(fit, method = "analytic")
  expect_named(kept$design$summaries, c("XtX", "area_means", "counts", "to_user", "from_user"))
  kept$design$X <- NULL
  expect_equal(bhf_mse(kept, method = "analytic")$areas$mse, kept$areas$mse)
  expect_identical(withr::with_seed(9, bhf_mse(kept, B = 20, ncores = 1, draws = "summaries"))$areas,
                   withr::with_seed(9, bhf_mse(fit, B = 20, ncores = 1, draws = "summaries"))$areas)
})

# ---- the bootstraps on the replicate engine: every model description but the plain one-fold fit by
# REML or ML, which keeps R's generator

# One fit of each model description whose bootstrap runs on the engine, with the draws it uses.
engine_cases <- function() {
  d <- twofold_data(G = 4, per = 3, seed = 4, heteroscedastic = TRUE)
  N <- setNames(rep(40, 12), d$pop_means$area)
  s <- d$sample
  s$z <- s$x
  one_fold <- function(...) bhf_fit(y ~ x, s, "area", pop_means = d$pop_means[c("area", "x")],
                                    pop_sizes = N, ...)
  two_fold <- function(...) bhf_fit(y ~ x, s, "area", region = "region",
                                    pop_means = d$pop_means, pop_sizes = N, ...)
  list(scaled = list(fit = one_fold(k = "k"), draws = "units"),
       twofold = list(fit = two_fold(), draws = "units"),
       twofold_scaled = list(fit = two_fold(k = "k"), draws = "units"),
       henderson = list(fit = one_fold(method = "H3"), draws = "units"),
       henderson_summaries = list(fit = one_fold(method = "H3"), draws = "summaries"),
       varfun = list(fit = bhf_fit(y ~ x, s, "area", pop_means = d$pop_means[c("area", "x")],
                                   heteroscedasticity = ~ z, variance_function = "exp"),
                     draws = "units"),
       twofold_summaries = list(fit = two_fold(), draws = "summaries"))
}

run_engine_case <- function(case, ...) {
  withr::with_seed(4, list(bhf_mse(case$fit, B = 70, draws = case$draws, quiet = TRUE, ...),
                           runif(1)))
}

test_that("every engine bootstrap is the same for any ncores and any future plan", {
  skip_if_not_installed("future")
  cases <- engine_cases()
  one <- lapply(cases, run_engine_case, ncores = 1)
  for (name in names(cases)) {
    expect_identical(run_engine_case(cases[[name]], ncores = 2), one[[name]], info = name)
    expect_true(all(is.finite(one[[name]][[1]]$areas$mse)), info = name)
    expect_gt(one[[name]][[1]]$bootstrap$used, 60)
  }
  # A progress bar runs the replicates in more ranges of whole blocks: the same totals.
  case <- cases$twofold_scaled
  shown <- withr::with_seed(4, {
    capture.output(boot <- tavren:::engine_bootstrap_mse(case$fit, 70L, 1L, progress = TRUE))
    boot
  })
  expect_identical(shown, withr::with_seed(4, tavren:::engine_bootstrap_mse(case$fit, 70L, 1L)))
  expect_identical(shown$mse, one$twofold_scaled[[1]]$areas$mse)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  for (name in names(cases)) {
    expect_identical(run_engine_case(cases[[name]], ncores = 1, use_future = TRUE), one[[name]],
                     info = name)
  }
  future::plan(future::multisession, workers = 2)
  for (name in names(cases)) {
    expect_identical(run_engine_case(cases[[name]], ncores = 2, use_future = TRUE), one[[name]],
                     info = name)
  }
})

test_that("a two-fold replicate is the refit of the draws of its stream", {
  d <- twofold_data(G = 4, per = 3, seed = 5)
  fit <- bhf_fit(y ~ x, d$sample, "area", region = "region", pop_means = d$pop_means)
  X <- cbind(1, d$sample$x)
  params <- list(beta = unname(fit$coefficients), sigma2_u = fit$sigma2_u,
                 sigma2_v = fit$sigma2_v, sigma2_e = fit$sigma2_e)
  model <- tavren:::fitted_unit_model(fit)
  # The region effects, then the area effects (their sums are d$u), then the unit errors; the
  # populations are infinite, so there are no mean errors outside the sample.
  draws <- tavren:::ebp_bootstrap_draws_cpp(model, params,
                                            withr::with_seed(6, floor(runif(2) * 2^32)), 0L)
  y_star <- drop(X %*% params$beta) + draws$u[fit$design$area + 1L] + draws$e
  refit <- bhf_fit(y ~ x, transform(d$sample, y = y_star), "area", region = "region",
                   pop_means = d$pop_means)
  truth <- drop(cbind(1, d$pop_means$x) %*% params$beta) + draws$u
  expect_equal(withr::with_seed(6, bhf_mse(fit, B = 1))$areas$mse, (refit$areas$eblup - truth)^2,
               tolerance = 1e-8)
})

test_that("the engine refuses the plain fit, whose bootstrap keeps R's generator", {
  d <- twofold_data(G = 4, per = 3, seed = 2)
  X <- cbind(1, d$sample$x)
  model <- tavren:::unit_model(X, numeric(0), d$sample$area - 1L, 12L, "REML")
  params <- list(beta = c(1, 2), sigma2_u = 0.3, sigma2_e = 1)
  expect_error(tavren:::model_bootstrap_replicates_cpp(model, params, c(1, 2), 0L, 10L, 1L),
               "caller's generator")
  plain <- bhf_fit(y ~ x, d$sample, "area", pop_means = d$pop_means[c("area", "x")])
  expect_error(bhf_mse(plain, B = 10, use_future = TRUE), "draws from R's generator",
               class = "tavren_error_input")
})
