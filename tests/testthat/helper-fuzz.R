# Fuzzing of the two native routines and of the exported R functions: seeded, malformed calls
# run in child R processes, each call classified by how it ended. `make fuzz` runs many through
# tools/fuzz.R, test-fuzz.R a few. Child processes source this file on its own, so it relies on
# nothing but tavren and base R.

fuzz_routines <- c(fit = "_tavren_bhf_fit_cpp", mse = "_tavren_pbmse_bhf_cpp")

# The exported R functions fuzzed: bhf_fit() (then the methods on its fit), bhf_mse() and
# bhf_ebp().
fuzz_r_routines <- c("bhf_fit", "bhf_mse", "bhf_ebp")

# Outcomes that are allowed: a well-formed result, an R error condition (of class "tavren_error"
# from the R functions), or the interrupt the harness itself sent. Anything else (crash, hang,
# console, warning, malformed, and from the R functions a bare error) is a failure.
fuzz_allowed_outcomes <- c("list", "error", "interrupt")

# The only console output a native routine may produce, and only the fit: Armadillo's warning for
# a cross-product with missing values.
fuzz_allowed_console <- c("", "warning: chol(): given matrix is not symmetric")

# R's own warnings when it coerces an argument to the storage type the routine reads.
fuzz_allowed_warnings <- c("NAs introduced by coercion to integer range",
                           "imaginary parts discarded in coercion")

fuzz_specials <- list(NA, NA_real_, NaN, Inf, -Inf, 0, -1, 1e308, -1e308, 5e-324,
                      .Machine$integer.max, -.Machine$integer.max, 1e10, 0.5)

# A well-formed problem: the corn survey or a simulated sample, possibly with areas without units
# and p = 0 covariates.
fuzz_problem <- function() {
  kind <- sample(c("corn", "small", "tiny"), 1, prob = c(0.3, 0.5, 0.2))
  if (kind == "corn") {
    return(list(X = cbind(1, cornsoy$corn_pixels, cornsoy$soybean_pixels),
                y = cornsoy$corn_hectares, area = cornsoy$county - 1L, m = 12L,
                reml = sample(c(TRUE, FALSE), 1),
                Xmean = cbind(1, cornsoy_counties$mean_corn_pixels,
                              cornsoy_counties$mean_soybean_pixels),
                Npop = as.double(cornsoy_counties$population_segments)))
  }
  m <- if (kind == "small") sample(1:10, 1) else sample(1:3, 1)
  sizes <- sample(if (kind == "small") 0:6 else 0:2, m, replace = TRUE)
  n <- sum(sizes)
  p <- sample(0:4, 1, prob = c(0.1, 0.3, 0.3, 0.2, 0.1))
  area <- as.integer(sample(rep(seq_len(m) - 1L, sizes)))
  X <- cbind(rep(1, n), matrix(rnorm(n * 3, mean = 2), n, 3))[, seq_len(p), drop = FALSE]
  y <- drop(X %*% rnorm(p)) + rnorm(m)[area + 1L] + rnorm(n)
  Npop <- sizes * sample(1:20, m, replace = TRUE) + sample(0:3, m, replace = TRUE)
  Npop[sample(m, 1)] <- sample(list(Inf, NA_real_, sizes[1]), 1)[[1]]
  list(X = X, y = y, area = area, m = m, reml = sample(c(TRUE, FALSE), 1),
       Xmean = cbind(1, matrix(rnorm(m * 3, mean = 2), m, 3))[, seq_len(p), drop = FALSE],
       Npop = as.double(Npop))
}

fuzz_mse_args <- function(problem) {
  p <- ncol(problem$X)
  list(X = problem$X, area = problem$area, m = problem$m, Xmean = problem$Xmean,
       Npop = problem$Npop, beta = runif(p, -2, 2), sigma2_u = rexp(1),
       sigma2_e = rexp(1) + 0.1, B = sample(1:8, 1), reml = problem$reml,
       ncores = sample(1:2, 1))
}

