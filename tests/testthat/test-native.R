# The .Call interface of the fit: argument conversion and how failures reach R.

call_fit <- function(args) {
  .Call("_tavren_bhf_fit_cpp", args$X, args$y, args$area, args$m, args$reml, args$Xmean,
        args$Npop, PACKAGE = "tavren")
}

# Runs `expr`, returning its value or its condition, and what it wrote to the console.
run_capturing <- function(expr) {
  result <- NULL
  console <- capture.output(
    result <- tryCatch(expr, error = function(e) e),
    type = "message")
  list(result = result, console = console)
}

expect_fit_list <- function(res, m, rows = m) {
  expect_named(res, c("beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence"))
  expect_equal(dim(res$u), c(m, 1L))
  expect_equal(dim(res$eblup), c(rows, 1L))
}

test_that("arguments of other storage types are converted as documented", {
  args <- corn_args()
  ref <- call_fit(args)

  converted <- modifyList(args, list(
    X = matrix(as.integer(args$X), nrow(args$X)),   # integer matrix read as doubles
    y = matrix(args$y, ncol = 1),                   # a matrix read as its elements
    area = as.double(args$area),                    # doubles coerced to integer codes
    m = 12.0,
    Npop = matrix(args$Npop, 3)))
  expect_identical(call_fit(converted), ref)

  expect_identical(call_fit(modifyList(args, list(reml = NA))), ref)   # NA reads as TRUE
  expect_identical(call_fit(modifyList(args, list(reml = 0L))), call_fit(corn_args(FALSE)))
  lgl <- modifyList(args, list(X = cbind(TRUE, args$X[, 2] > 300, args$X[, 3] > 150)))
  expect_identical(call_fit(lgl), call_fit(modifyList(lgl, list(X = lgl$X * 1))))
})

