#' tavren: unit-level small area estimation under the nested-error model
#'
#' Fits the nested-error (Battese-Harter-Fuller) regression model by REML or ML, predicts
#' area population means by their EBLUPs and estimates their mean squared error by a parallel,
#' reproducible parametric bootstrap.
#'
#' @keywords internal
#' @useDynLib tavren, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef confint fitted formula logLik model.matrix nobs predict residuals sigma
#'   vcov
"_PACKAGE"