# Changes of one argument's storage type, shape or values.
fuzz_value_ops <- list(
  integer = function(v) if (is.numeric(v) || is.logical(v)) suppressWarnings(`storage.mode<-`(v, "integer")) else 1L,
  logical = function(v) if (is.atomic(v)) suppressWarnings(`storage.mode<-`(v, "logical")) else NA,
  complex = function(v) if (is.numeric(v)) v + sample(c(0, 1), 1) * 1i else 1i,
  character = function(v) if (is.atomic(v)) `storage.mode<-`(v, "character") else "1",
  raw = function(v) as.raw(0:2),
  list = function(v) as.list(v),
  null = function(v) NULL,
  closure = function(v) function() v,
  environment = function(v) new.env(),
  factor = function(v) factor(c(v)),
  data_frame = function(v) as.data.frame(v),
  drop_dim = function(v) c(v),
  transpose = function(v) if (is.atomic(v)) t(v) else v,
  shorter = function(v) if (is.matrix(v)) v[-nrow(v), , drop = FALSE] else v[-length(v)],
  longer = function(v) if (is.matrix(v)) rbind(v, v[1, ]) else c(v, v[1]),
  empty = function(v) if (is.matrix(v)) v[0, , drop = FALSE] else v[0],
  no_columns = function(v) if (is.matrix(v)) v[, 0, drop = FALSE] else v,
  doubled = function(v) if (is.matrix(v)) cbind(v, v) else c(v, v),
  array3 = function(v) if (length(v)) array(v, c(length(v), 1, 1)) else array(v, c(0, 1, 1)),
  special_some = function(v) {
    if (!length(v) || !is.atomic(v)) return(v)
    k <- sample(length(v), sample(1:min(3, length(v)), 1))
    v[k] <- sample(fuzz_specials, 1)[[1]]
    v
  },
  special_all = function(v) {
    if (!is.atomic(v)) return(v)
    v[] <- sample(fuzz_specials, 1)[[1]]
    v
  })

# Values meant for one argument in particular.
fuzz_arg_values <- list(
  area = function(a) {
    i <- sample(max(1, length(a$area)), 1)
    switch(sample(5, 1),
           replace(a$area, i, sample(c(a$m, a$m + 1L, -1L, NA, .Machine$integer.max,
                                       -.Machine$integer.max), 1)),
           as.double(a$area) + sample(c(0.5, 1e10, -0.5), 1),
           integer(length(a$area)),
           rev(a$area),
           as.double(a$area))
  },
  m = function(a) sample(list(0L, -1L, NA_integer_, NA_real_, a$m - 1L, a$m + 5L, a$m + 0.9,
                              1e10, -1e10, 1e5, if (a$routine == "fit") 1e7 else 1e6), 1)[[1]],
  reml = function(a) sample(list(NA, 2L, "TRUE", logical(0), c(TRUE, FALSE), 0.5, NaN,
                                 NA_integer_), 1)[[1]],
  sigma2_u = function(a) sample(list(-1, 0, -0, NA_real_, NaN, Inf, -Inf, 1e308, 5e-324), 1)[[1]],
  sigma2_e = function(a) sample(list(-1, 0, NA_real_, NaN, Inf, -Inf, 1e308, 5e-324), 1)[[1]],
  B = function(a) sample(list(0L, -1L, NA_integer_, .Machine$integer.max, 1e10, 2.5, 100L,
                              -.Machine$integer.max), 1)[[1]],
  ncores = function(a) sample(list(0L, -1L, NA_integer_, .Machine$integer.max, 16L, 1e10, 2.5,
                                   -.Machine$integer.max, TRUE), 1)[[1]],
  Npop = function(a) {
    counts <- tabulate(a$area + 1L, max(1L, length(a$Npop)))
    sample(list(pmax(counts - 1, 0), rep(0, length(a$Npop)), -abs(a$Npop),
                rep(NaN, length(a$Npop)), counts), 1)[[1]]
  })