test_that("malformed arguments raise the documented error or give a well-formed list", {
  args <- corn_args()
  X_na <- args$X; X_na[5, 2] <- NA
  X_inf <- args$X; X_inf[2, 3] <- Inf
  y_nan <- args$y; y_nan[3] <- NaN
  Xmean_na <- args$Xmean; Xmean_na[4, 2] <- NA
  bounds <- "Mat::operator(): index out of bounds"
  failed <- "Estimation of the variance components failed."
  cases <- list(
    list("X is a plain vector",      list(X = c(args$X)),             "Rcpp::not_a_matrix", "Not a matrix."),
    list("X is a character matrix",  list(X = matrix("a", 37, 3)),    "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=double]."),
    list("X is a data frame",        list(X = as.data.frame(args$X)), "Rcpp::not_compatible", "Not compatible with requested type: [type=list; target=double]."),
    list("X is NULL",                list(X = NULL),                  "Rcpp::not_compatible", "Not compatible with requested type: [type=NULL; target=double]."),
    list("Xmean is a plain vector",  list(Xmean = c(args$Xmean)),     "Rcpp::not_a_matrix", "Not a matrix."),
    list("y is a list",              list(y = as.list(args$y)),       "Rcpp::not_compatible", "Not compatible with requested type: [type=list; target=double]."),
    list("area is character",        list(area = as.character(args$area)), "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=integer]."),
    list("m has length 2",           list(m = c(12L, 12L)),           "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list("m is NULL",                list(m = NULL),                  "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list("reml is a string",         list(reml = "yes"),              "Rcpp::not_compatible", "Not compatible with requested type: [type=character; target=logical]."),
    list("y is one short",           list(y = args$y[-1]),            "std::out_of_range", bounds),
    list("y is one long",            list(y = c(args$y, 1)),          "std::logic_error", "matrix multiplication: incompatible matrix dimensions: 3x37 and 38x1"),
    list("area is one short",        list(area = args$area[-37]),     "std::out_of_range", bounds),
    list("a code equals m",          list(area = replace(args$area, 9, 12L)), "std::out_of_range", bounds),
    list("a code is negative",       list(area = replace(args$area, 1, -1L)), "std::out_of_range", bounds),
    list("a code is NA",             list(area = replace(args$area, 1, NA)),  "std::out_of_range", bounds),
    list("m is 0",                   list(m = 0L),                    "std::out_of_range", bounds),
    list("m is negative",            list(m = -5L),                   "Rcpp::exception", "The number of areas must not be negative."),
    list("m is NA",                  list(m = NA_integer_),           "Rcpp::exception", "The number of areas must not be negative."),
    list("Xmean has p - 1 columns",  list(Xmean = args$Xmean[, -1]),  "std::logic_error", "matrix multiplication: incompatible matrix dimensions: 12x2 and 3x1"),
    list("Xmean lacks sampled rows", list(Xmean = args$Xmean[1:10, ]), "std::out_of_range", bounds),
    list("Npop lacks sampled areas", list(Npop = args$Npop[1:11]),    "std::out_of_range", bounds),
    list("no sample units",          list(X = args$X[0, ], y = numeric(0), area = integer(0)), "Rcpp::exception", failed),
    list("no sample units, ML",      list(X = args$X[0, ], y = numeric(0), area = integer(0), reml = FALSE), "Rcpp::exception", failed),
    list("REML with n = p - 1",      list(X = args$X[1:2, ], y = args$y[1:2], area = args$area[1:2]), "Rcpp::exception", failed),
    list("REML with n = p",          list(X = args$X[1:3, ], y = args$y[1:3], area = args$area[1:3]), "Rcpp::exception", failed),
    list("no covariates",            list(X = args$X[, 0], Xmean = args$Xmean[, 0]), NA, NA),
    list("no covariates, ML",        list(X = args$X[, 0], Xmean = args$Xmean[, 0], reml = FALSE), NA, NA),
    list("NA in X",                  list(X = X_na),                  "Rcpp::exception", failed),
    list("Inf in X",                 list(X = X_inf),                 "Rcpp::exception", failed),
    list("NaN in y",                 list(y = y_nan),                 "Rcpp::exception", failed),
    list("constant zero covariate",  list(X = cbind(args$X, 0), Xmean = cbind(args$Xmean, 0)), "Rcpp::exception", failed),
    list("NA in Xmean",              list(Xmean = Xmean_na),          NA, NA),
    list("NA and Inf in Npop",       list(Npop = replace(args$Npop, 1:2, c(NA, Inf))), NA, NA),
    list("Npop zero",                list(Npop = replace(args$Npop, 3, 0)), NA, NA)
  )
  for (case in cases) {
    bad <- args
    bad[names(case[[2]])] <- case[[2]]              # keeps NULL values, unlike modifyList()
    out <- run_capturing(call_fit(bad))
    if (is.na(case[[3]])) {
      expect_fit_list(out$result, 12L)
    } else {
      expect_s3_class(out$result, c(case[[3]], "C++Error", "error", "condition"), exact = TRUE)
      expect_identical(conditionMessage(out$result), case[[4]], info = case[[1]])
    }
    # The only console output a malformed call may cause is Armadillo's symmetry warning.
    expect_true(all(out$console %in% c("", "warning: chol(): given matrix is not symmetric")),
                info = case[[1]])
  }
})

test_that("variance components are never negative, whatever n and p", {
  args <- corn_args()
  for (reml in c(TRUE, FALSE)) for (n in 1:6) for (p in 0:3) {
    units <- seq_len(n)
    case <- modifyList(args, list(X = args$X[units, seq_len(p), drop = FALSE], y = args$y[units],
                                  area = args$area[units], reml = reml,
                                  Xmean = args$Xmean[, seq_len(p), drop = FALSE]))
    res <- tryCatch(call_fit(case), error = identity)
    info <- sprintf("reml = %s, n = %d, p = %d", reml, n, p)
    if (inherits(res, "error")) {
      expect_identical(conditionMessage(res), "Estimation of the variance components failed.",
                       info = info)
    } else {
      expect_true(res$sigma2_u >= 0 && res$sigma2_e >= 0, info = info)
      expect_true(!reml || n > p, info = info)
    }
  }
})

test_that("a handler leaving at a coercion warning releases the converted arguments", {
  # Integer covariates are converted to a new double matrix before m = 1e10 warns; a handler
  # that leaves there used to jump over that matrix and keep it allocated.
  args <- corn_args()
  rows <- rep(seq_len(37), 3000)
  big <- modifyList(args, list(X = matrix(as.integer(round(args$X[rows, ])), length(rows)),
                               y = args$y[rows], area = args$area[rows], m = 1e10))
  boot <- corn_mse_args(B = 3L)
  boot[c("X", "area", "B")] <- list(big$X, big$area, 1e10)
  calls <- list(fit = function() call_fit(big), mse = function() native_mse(boot))
  vcells_mb <- function() gc()["Vcells", 2]
  for (name in names(calls)) {
    leave <- function() tryCatch(calls[[name]](), warning = conditionMessage)
    expect_identical(leave(), "NAs introduced by coercion to integer range", info = name)
    before <- vcells_mb()
    for (i in 1:30) leave()
    expect_lt(vcells_mb() - before, 10)                # 30 copies of X would hold 80 MB
    expect_error(withr::with_options(list(warn = 2), calls[[name]]()),
                 "(converted from warning) NAs introduced", fixed = TRUE, info = name)
  }
  # The arguments still convert as before once the warning is let through.
  expect_identical(suppressWarnings(call_fit(modifyList(args, list(m = 12.7)))), call_fit(args))
})

test_that("repeated fits, failures and bootstraps keep the resident memory flat", {
  skip_on_cran()  # long-running or signals a child process; `make test` runs it
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "AddressSanitizer holds freed memory back")
  out <- run_r_script(quote({
    a <- list(X = cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels),
              y = cornsoy$corn_hectares, area = cornsoy$county - 1L,
              Xmean = cbind(1, cornsoy_counties$mean_corn_pixels, cornsoy_counties$mean_soybean_pixels),
              Npop = as.double(cornsoy_counties$population_segments))
    fit <- function(X = a$X, area = a$area, m = 12L) {
      .Call("_tavren_bhf_fit_cpp", X, a$y, area, m, TRUE, a$Xmean, a$Npop, PACKAGE = "tavren")
    }
    boot <- function() .Call("_tavren_pbmse_bhf_cpp", a$X, a$area, 12L, a$Xmean, a$Npop,
                             c(18, 0.37, -0.03), 63, 298, 20L, TRUE, 2L, PACKAGE = "tavren")
    # Each way a call can fail: conversion, bounds, Rcpp::stop(), estimation, coercion warning.
    failures <- list(function() fit(X = "a"), function() fit(area = replace(a$area, 1, 99L)),
                     function() fit(m = -1L), function() fit(X = cbind(a$X, 0)),
                     function() fit(X = matrix(as.integer(a$X), 37), m = 1e10))
    fail <- function(i) tryCatch(failures[[i]](), error = identity, warning = identity)
    rss_mb <- function() {
      gc()
      status <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
    }
    for (i in 1:20) boot()
    # R's heap grows over the first thousands of calls before it settles: the checkpoints after
    # the first show whether anything keeps growing.
    rss <- rss_mb()
    for (k in 1:4) {
      for (i in 1:2500) {
        fit()
        if (i %% 10 == 0) fail(i %/% 10 %% 5 + 1)
      }
      rss <- c(rss, rss_mb())
    }
    for (k in 1:4) {
      for (i in 1:50) boot()
      rss <- c(rss, rss_mb())
    }
    cat("result:", rss, "\n")
  }), timeout = 300)
  expect_identical(out$status, 0L)
  rss <- as.numeric(strsplit(trimws(sub("^result: ", "", grep("^result: ", out$stdout, value = TRUE))), " ")[[1]])
  expect_length(rss, 9)
  # A leak of 1 kB per fit would add 7.5 MB over the last 7,500 fits, one of 20 kB per bootstrap
  # 3 MB over the last 150 bootstraps.
  expect_lt(rss[5] - rss[2], 3)
  expect_lt(rss[9] - rss[6], 3)
  expect_lt(rss[9] - rss[1], 30)
})

