# Henderson's method III, plain and survey-weighted (Huang and Hidiroglou 2003), as an estimator of
# the variance components of every unit-level verb: which combinations it has, and its refits.
# The moment equations themselves are native (src/henderson.h).

# The estimators of the variance components that `method` of bhf_fit() and bhf_ebp() names.
variance_methods <- c("REML", "ML", "H3")

# Method III is defined here for the one-fold model with a common unit variance: the moment
# equations of the two-fold model and of known or modelled error scales are not those of
# Henderson (1953), and an estimated Box-Cox parameter maximises a likelihood that method III does
# not. `unsupported` names what was given with H3 (NULL when nothing), `alternative` what to do.
check_henderson_combination <- function(method, unsupported, call) {
  if (method != "H3" || is.null(unsupported)) return(invisible())
  stop_input(sprintf(paste("`method = \"H3\"` cannot be combined with %s: Henderson's method III",
                           "is defined for the one-fold model with a common unit variance; use",
                           "`method = \"REML\"` or `\"ML\"`, or drop %s."),
                     unsupported, unsupported), call)
}

# The first of the arguments `given` (a named logical vector: whether each was given) that
# method III cannot take, as "`name`", or NULL.
henderson_conflict <- function(given) {
  if (any(given)) sprintf("`%s`", names(given)[given][1L])
}

# How print() names the estimator of the fit `x`: its method, spelled out for method III, whose
# weighted form a pseudo-EBLUP fit has.
describe_variance_method <- function(x) {
  if (x$method != "H3") return(x$method)
  if (is.null(x$pseudo)) "Henderson's method III (H3)" else
    "Henderson's method III with survey weights (H3, Huang and Hidiroglou 2003)"
}