# Changes of several arguments at once: a huge or wide sample, many areas.
fuzz_joint_ops <- list(
  huge_n = function(a) {
    if (!length(a$area) || !is.matrix(a$X) || nrow(a$X) != length(a$area)) return(a)
    rows <- rep(seq_along(a$area), length.out = sample(c(5e4, 2e5), 1))
    a$X <- a$X[rows, , drop = FALSE]
    a$area <- a$area[rows]
    if (!is.null(a$y) && length(a$y) >= max(rows)) a$y <- a$y[rows]
    a
  },
  wide_p = function(a) {
    k <- sample(c(20, 150), 1)
    if (is.matrix(a$X)) a$X <- cbind(a$X, matrix(rnorm(nrow(a$X) * k), nrow(a$X)))
    if (is.matrix(a$Xmean)) a$Xmean <- cbind(a$Xmean, matrix(rnorm(nrow(a$Xmean) * k), nrow(a$Xmean)))
    if (!is.null(a$beta)) a$beta <- c(a$beta, rnorm(k))
    a
  },
  many_areas = function(a) {
    a$m <- if (a$routine == "fit") sample(c(1e5, 1e6), 1) else 1e5
    if (sample(2, 1) == 1 && is.matrix(a$Xmean) && nrow(a$Xmean) > 0) {
      a$Xmean <- a$Xmean[rep(seq_len(nrow(a$Xmean)), length.out = a$m), , drop = FALSE]
      a$Npop <- rep(c(a$Npop, 10), length.out = a$m)
    }
    a
  })

# The argument as the routine will read it as a count, or NA.
fuzz_count <- function(x) {
  x <- unclass(x)
  if (!(is.numeric(x) || is.logical(x) || is.complex(x)) || length(x) != 1) return(NA_integer_)
  suppressWarnings(as.integer(Re(x)))
}

# Keeps a call within memory and time: m sizes the per-area vectors (at most 1e7 areas for the
# fit), a bootstrap's m x batch matrices stay under 0.4 GB, and a bootstrap that could run for long
# gets an interrupt, while its batches stay short.
fuzz_bound_fit <- function(a) {
  m <- fuzz_count(a$m)
  if (!is.na(m) && m > 1e7) a$m <- 1e7
  list(args = a, interrupt = FALSE)
}

fuzz_bound_mse <- function(a) {
  m <- fuzz_count(a$m)
  if (!is.na(m) && m > 1e6) {
    a$m <- 1e6
    m <- 1e6
  }
  n <- if (is.matrix(a$X)) nrow(a$X) else length(a$X)
  B <- fuzz_count(a$B)
  threads <- min(2L, max(1L, fuzz_count(a$ncores), na.rm = TRUE))
  if (is.na(m) || m <= 0 || is.na(B) || B <= 0) return(list(args = a, interrupt = FALSE))
  batch <- max(1, min(B, 32 * threads))
  if (m * batch > 1.25e7 || batch * (n + 2 * m) > 2e7) {
    a$B <- 2L
    B <- 2L
  }
  list(args = a, interrupt = B * (n + 2 * m + 100) > 2e6)
}

# A well-formed call of bhf_fit(): a small simulated survey with a factor covariate, areas
# labelled 1..m, and population tables for them.
fuzz_r_problem <- function() {
  m <- sample(2:8, 1)
  sizes <- sample(1:5, m, replace = TRUE)
  n <- sum(sizes)
  area <- sample(rep(seq_len(m), sizes))
  data <- data.frame(y = rnorm(n) + rnorm(m, sd = 2)[area], x1 = rnorm(n), x2 = rnorm(n),
                     g = factor(sample(c("a", "b", "c"), n, replace = TRUE)), area = area)
  data$y <- data$y + data$x1
  list(formula = y ~ x1 + x2 + g, data = data, area = "area",
       pop_means = data.frame(area = seq_len(m), x1 = rnorm(m), x2 = rnorm(m),
                              gb = runif(m, 0, 0.5), gc = runif(m, 0, 0.5)),
       pop_sizes = stats::setNames(as.double(sizes * sample(2:20, m, replace = TRUE)), seq_len(m)),
       method = "REML")
}

