# What one measurement runs, in a child R process of its own: the fit or bootstrap of one method on
# one simulated sample, timed (median of repeated runs) or measured for its peak memory.

# The call of `method` on sample `s` as a function of no arguments; `d` is the sample as a data
# frame, for the peers and tavren's R interface. "tavren" is the native fit that bhf_fit() calls
# once it has built the model matrix and matched the population tables; "bhf_fit" is all of it.
method_call <- function(method, s, d, B = NA, ncores = NA) {
  formula <- y ~ x1 + x2 + x3 + x4
  switch(method,
    tavren = function() tavren:::bhf_fit_cpp(s$X, s$y, s$area, s$m, TRUE, s$Xmean, s$Npop),
    bhf_fit = {
      pop_means <- data.frame(area = levels(d$area), s$Xmean[, -1])
      names(pop_means) <- c("area", paste0("x", seq_len(ncol(s$X) - 1)))
      pop_sizes <- stats::setNames(s$Npop, levels(d$area))
      function() tavren::bhf_fit(formula, data = d, area = "area", pop_means = pop_means,
                                 pop_sizes = pop_sizes)
    },
    crossprod = function() crossprod(s$X),
    model_matrix = function() stats::model.matrix(formula, d),
    lmer = function() lme4::lmer(update(formula, ~ . + (1 | area)), data = d, REML = TRUE),
    lme = function() nlme::lme(formula, random = ~ 1 | area, data = d, method = "REML"),
    bootstrap = function() {
      set.seed(20261216)
      tavren:::pbmse_bhf_cpp(s$X, s$area, s$m, s$Xmean, s$Npop, s$beta, s$sigma2_u,
                             s$sigma2_e, as.integer(B), TRUE, as.integer(ncores))
    },
    summaries_bootstrap = function() {
      set.seed(20261216)
      d <- tavren:::bhf_design_summaries_cpp(s$X, s$area, s$m)
      model <- tavren:::unit_model(s$X, s$y, s$area, s$m, "REML", Xmean = s$Xmean, Npop = s$Npop)
      model$summaries <- d
      tavren:::model_bootstrap_cpp(model, s[c("beta", "sigma2_u", "sigma2_e")], as.integer(B),
                                   as.integer(ncores))
    },
    analytic = {
      fit <- method_call("bhf_fit", s, d)()
      function() tavren::bhf_mse(fit, method = "analytic")
    },
    rnorm_once = function() {
      set.seed(20261216)
      rnorm((nrow(s$X) + 2 * s$m) * B)
    },
    rnorm_per_replicate = function() {
      set.seed(20261216)
      for (r in seq_len(B)) rnorm(nrow(s$X) + 2 * s$m)
    },
    # What a summaries replicate draws: 2 m + d + r normals (r = p - 1 with the intercept) and a
    # chi-squared number on n - d - r degrees of freedom.
    rnorm_summaries_once = {
      normals <- summary_normals(s)
      df <- summary_df(s)
      function() {
        set.seed(20261216)
        rnorm(normals * B)
        rchisq(B, df)
      }
    },
    rnorm_summaries_per_replicate = {
      normals <- summary_normals(s)
      df <- summary_df(s)
      function() {
        set.seed(20261216)
        for (r in seq_len(B)) {
          rnorm(normals)
          rchisq(1, df)
        }
      }
    },
    stop("unknown method ", method))
}

sampled_areas <- function(s) sum(tabulate(s$area + 1L, s$m) > 0)
summary_normals <- function(s) 2 * s$m + sampled_areas(s) + ncol(s$X) - 1
summary_df <- function(s) nrow(s$X) - sampled_areas(s) - (ncol(s$X) - 1)

# Variance components and coefficients of a fit, whichever package made it.
fit_estimates <- function(method, fit) {
  switch(method,
    tavren = list(sigma2_u = fit$sigma2_u, sigma2_e = fit$sigma2_e, beta = drop(fit$beta)),
    bhf_fit = list(sigma2_u = fit$sigma2_u, sigma2_e = fit$sigma2_e,
                   beta = unname(fit$coefficients)),
    lmer = list(sigma2_u = as.data.frame(lme4::VarCorr(fit))$vcov[1],
                sigma2_e = as.data.frame(lme4::VarCorr(fit))$vcov[2],
                beta = unname(lme4::fixef(fit))),
    lme = list(sigma2_u = as.numeric(nlme::VarCorr(fit)[1, "Variance"]),
               sigma2_e = as.numeric(nlme::VarCorr(fit)[2, "Variance"]),
               beta = unname(nlme::fixef(fit))),
    NULL)
}

# Runs in the child: the median times of `reps` runs of each of `jobs` (a named list of
# list(method, B, ncores)), the methods taking turns run by run, so that a change in the load of
# a shared machine falls on all of them alike. The cheap methods run once unmeasured first, their
# first call paying for loading code. Also returns the estimates or result of each one's last run.
time_methods <- function(root, data_path, jobs, reps) {
  source(file.path(root, "bench", "simulate.R"))
  source(file.path(root, "bench", "measure.R"))
  s <- readRDS(data_path)
  methods <- vapply(jobs, `[[`, "", "method")
  d <- if (any(methods %in% c("lmer", "lme", "bhf_fit", "analytic", "model_matrix"))) {
    as_peer_frame(s)
  }
  calls <- lapply(jobs, function(x) method_call(x$method, s, d, x$B, x$ncores))
  for (name in names(calls)[!methods %in% c("lmer", "lme")]) calls[[name]]()
  seconds <- matrix(NA_real_, reps, length(calls), dimnames = list(NULL, names(calls)))
  results <- list()
  for (i in seq_len(reps)) {
    for (name in names(calls)) {
      started <- bench::hires_time()
      results[[name]] <- calls[[name]]()
      seconds[i, name] <- bench::hires_time() - started
    }
  }
  Map(function(name, method) {
    list(median = stats::median(seconds[, name]), runs = reps,
         estimates = fit_estimates(method, results[[name]]),
         mse = if (method %in% c("bootstrap", "summaries_bootstrap")) drop(results[[name]]$mse))
  }, names(calls), methods)
}

# Runs in the child, whose allocator hands every block over 64 KiB straight back to the system:
# how far a call raises the resident memory above what the process held before it (MiB). The
# second call is measured, the first having loaded the code. NA where Linux's resettable peak
# (/proc/self/clear_refs) is not available.
peak_method <- function(root, data_path, method, B = NA, ncores = NA) {
  source(file.path(root, "bench", "simulate.R"))
  source(file.path(root, "bench", "measure.R"))
  s <- readRDS(data_path)
  d <- if (method %in% c("lmer", "lme", "bhf_fit")) as_peer_frame(s) else NULL
  call <- method_call(method, s, d, B, ncores)
  kib <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  call()
  invisible(gc(full = TRUE))
  before <- kib("VmRSS")
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset || length(before) == 0) return(NA_real_)
  call()
  (kib("VmHWM") - before) / 1024
}
