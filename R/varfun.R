# The log-linear variance function of the unit errors, Var(e_ij) = sigma2_e exp(2 z_ij'delta),
# estimated jointly with the nested-error model by (restricted) maximum likelihood.

# The models of the unit variance that `heteroscedasticity` may name: the two-step alpha model
# and the log-linear variance function sigma2_e exp(2 z'delta) estimated jointly with the rest.
variance_functions <- c("alpha", "exp")

# The variance function chosen by `variance_function`, which only makes sense with a
# `heteroscedasticity` formula (`given`: whether the caller named it).
check_variance_function <- function(variance_function, heteroscedasticity, given, call) {
  variance_function <- check_choice(variance_function, variance_functions, "variance_function",
                                    call)
  if (given && is.null(heteroscedasticity)) {
    stop_input(paste("`variance_function` chooses the model of `heteroscedasticity`, which is",
                     "NULL; give the covariates of the unit variance as `heteroscedasticity = ~ z`",
                     "or drop `variance_function`."), call)
  }
  variance_function
}

# The covariates Z of the log-linear variance function on `frame` (rows of `arg`, finite but those
# `ignored`): the model matrix of `terms` without its intercept column, since sigma2_e is the unit
# variance at z = 0 (as in nlme's varExp). With `check`, its columns must vary and be linearly
# independent of each other and of a constant, or delta is not identified.
variance_function_design <- function(terms, frame, arg, call, ignored = FALSE, check = FALSE) {
  Z <- alpha_design(terms, frame, arg, call, ignored)
  Z <- Z[, attr(Z, "assign") != 0L, drop = FALSE]
  if (check && (ncol(Z) == 0L || qr(cbind(1, Z))$rank < ncol(Z) + 1L)) {
    stop_input(paste('The covariates of `heteroscedasticity` with `variance_function = "exp"`',
                     "must vary over the sample units and not be collinear, with each other or",
                     "with a constant (sigma2_e is the variance at z = 0, and the intercept of the",
                     "formula is dropped); remove the redundant ones."), call)
  }
  Z
}

# The log-linear variance function `formula` fitted jointly with the nested-error model of the
# response `y` of the units of `sample` (the rows of `data` it kept), with the 0-based area codes
# `codes` among m areas: delta named by the columns of Z, the sample's scales exp(z'delta), the
# maximised log-likelihood, the search's iterations and convergence, and the terms and frame
# that give the census its Z.
fit_sample_variance_function <- function(formula, y, sample, codes, m, data, method, call) {
  terms <- stats::terms(formula)
  frame <- stats::model.frame(terms, data[kept_data_rows(sample, data), , drop = FALSE],
                              na.action = stats::na.pass)
  Z <- variance_function_design(terms, frame, "data", call, check = TRUE)
  res <- tryCatch(bhf_fit_varexp_cpp(sample$X, y, codes, m, method == "REML", Z),
                  error = function(e) stop_fit(e, call))
  list(delta = stats::setNames(drop(res$delta), colnames(Z)), scales = drop(res$scales),
       loglik = res$loglik, iterations = res$iterations, converged = res$convergence,
       formula = formula, terms = terms, frame = frame, Z = Z)
}

# The fit `fit` of the scales of the variance function `varfun` (fit_sample_variance_function())
# with its delta and search, and its covariates Z in the design that bhf_mse()'s replicates
# refit; a search that did not converge warns and leaves the fit unconverged.
with_variance_function <- function(fit, varfun, call) {
  fit$delta <- varfun$delta
  fit$variance_function <- varfun[c("formula", "loglik", "iterations", "converged")]
  fit$design$Z <- varfun$Z
  if (!varfun$converged) {
    warning(warningCondition(
      sprintf(paste("The search for the variance function's delta stopped after %d steps short",
                    "of the likelihood's maximum; the estimates may be off."), varfun$iterations),
      class = c("tavren_warning_convergence", "tavren_warning"), call = call))
    fit$converged <- FALSE
  }
  fit
}

# The covariates Z of the census units under the variance function `varfun`
# (fit_sample_variance_function()), in the grouping of `census` (`Z`), and their scales
# exp(z'delta) (`scales`).
census_variance_function <- function(varfun, census, pop_data, call) {
  frame <- stats::model.frame(varfun$terms, pop_data, na.action = stats::na.pass,
                              xlev = stats::.getXlevels(varfun$terms, varfun$frame))
  Z <- variance_function_design(varfun$terms, frame, "pop_data", call, census$incomplete)
  list(Z = Z[grouped_by_area(seq_len(nrow(Z)), census), , drop = FALSE],
       scales = census_scales(exp(drop(Z %*% varfun$delta)), census, "heteroscedasticity", call))
}