# A well-formed call of bhf_ebp(): the survey of fuzz_r_problem() with a positive response and a
# census of every sampled area and one more.
fuzz_ebp_problem <- function() {
  a <- fuzz_r_problem()
  m <- max(a$data$area) + 1L
  sizes <- sample(5:30, m, replace = TRUE)
  census <- data.frame(area = rep(seq_len(m), sizes), x1 = rnorm(sum(sizes)),
                       x2 = rnorm(sum(sizes)),
                       g = factor(sample(levels(a$data$g), sum(sizes), replace = TRUE),
                                  levels(a$data$g)))
  a$data$y <- exp(a$data$y / 3)
  list(formula = a$formula, data = a$data, area = "area", pop_data = census,
       transformation = sample(c("none", "log", "box_cox"), 1), L = 3L, ncores = 1L)
}

# Replacements for the arguments of bhf_fit() and bhf_mse(), drawn with the problem at hand.
fuzz_r_values <- list(
  formula = function(a) sample(list(
    y ~ ., y ~ x1 + offset(x2), y ~ scale(x1), y ~ x1 + (1 | area), ~ x1, y ~ x1 + I(x1 / k),
    y ~ x1 * g, y ~ poly(x1, 2), "y ~ x1", y ~ log(x1), y ~ g:x1, y ~ 0 + x1, y ~ 1, y ~ x1 + area,
    y ~ x1 + I(2 * x1), y ~ x1 + rain, x1 ~ y, g ~ x1, y ~ x1 + I(x1 > 0)), 1)[[1]],
  data = function(a) {
    d <- a$data
    switch(sample(8, 1), d[0, ], d[1, ], as.list(d), as.matrix(d), d[c(1, 1, seq_len(nrow(d))), ],
           transform(d, area = 1L), transform(d, area = seq_len(nrow(d))), transform(d, y = area))
  },
  area = function(a) sample(list("nope", a$data$area, a$data$area[-1], c(NA, a$data$area[-1]),
                                 factor(a$data$area), a$data$area * 1e5, letters[a$data$area],
                                 as.list(a$data$area), c("area", "y"), NULL, NA), 1)[[1]],
  pop_means = function(a) {
    p <- a$pop_means
    switch(sample(9, 1), p[-1, ], p[c(1, seq_len(nrow(p))), ], p[0, ], p[-2], transform(p, area = letters[area]),
           transform(p, area = area * 1e5), transform(p, area = factor(area)), transform(p, area = NA),
           transform(p, x1 = as.character(x1)))
  },
  pop_sizes = function(a) sample(list(NULL, unname(a$pop_sizes), -a$pop_sizes, a$pop_sizes * 0,
                                      as.list(a$pop_sizes), c(a$pop_sizes, a$pop_sizes[1]),
                                      data.frame(area = names(a$pop_sizes), N = a$pop_sizes),
                                      data.frame(N = a$pop_sizes), replace(a$pop_sizes, 1, NA)), 1)[[1]],
  method = function(a) sample(list(NA, "reml", c("ML", "REML"), 1, NULL, character(0)), 1)[[1]],
  na.action = function(a) sample(list(stats::na.fail, "na.exclude", "nothing", 1, NULL,
                                      function(x) stop("refused")), 1)[[1]],
  B = function(a) sample(list(0, -1, NA, Inf, 2.5, 1e10, "10", c(2, 3), TRUE, 3L), 1)[[1]],
  ncores = function(a) sample(list(0, NA, Inf, 2.5, "2", c(1, 2), 1e10, 2L), 1)[[1]],
  quiet = function(a) sample(list(NA, "yes", c(TRUE, FALSE), 1, TRUE), 1)[[1]],
  fit = function(a) sample(list(list(), NULL, structure(list(), class = "tavren_fit"), 1), 1)[[1]],
  pop_data = function(a) {
    p <- a$pop_data
    switch(sample(8, 1), p[0, ], p[-1], p[p$area != 1, ], transform(p, x1 = as.character(x1)),
           transform(p, area = NA), transform(p, g = factor(ifelse(g == "a", "z", as.character(g)))),
           transform(p, x1 = 1e308), as.matrix(p))
  },
  transformation = function(a) sample(list(NA, "sqrt", c("log", "none"), 1, NULL), 1)[[1]],
  shift = function(a) sample(list("auto", -1e3, NA, Inf, "1", c(1, 2), -min(a$data$y)), 1)[[1]],
  lambda = function(a) sample(list(NA, Inf, "1", c(1, 2), 0, -3, 1e-12), 1)[[1]],
  L = function(a) sample(list(0, -1, NA, Inf, 2.5, "3", c(2, 3), 1L), 1)[[1]],
  poverty_line = function(a) sample(list(-1, 0, NA, Inf, "1", c(1, 2), function(y) stop("no line"),
                                         function(y) c(1, 2), function(y) NA, 1e300), 1)[[1]],
  custom_indicators = function(a) sample(list(
    list(top = function(y, line) "a"), list(top = 1), list(top = function(y, line) stop("boom")),
    list(mean = function(y, line) 1), function(y, line) 1, list(function(y, line) 1),
    list(top = function(y, line) max(y), low = function(y, line) NaN)), 1)[[1]],
  use_future = function(a) sample(list("yes", NA, c(TRUE, FALSE)), 1)[[1]])