test_that("missing covariates provoke Armadillo's documented warning on the console", {
  skip_if(Sys.getenv("TAVREN_ARMA_NO_DEBUG") == "true", "Armadillo's debug warnings compiled out")
  args <- corn_args()
  args$X[1, 3] <- NA
  out <- run_capturing(call_fit(args))
  expect_identical(out$console, c("", "warning: chol(): given matrix is not symmetric"))
  expect_identical(conditionMessage(out$result), "Estimation of the variance components failed.")
})

test_that("conditions carry the calling R function's call and no native stack", {
  fit_wrapper <- function(X) .Call("_tavren_bhf_fit_cpp", X, 1, 0L, 1L, TRUE, matrix(1), 1,
                                   PACKAGE = "tavren")
  for (X in list("a", matrix(0))) {       # a conversion failure and an Rcpp::stop()
    err <- tryCatch(fit_wrapper(X), error = identity)
    expect_identical(conditionCall(err), quote(fit_wrapper(X)))
    expect_named(unclass(err), c("message", "call", "cppstack"))
    expect_null(err$cppstack)
  }
  expect_error(fit_wrapper(matrix(0)), "Estimation of the variance components failed.",
               class = "C++Error", fixed = TRUE)
})

test_that("the first invalid argument is the one reported", {
  args <- corn_args()
  both <- modifyList(args, list(X = "a", m = 1:2))
  expect_error(call_fit(both), "type=character", class = "Rcpp::not_compatible")
  both <- modifyList(args, list(X = 1:3, y = "a"))
  expect_error(call_fit(both), "Not a matrix.", class = "Rcpp::not_a_matrix", fixed = TRUE)
})

test_that("a call with the wrong number of arguments is refused by R", {
  args <- corn_args()
  expect_error(.Call("_tavren_bhf_fit_cpp", args$X, args$y, args$area, 12L, TRUE, args$Xmean,
                     PACKAGE = "tavren"),
               "Incorrect number of arguments (6), expecting 7", fixed = TRUE)
})