# A call of bhf_fit() or bhf_mse() with one to three arguments changed: one of them replaced by
# a value for it in particular, by a change of its type or shape, or with missing or special
# values in one of its columns.
fuzz_r_case <- function(routine) {
  args <- if (routine == "bhf_ebp") fuzz_ebp_problem() else fuzz_r_problem()
  if (routine == "bhf_mse") args <- list(fit_args = args, B = 3L, ncores = 1L, quiet = TRUE)
  fit_arg_names <- c("formula", "data", "area", "pop_means", "pop_sizes", "method", "na.action")
  choices <- switch(routine, bhf_fit = fit_arg_names,
                    bhf_mse = c("B", "ncores", "quiet", "fit", fit_arg_names),
                    bhf_ebp = c("formula", "data", "area", "pop_data", "transformation", "shift",
                                "lambda", "L", "poverty_line", "custom_indicators", "B",
                                "ncores", "use_future", "method", "na.action"))
  labels <- character()
  for (k in seq_len(sample(1:3, 1, prob = c(0.5, 0.3, 0.2)))) {
    arg <- sample(choices, 1)
    target <- if (routine == "bhf_mse" && arg %in% fit_arg_names) args$fit_args else args
    how <- sample(3, 1)
    if (how == 3 && is.data.frame(target[[arg]]) && length(target[[arg]])) {
      column <- sample(names(target[[arg]]), 1)
      op <- sample(c("special_some", "special_all", "character", "logical", "factor", "complex"), 1)
      changed <- try(suppressWarnings({
        target[[arg]][[column]] <- fuzz_value_ops[[op]](target[[arg]][[column]])
        target
      }), silent = TRUE)
      label <- paste0(arg, "$", column, ":", op)
    } else if (how == 2) {
      op <- sample(c("null", "list", "character", "empty", "shorter", "special_some"), 1)
      changed <- try(suppressWarnings(`[<-`(target, arg, list(fuzz_value_ops[[op]](target[[arg]])))),
                     silent = TRUE)
      label <- paste0(arg, ":", op)
    } else {
      changed <- try(suppressWarnings(`[<-`(target, arg, list(fuzz_r_values[[arg]](target)))), silent = TRUE)
      label <- paste0(arg, ":value")
    }
    if (inherits(changed, "try-error")) next
    if (routine == "bhf_mse" && arg %in% fit_arg_names) args$fit_args <- changed else args <- changed
    labels <- c(labels, label)
  }
  list(args = args, label = if (length(labels)) paste(labels, collapse = "+") else "none")
}

# Calls the exported function of an R case; a fit from bhf_fit() also goes through the methods,
# EBPs through their table.
fuzz_call_r <- function(routine, args) {
  if (routine == "bhf_ebp") {
    ebp <- do.call(tavren::bhf_ebp, args)
    utils::capture.output(print(ebp))
    return(list(ebp = ebp, table = as.data.frame(ebp)))
  }
  if (routine == "bhf_mse") {
    if (!"fit" %in% names(args)) args$fit <- do.call(tavren::bhf_fit, args$fit_args)
    args$fit_args <- NULL
    return(do.call(tavren::bhf_mse, args))
  }
  fit <- do.call(tavren::bhf_fit, args)
  utils::capture.output(print(fit), print(summary(fit)))
  list(fit = fit, logLik = stats::logLik(fit), residuals = stats::residuals(fit, level = 0),
       ranef = tavren::ranef(fit), confint = stats::confint(fit),
       predict = stats::predict(fit, args$pop_means, args$pop_sizes))
}

# Case `id` of the run with `seed`: the same on every machine and in every process.
fuzz_case <- function(id, seed) {
  set.seed((seed * 100003 + id) %% .Machine$integer.max)
  routines <- c(names(fuzz_routines), fuzz_r_routines)
  routine <- routines[1 + id %% length(routines)]
  if (routine %in% fuzz_r_routines) {
    case <- fuzz_r_case(routine)
    # A valid but huge B (or L of bhf_ebp()) runs until the harness interrupts it.
    B <- suppressWarnings(as.numeric(unclass(case$args$B)))
    L <- suppressWarnings(as.numeric(unclass(case$args$L)))
    long <- (routine == "bhf_mse" && length(B) == 1L && isTRUE(B > 1000)) ||
      (routine == "bhf_ebp" && length(L) == 1L && isTRUE(L > 1e5))
    return(list(id = id, routine = routine, args = case$args, interrupt = long, label = case$label))
  }
  problem <- fuzz_problem()
  args <- if (routine == "fit") problem else fuzz_mse_args(problem)
  labels <- character()
  # A change that does not apply to what an earlier one left (a row of a function, say) is
  # skipped, but still drawn, so that every case keeps its place in the stream. R's warnings
  # about the making of a case are not the routine's.
  for (k in seq_len(sample(0:3, 1, prob = c(0.05, 0.45, 0.3, 0.2)))) {
    if (sample(8, 1) == 1) {
      op <- sample(names(fuzz_joint_ops), 1)
      changed <- try(suppressWarnings(fuzz_joint_ops[[op]](c(args, routine = routine))), silent = TRUE)
      label <- op
    } else {
      arg <- sample(names(args), 1)
      specific <- fuzz_arg_values[[arg]]
      if (!is.null(specific) && sample(2, 1) == 1) {
        op <- "value"
        change <- function(v) specific(c(args, routine = routine))
      } else {
        op <- sample(names(fuzz_value_ops), 1)
        change <- fuzz_value_ops[[op]]
      }
      changed <- try(suppressWarnings(`[<-`(args, arg, list(change(args[[arg]])))), silent = TRUE)
      label <- paste0(arg, ":", op)
    }
    if (inherits(changed, "try-error")) next
    args <- changed
    args$routine <- NULL
    labels <- c(labels, label)
  }
  bounded <- if (routine == "fit") fuzz_bound_fit(args) else fuzz_bound_mse(args)
  list(id = id, routine = routine, args = bounded$args, interrupt = bounded$interrupt,
       label = if (length(labels)) paste(labels, collapse = "+") else "none")
}

# NULL for a well-formed result of the routine called with `args`, else what is wrong.
fuzz_check_result <- function(res, routine, args) {
  if (routine == "bhf_ebp") {
    if (!inherits(res$ebp, "tavren_ebp") || !is.data.frame(res$table)) return("ebp")
    if (!identical(nrow(res$ebp$estimates), length(unique(args$pop_data$area)))) return("areas")
    return(NULL)
  }
  if (routine == "bhf_mse") {
    if (!inherits(res, "tavren_fit") || is.null(res$areas$mse)) return("fit")
    return(NULL)
  }
  if (routine == "bhf_fit") {
    fit <- res$fit
    if (!inherits(fit, "tavren_fit") || !all(is.finite(fit$coefficients))) return("fit")
    if (!identical(nrow(fit$areas), nrow(args$pop_means))) return("areas")
    if (!is.finite(res$logLik) || length(res$residuals) != fit$n) return("methods")
    if (!identical(res$predict$eblup, fit$areas$eblup)) return("predict")
    return(NULL)
  }
  is_column <- function(x, rows) is.double(x) && is.matrix(x) && identical(dim(x), c(as.integer(rows), 1L))
  m <- fuzz_count(args$m)
  if (routine == "fit") {
    if (!identical(names(res), c("beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence")))
      return("names")
    p <- ncol(args$X)
    if (!is_column(res$beta, p)) return("beta")
    if (!(is.double(res$vcov) && identical(dim(res$vcov), c(p, p)))) return("vcov")
    if (!(is.double(res$sigma2_u) && length(res$sigma2_u) == 1 && isTRUE(res$sigma2_u >= 0)))
      return("sigma2_u")
    if (!(is.double(res$sigma2_e) && length(res$sigma2_e) == 1 && isTRUE(res$sigma2_e >= 0)))
      return("sigma2_e")
    if (!is_column(res$u, m)) return("u")
    if (!is_column(res$eblup, nrow(args$Xmean))) return("eblup")
    if (!(is.logical(res$convergence) && length(res$convergence) == 1 && !is.na(res$convergence)))
      return("convergence")
  } else {
    if (!identical(names(res), c("mse", "B"))) return("names")
    if (!is_column(res$mse, m)) return("mse")
    if (!(is.integer(res$B) && length(res$B) == 1 && res$B >= 0 &&
          res$B <= max(0, fuzz_count(args$B), na.rm = TRUE))) return("B")
  }
  NULL
}