test_that("an R jump while a failure is being reported reaches R as that jump", {
  skip_on_cran()  # long-running or signals a child process; `make test` runs it
  # sys.call() finds the call for the condition; tracing it makes R jump in mid-report, once
  # with an error and once with a user interrupt. The child R session must survive both.
  out <- run_r_script(quote({
    bad_fit <- function() .Call("_tavren_bhf_fit_cpp", "x", 1, 0L, 1L, TRUE, matrix(1), 1,
                                PACKAGE = "tavren")
    invisible(trace("sys.call", quote(stop("jumped while reporting")), print = FALSE,
                    where = baseenv()))
    cat("result:", tryCatch(bad_fit(), error = conditionMessage), "\n")
    invisible(trace("sys.call", quote({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    }), print = FALSE, where = baseenv()))
    cat("result:", tryCatch(bad_fit(), interrupt = function(i) "interrupted"), "\n")
    invisible(untrace("sys.call", where = baseenv()))
    cat("result:", class(tryCatch(bad_fit(), error = identity))[1], "\n")
  }))
  expect_identical(out$status, 0L)
  expect_identical(trimws(sub("^result: ", "", grep("^result: ", out$stdout, value = TRUE))),
                   c("jumped while reporting", "interrupted", "Rcpp::not_compatible"))
})

# The reference fits the residual scale, where nothing cancels: slopes that are powers of 2 and
# shifts x - shift that are exact in double make y - slope * x and x - shift exact, so that the
# reference sees exactly the data of the fit.
test_that("covariates that explain nearly all of y leave the variance components exact", {
  for (reml in c(TRUE, FALSE)) {
    for (log2_slope in c(0, 10, 17, 20, 24, 27)) {       # slopes from 1 to 1.3e8
      slope <- 2^log2_slope
      args <- extreme_sample(slope = slope, reml = reml)
      fit <- native_fit(args)
      ref <- reference_fit(modifyList(args, list(y = (args$y - slope * args$X[, 2]) - 3)))
      info <- sprintf("slope 2^%d, %s", log2_slope, if (reml) "REML" else "ML")
      expect_true(fit$convergence, info = info)
      expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-8, info = info)
      expect_equal(fit$sigma2_u, ref$sigma2_u, tolerance = 1e-8, info = info)
      expect_equal(drop(fit$beta), c(3, slope) + ref$beta, tolerance = 1e-8, info = info)
    }
  }
})

test_that("covariates with a large mean keep ten digits in the slope and a right intercept", {
  for (reml in c(TRUE, FALSE)) {
    for (shift in c(0, 1e3, 1e5, 1e6, 1e7)) {
      args <- extreme_sample(slope = 2, shift = shift, reml = reml)
      fit <- native_fit(args)
      centred <- modifyList(args, list(X = cbind(1, args$X[, 2] - shift)))
      ref <- reference_fit(centred)
      info <- sprintf("shift %g, %s", shift, if (reml) "REML" else "ML")
      expect_true(fit$convergence, info = info)
      expect_equal(fit$beta[2], ref$beta[2], tolerance = 1e-10, info = info)
      expect_equal(fit$beta[1], ref$beta[1] - shift * ref$beta[2], tolerance = 1e-8, info = info)
      expect_equal(fit$sigma2_e, ref$sigma2_e, tolerance = 1e-8, info = info)
      expect_equal(fit$sigma2_u, ref$sigma2_u, tolerance = 1e-8, info = info)
      # the same EBLUPs and coefficient covariance as the fit of the centred covariate
      fit_centred <- native_fit(modifyList(centred, list(Xmean = cbind(1, rep(0, 15)))))
      expect_equal(drop(fit$eblup), drop(fit_centred$eblup), tolerance = 1e-9, info = info)
      expect_equal(fit$vcov[2, 2], fit_centred$vcov[2, 2], tolerance = 1e-8, info = info)
    }
  }
})

# EBLUP - theta does not depend on beta, nor on a shift of a covariate that the intercept absorbs:
# with the same draws, the bootstrap MSE must not either.
test_that("the bootstrap MSE does not depend on the size of the coefficients or covariate means", {
  mse <- function(args, beta) {
    withr::with_seed(5, native_mse(list(X = args$X, area = args$area, m = args$m,
                                        Xmean = args$Xmean, Npop = args$Npop, beta = beta,
                                        sigma2_u = 1, sigma2_e = 1, B = 40L, reml = TRUE,
                                        ncores = 1L)))
  }
  base <- mse(extreme_sample(), c(3, 1))
  expect_equal(mse(extreme_sample(), c(3, 2^27)), base, tolerance = 1e-8)
  expect_equal(mse(extreme_sample(shift = 1e7), c(3 - 1e7, 1)), base, tolerance = 1e-8)
})