fuzz_one_line <- function(x) gsub("[\t\r\n]+", " ", paste(x, collapse = " | "))

# Runs one case in this process and describes how it ended. What the call writes to the console
# is not captured here: R's sinks change how R handles an interrupt, so the child's output goes
# to a file that the parent splits by the marker line written before each call.
fuzz_run_case <- function(case) {
  warnings <- character()
  value <- NULL
  delay <- 0.3
  # `&&` puts the whole command in the background: with `;` system() would wait for the sleep and
  # could still be ignoring SIGINT when the signal arrives.
  if (case$interrupt) {
    system(sprintf("sleep %g && kill -INT %d", delay, Sys.getpid()), wait = FALSE)
  }
  r_level <- case$routine %in% fuzz_r_routines
  run <- if (r_level) {
    function() fuzz_call_r(case$routine, case$args)
  } else {
    function() do.call(.Call, c(list(fuzz_routines[[case$routine]]), case$args, list(PACKAGE = "tavren")),
                       quote = TRUE)
  }
  started <- proc.time()[["elapsed"]]
  value <- tryCatch(
    withCallingHandlers(run(),
                        warning = function(w) {
                          # The R functions' own warnings are classed; any other is a fault.
                          if (!inherits(w, "tavren_warning")) warnings <<- c(warnings, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) e,
    interrupt = function(i) structure(list(), class = "fuzz_interrupt"))
  elapsed <- proc.time()[["elapsed"]] - started
  if (case$interrupt && !inherits(value, "fuzz_interrupt")) {
    # The call ended first: take the pending signal here, before the next case.
    tryCatch(Sys.sleep(delay + 10), interrupt = function(i) NULL)
  }

  outcome <- if (!all(warnings %in% fuzz_allowed_warnings)) {
    "warning"
  } else if (inherits(value, "fuzz_interrupt")) {
    if (case$interrupt) "interrupt" else "unexpected_interrupt"
  } else if (inherits(value, "error")) {
    if (r_level && !inherits(value, "tavren_error")) "bare_error" else "error"
  } else if (is.null(problem <- fuzz_check_result(value, case$routine, case$args))) {
    "list"
  } else {
    "malformed"
  }
  detail <- switch(outcome,
                   warning = warnings,
                   error = ,
                   bare_error = paste0(class(value)[1], ": ", conditionMessage(value)),
                   malformed = problem,
                   "-")
  data.frame(id = case$id, routine = case$routine, outcome = outcome,
             warned = length(warnings) > 0, elapsed = round(elapsed, 3), label = case$label,
             detail = fuzz_one_line(detail), stringsAsFactors = FALSE)
}

fuzz_marker <- "@@fuzz-case "

# The body of a child process: runs cases `ids`, appending to `result_file` a "started" line
# before each call and its outcome after, so that a crash or a hang can be pinned on its case.
fuzz_run_cases <- function(ids, seed, result_file) {
  for (id in ids) {
    case <- fuzz_case(id, seed)
    cat(id, "\tstarted\n", sep = "", file = result_file, append = TRUE)
    cat(fuzz_marker, id, "\n", sep = "")
    flush(stdout())
    row <- fuzz_run_case(case)
    flush(stdout())
    cat(paste(unlist(row), collapse = "\t"), "\n", sep = "", file = result_file, append = TRUE)
  }
}

# Splits a child's console output by case: a list of lines named by case id ("" for output
# before the first marker).
fuzz_split_console <- function(lines) {
  lines <- unlist(lapply(lines, function(l) {
    parts <- strsplit(l, fuzz_marker, fixed = TRUE)[[1]]
    if (length(parts) > 1) c(parts[nzchar(parts[1])], paste0(fuzz_marker, parts[-1])) else l
  }))
  is_marker <- startsWith(lines, fuzz_marker)
  owner <- c("", sub(fuzz_marker, "", lines[is_marker], fixed = TRUE))[cumsum(is_marker) + 1]
  split(lines[!is_marker], factor(owner[!is_marker], unique(owner)))
}

# Runs cases 1..n of `seed` in child R processes of `chunk` cases each. A child that dies or
# runs past `timeout` seconds marks its current case as "crash" or "hang" and the next child goes
# on after it. A call that writes to the console what it may not is marked "console"; output
# of a crashed call or outside any call is returned in attribute "stray". One row per case.
run_fuzz <- function(n, seed, helper, chunk = 100, timeout = 300) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  columns <- c("id", "routine", "outcome", "warned", "elapsed", "label", "detail")
  rows <- list()
  stray <- character()
  first <- 1
  while (first <= n) {
    ids <- first:min(n, first + chunk - 1)
    result_file <- tempfile("fuzz-result")
    out_file <- tempfile("fuzz-out")
    script <- tempfile("fuzz", fileext = ".R")
    writeLines(c("suppressPackageStartupMessages(library(tavren))",
                 sprintf("source(%s)", deparse(normalizePath(helper))),
                 sprintf("fuzz_run_cases(%d:%d, %d, %s)", min(ids), max(ids), seed,
                         deparse(result_file))), script)
    status <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = out_file,
                                       stderr = out_file, env = env, timeout = timeout))
    lines <- if (file.exists(result_file)) readLines(result_file) else character()
    done <- strsplit(grep("\tstarted$", lines, value = TRUE, invert = TRUE), "\t", fixed = TRUE)
    done <- Filter(function(x) length(x) == length(columns), done)
    chunk_rows <- lapply(done, function(x) setNames(as.list(x), columns))
    finished <- as.integer(vapply(done, `[[`, "", 1))
    left <- setdiff(ids, finished)
    if (length(left)) {
      id <- min(left)
      case <- fuzz_case(id, seed)
      chunk_rows[[length(chunk_rows) + 1]] <- list(
        id = as.character(id), routine = case$routine,
        outcome = if (identical(status, 124L)) "hang" else "crash", warned = NA, elapsed = NA,
        label = case$label, detail = paste("exit status", status))
      first <- id + 1
    } else {
      first <- max(ids) + 1
    }

    # Console output of each call: only the fit may write Armadillo's warning; an interrupted
    # bootstrap leaves the empty line of R's interrupt check.
    console <- fuzz_split_console(readLines(out_file))
    for (k in seq_along(chunk_rows)) {
      row <- chunk_rows[[k]]
      text <- console[[row$id]]
      allowed <- if (row$routine != "mse") fuzz_allowed_console else if (row$outcome == "interrupt") "" else character()
      if (row$outcome %in% fuzz_allowed_outcomes && !all(text %in% allowed)) {
        chunk_rows[[k]]$outcome <- "console"
        chunk_rows[[k]]$detail <- fuzz_one_line(text)
      }
    }
    outside <- unlist(console[setdiff(names(console), as.character(finished))])
    if (length(outside)) stray <- c(stray, sprintf("cases %d-%d: %s", min(ids), max(ids), outside))
    rows <- c(rows, chunk_rows)
    unlink(c(result_file, out_file, script))
  }
  res <- do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE))
  res$id <- as.integer(res$id)
  res$elapsed <- as.numeric(res$elapsed)
  res <- res[order(res$id), ]
  rownames(res) <- NULL
  attr(res, "stray") <- stray
  res
}
