# The area-level model of Fay and Herriot (1979): its fit, the EBLUPs and the fit's methods.

#' Fit the Fay-Herriot area-level model
#'
#' Fits the area-level model of Fay and Herriot (1979) to one direct estimate per area,
#' \deqn{\hat\theta_i = x_i'\beta + v_i + e_i,\quad v_i \sim N(0, \sigma^2_v),\quad e_i \sim
#' N(0, \psi_i),} with the sampling variances \eqn{\psi_i} known, and predicts every area's
#' \eqn{\theta_i = x_i'\beta + v_i} by its EBLUP \eqn{\tilde\theta_i = \gamma_i\hat\theta_i +
#' (1 - \gamma_i)x_i'\hat\beta}, \eqn{\gamma_i = \hat\sigma^2_v / (\hat\sigma^2_v + \psi_i)}
#' (Rao and Molina, 2015, Section 6.1.1). Areas without a direct estimate or its variance (`NA`)
#' are out of the sample and get the synthetic estimate \eqn{x_i'\hat\beta}. An area of
#' sampling variance 0 (sampled in full, as [fh_direct()] reports with `pop_sizes`) is known
#' exactly: it keeps its direct estimate as its EBLUP (\eqn{\gamma_i = 1}), with MSE 0, and
#' takes no part in the estimation of \eqn{\beta} and \eqn{\sigma^2_v}, whose likelihood
#' would grow without bound as \eqn{\sigma^2_v \to 0} where the regression can pass through
#' such areas. As a variance estimate of 0 far more often comes from a sample whose values are
#' all equal, which does not make its mean exact, each fit with such areas gives a warning of
#' class `tavren_warning_exact` that names them; for areas enumerated in full it is silenced by
#' `suppressWarnings(fh_fit(...), classes = "tavren_warning_exact")`.
#'
#' The fit is the same in any units: the estimation runs on the direct estimates and sampling
#' variances divided by \eqn{c} and \eqn{c^2}, \eqn{c^2} near the median sampling variance,
#' and on the covariates brought to the magnitude of the rescaled direct estimates, by powers
#' of 2 so that the rescaling is exact. Data that even so leave the range of double precision
#' (sampling variances some \eqn{10^{-300}} of the squared direct estimates, say, or
#' coefficients whose variances underflow) are an error that says which areas or covariates.
#'
#' \eqn{\sigma^2_v} is estimated by REML, ML or the moment method of Fay and Herriot (1979,
#' Section 3), which solves \eqn{\sum_i (\hat\theta_i - x_i'\hat\beta)^2 / (\sigma^2_v + \psi_i)
#' = m - p}. Each estimating equation is solved by Fisher scoring (Rao and Molina, 2015,
#' Section 6.1.2) kept inside a bracket of the root, with bisection where a scoring step
#' would leave it; when the equation is already non-positive at \eqn{\sigma^2_v = 0} the
#' estimate is exactly 0, all EBLUPs are synthetic and a warning of class
#' `tavren_warning_boundary` says so. \eqn{\beta} is the GLS estimate at \eqn{\hat\sigma^2_v},
#' with covariance \eqn{(X'V^{-1}X)^{-1}}, \eqn{V = \mathrm{diag}(\hat\sigma^2_v + \psi_i)}.
#' Each iteration costs O(m p²) and the memory is O(m p).
#'
#' **Transformations.** `"log"` fits the model to \eqn{\log\hat\theta_i} with the sampling
#' variances carried over by the delta method, \eqn{\psi_i = \mathrm{vardir}_i /
#' \hat\theta_i^2}. `"arcsin"` fits it to \eqn{\arcsin\sqrt{\hat\theta_i}} of proportions,
#' with \eqn{\psi_i = 1 / (4 n_i)}, \eqn{n_i} the effective sample size (Jiang, Lahiri, Wan and
#' Wu, 2001). The EBLUPs are taken back to the scale of the direct estimates by
#' * `"naive"`: the inverse transformation of the EBLUP, \eqn{\exp\tilde\theta_i} or
#'   \eqn{\sin^2} of the EBLUP clipped to \eqn{[0, \pi/2]};
#' * `"corrected"` (the default for `"arcsin"`): the expectation of the back-transformed value
#'   under \eqn{N(\tilde\theta_i, \gamma_i\psi_i)}, the conditional distribution of
#'   \eqn{\theta_i} given the direct estimate at the estimated parameters
#'   (\eqn{N(x_i'\hat\beta, \hat\sigma^2_v)} out of the sample): \eqn{\exp(\tilde\theta_i
#'   + \gamma_i\psi_i / 2)} for the log, and for the arcsine the expectation of \eqn{\sin^2} of
#'   the clipped value, by 64-point Gauss-Legendre quadrature over the normal's central
#'   \eqn{\pm 10} standard deviations within \eqn{[0, \pi/2]} plus its exact mass beyond
#'   \eqn{\pi/2}, accurate for a narrow normal and one centred outside the range;
#' * `"crude"` (the default for `"log"`): \eqn{\exp(\tilde\theta_i + \mathrm{mse}_i / 2)},
#'   \eqn{\mathrm{mse}_i} the analytic MSE on the log scale (see [fh_mse()]);
#' * `"slud_maiti"` (log): the bias-corrected predictor, after Slud and Maiti (2006): the
#'   `"corrected"` value, the best predictor of \eqn{e^{\theta_i}} at the estimated
#'   parameters, divided by \eqn{\exp(\hat B_i)}, \eqn{B_i} its relative bias of order
#'   \eqn{1/m} from the estimation of \eqn{\beta} and \eqn{\sigma^2_v} (for the method of the
#'   fit), so that it is unbiased for \eqn{e^{\theta_i}} to that order. It and `"corrected"`
#'   have an analytic MSE on the original scale, the same to second order (see [fh_mse()]). An
#'   area out of the sample gets the bias-corrected synthetic value, \eqn{\exp(x_i'\hat\beta
#'   + \hat\sigma^2_v / 2 - \hat B_i)} with \eqn{B_i = (x_i'(X'V^{-1}X)^{-1}x_i +
#'   \mathrm{bias}(\hat\sigma^2_v) + \bar V(\hat\sigma^2_v) / 4) / 2}, the same formulas in
#'   the limit of an infinite sampling variance.
#'
#' MSEs on the scale of the direct estimates come from the parametric bootstrap of [fh_mse()],
#' or analytically for `"slud_maiti"` and the log's `"corrected"`.
#'
#' @param formula A two-sided formula: the direct estimates on the left, the area-level
#'   covariates on the right (`.` for all other columns).
#' @param data A data frame with one row per area: the direct estimates (`NA` where an area has
#'   none), the covariates (known for every area) and, optionally, the sampling variances, the
#'   effective sample sizes and the area labels.
#' @param vardir The sampling variances of the direct estimates, on the scale of the
#'   estimates: a column name of `data` (as text) or one number of at least 0 per row; `NA`
#'   puts an area out of the sample. 0 says that a direct estimate is exact, such as the mean
#'   of an area sampled in full, with a warning (class `tavren_warning_exact`) that names such
#'   areas; where a variance estimate is 0 only because the sampled values are all equal, give
#'   `NA` instead (as [fh_direct()] does) or a smoothed variance. Under `"arcsin"` with
#'   `n_eff` they only give the direct SEs of the quality table, so that an `NA` there leaves
#'   the area in the sample (an `NA` in `n_eff` puts it out); where `n_eff` is `NULL` they give
#'   the effective sample sizes
#'   \eqn{\hat\theta_i(1 - \hat\theta_i) / \mathrm{vardir}_i}.
#' @param area The area labels: a column name of `data` (as text) or one label per row, each
#'   area once; `NULL` (the default) numbers the rows.
#' @param method `"REML"` (the default), `"ML"` or `"FH"` (the Fay-Herriot moment method).
#' @param transformation `"none"` (the default), `"log"` for positive direct estimates, or
#'   `"arcsin"` for proportions in \eqn{[0, 1]}.
#' @param back_transformation Under `"log"`: `"crude"` (the default), `"slud_maiti"`,
#'   `"corrected"` or `"naive"`; under `"arcsin"`: `"corrected"` (the default) or `"naive"`; see Details.
#' @param n_eff Under `"arcsin"`: the effective sample sizes, a column name of `data` or one
#'   positive number per row (`Inf` for a proportion known exactly, `NA` for an area out of
#'   the sample); `NULL` to derive them from `vardir`. The proportion of a sample of \eqn{n}
#'   independent draws, for instance, has \eqn{n_i = n}, which is known even where its
#'   variance estimate is not (a sample proportion of 0 or 1).
#' @param proximity `NULL` (the default) for independent area effects, or a row-standardised
#'   proximity matrix of the areas (one row and column per row of `data`, each row summing to
#'   1; a base matrix or a sparse one from the Matrix package) for the spatial model. With row
#'   and column names, these are matched to the area labels (`area`) in any order, and must
#'   name every area once; without names, rows and columns are taken in the order of the
#'   rows of `data`. The spatial model's area effects follow the simultaneous autoregressive
#'   process \eqn{v = \rho W v + u}, \eqn{u \sim N(0, \sigma^2_v I)}, \eqn{|\rho| < 1}
#'   (Singh, Shukla and Kundu, 2005). \eqn{\sigma^2_v} and \eqn{\rho} are then estimated by
#'   REML, by Brent's search over \eqn{\rho} of the likelihood maximised over \eqn{\sigma^2_v
#'   \ge 0}; every area, in the sample or not, is predicted by its EBLUP \eqn{x_i'\hat\beta +
#'   \hat v_i}, \eqn{\hat v} the BLUP of the effects. Sparse matrices only: no m x m matrix is
#'   formed. Only with `method = "REML"` and no transformation.
#' @return An object of class `tavren_fh`: `coefficients`, `vcov`, `sigma2_v`, `rho` (spatial
#'   model only), `converged`,
#'   `iterations`, `method`, `transformation`, `back_transformation`, `loglik`, `call`,
#'   `terms`, `model` (the model-scale data: `X`, `y`, `psi`, `in_sample` (the areas that the
#'   estimation uses), `exact` (the areas known exactly), `gamma`, `synthetic` and `eblup`,
#'   one entry per area, and `scales`, the powers of 2 by which the estimation divides the
#'   data) and `areas`, the area table: `area`, `direct`, `direct_se`,
#'   `direct_cv` (in percent), `in_sample` (the areas with a direct estimate), `gamma` (the
#'   shrinkage factor, 0 out of the sample) and `eblup` on the original scale. See
#'   [fh_fit-methods] for `summary()`, `as.data.frame()` (the quality table) and the other
#'   methods, [fh_mse()] for the MSEs and [fh_benchmark()] for benchmarking.
#' @references R. E. Fay and R. A. Herriot (1979), Estimates of income for small places: an
#'   application of James-Stein procedures to census data. *Journal of the American Statistical
#'   Association* 74(366), 269-277.
#'
#'   J. Jiang, P. Lahiri, S.-M. Wan and C.-H. Wu (2001), Jackknifing in the Fay-Herriot model
#'   with an example. *Proceedings of the Seminar on Funding Opportunity in Survey Research*,
#'   75-97.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd ed. Wiley.
#'
#'   B. B. Singh, G. K. Shukla and D. Kundu (2005), Spatio-temporal models in small area
#'   estimation. *Survey Methodology* 31(2), 183-195.
#'
#'   E. V. Slud and T. Maiti (2006), Mean-squared error estimation in transformed Fay-Herriot
#'   models. *Journal of the Royal Statistical Society B* 68(2), 239-257.
#' @seealso [fh_direct()] for the area table of a unit-level sample.
#' @examples
#' set.seed(1)
#' areas <- data.frame(region = sprintf("r%02d", 1:30), x = runif(30, 0, 10),
#'                     vardir = runif(30, 0.5, 2))
#' areas$income <- 5 + 0.8 * areas$x + rnorm(30) + rnorm(30, sd = sqrt(areas$vardir))
#' areas$income[c(4, 17)] <- NA          # two areas without a direct estimate
#' fit <- fh_fit(income ~ x, data = areas, vardir = "vardir", area = "region")
#' fit
#' head(as.data.frame(fh_mse(fit)))
#' @export
fh_fit <- function(formula, data, vardir, area = NULL, method = c("REML", "ML", "FH"),
                   transformation = c("none", "log", "arcsin"), back_transformation = NULL,
                   n_eff = NULL, proximity = NULL) {
  call <- sys.call()
  method <- check_choice(method, c("REML", "ML", "FH"), "method")
  transformation <- check_choice(transformation, c("none", "log", "arcsin"), "transformation")
  back_transformation <- check_back_transformation(back_transformation, transformation, call)
  if (!is.null(proximity)) check_spatial_options(method, transformation, call)
  data <- check_data_frame(data, "data")
  formula <- check_formula(formula)
  area <- argument_value("area", data, call)
  vardir <- argument_value("vardir", data, call)
  n_eff <- argument_value("n_eff", data, call)
  labels <- fh_area_labels(area, data, call)
  vardir <- fh_column(vardir, data, "vardir", call, labels = labels)
  n_eff <- if (!is.null(n_eff)) fh_column(n_eff, data, "n_eff", call, labels = labels)
  model <- fh_model_frame(formula, data, area, vardir, labels, call)
  scale <- transform_direct(model$direct, vardir, n_eff, transformation, labels, call)
  model$y <- scale$y
  model$psi <- scale$psi
  known <- !is.na(model$y) & !is.na(model$psi)
  check_sampling_variances(model$psi, known, labels, transformation, call)
  # Areas of sampling variance 0 are known exactly: they keep their direct estimates and take
  # no part in the estimation, whose likelihood would grow without bound as sigma2_v -> 0
  # wherever the regression can pass through them.
  model$in_sample <- known & model$psi > 0
  model$exact <- known & model$psi == 0
  # The sampling variances 0 that `vardir` gives (an infinite `n_eff` says "exact" in so many
  # words): the fit warns of them, as a 0 from a sample is no exact mean.
  zero_vardir <- model$exact & !is.na(vardir) & vardir == 0 &
    (transformation != "arcsin" || is.null(n_eff))
  check_fh_design(model$X[model$in_sample, , drop = FALSE], call)
  model$scales <- fh_scales(model)
  check_fh_magnitudes(model, labels, call)
  if (!is.null(proximity)) model$W <- check_proximity(proximity, labels, call)

  est <- tryCatch(estimate_model(model, method), error = function(e) stop_fh_fit(e, call))
  check_fh_estimates(est, model$X, call)
  fit <- new_tavren_fh(est, model, labels, vardir, method, transformation, back_transformation,
                       call)
  warn_fh_degenerate(fit, call)
  if (any(zero_vardir)) warn_exact_areas(labels[zero_vardir], call)
  fit
}

check_back_transformation <- function(back_transformation, transformation, call) {
  choices <- switch(transformation, none = "none", log = c("crude", "slud_maiti", "corrected", "naive"),
                    arcsin = c("corrected", "naive"))
  if (is.null(back_transformation)) return(choices[[1L]])
  check_choice(back_transformation, choices, "back_transformation", call)
}

# The area labels, unique: a column of `data`, a vector with one label per row, or the row
# numbers.
fh_area_labels <- function(area, data, call) {
  if (is.null(area)) return(seq_len(nrow(data)))
  labels <- fh_column(area, data, "area", call, numeric = FALSE)
  if (anyNA(labels)) {
    stop_input(sprintf("`area` must label every area; row %d has no label.",
                       which(is.na(labels))[1L]), call)
  }
  check_unique_labels(labels, "area", call)
  labels
}

# A per-area value given as a column name of `data` or as one value per row; numbers may be NA
# but not NaN, which would put an area out of the sample as silently.
fh_column <- function(x, data, arg, call, numeric = TRUE, labels = NULL) {
  if (is.character(x) && length(x) == 1L && nrow(data) != 1L) {
    if (!x %in% names(data)) {
      stop_input(sprintf('`%s` must name a column of `data`; there is no column "%s".', arg, x),
                 call)
    }
    x <- data[[x]]
  }
  if ((numeric && !is.numeric(x)) || !is.atomic(x) || length(x) != nrow(data)) {
    stop_input(sprintf("`%s` must be a column name or one %s per row of `data` (%d), not %s.",
                       arg, if (numeric) "number" else "label", nrow(data), format_value(x)),
               call)
  }
  if (!numeric) return(x)
  if (any(is.nan(x))) {
    stop_input(sprintf("`%s` must hold numbers or NA, not NaN; %s.", arg,
                       format_labels_with(labels[is.nan(x)], "has NaN", "have NaN")), call)
  }
  as.double(x)
}

# The direct estimates and the model matrix of every area. The covariates must be known for all
# areas, those without a direct estimate included, as these are predicted from them.
fh_model_frame <- function(formula, data, area, vardir, labels, call) {
  skip <- c(if (is.character(area) && length(area) == 1L) area,
            if (is.character(vardir) && length(vardir) == 1L) vardir)
  formula <- expand_dot(formula, data, skip)
  terms <- check_terms(formula, data, call)
  mf <- tryCatch(stats::model.frame(terms, data = data, na.action = stats::na.pass),
                 error = function(e) {
                   stop_input(paste("`formula` could not be evaluated on `data`:",
                                    conditionMessage(e)), call)
                 })
  terms <- attr(mf, "terms")
  direct <- mf[[attr(terms, "response")]]  # model.response() would name 1e6 values
  if (!is.numeric(direct) || !is.null(dim(direct))) {
    stop_input(sprintf("The response of `formula` must be a numeric column, not %s.",
                       describe_type(direct)), call)
  }
  X <- tryCatch(stats::model.matrix(terms, mf), error = function(e) {
    stop_input(paste("`formula` gives no model matrix:", conditionMessage(e)), call)
  })
  dimnames(X) <- list(NULL, colnames(X))
  if (!all(is.finite(X))) {
    unknown <- rowSums(!is.finite(X)) > 0
    stop_input(sprintf(paste("The covariates of `formula` must be known and finite for every",
                             "area, including those without a direct estimate; %s."),
                       format_labels_with(labels[unknown], "has missing values",
                                          "have missing values")), call)
  }
  direct <- as.double(direct)
  unknown <- is.nan(direct) | is.infinite(direct)
  if (any(unknown)) {
    stop_input(sprintf(paste("The direct estimates (the response of `formula`) must be finite",
                             "numbers, or NA where an area has none; %s. Set them to NA to",
                             "predict these areas synthetically."),
                       format_labels_with(labels[unknown], "is Inf or NaN", "are Inf or NaN")),
               call)
  }
  list(X = X, direct = direct, terms = terms)
}

# Sampling variances must be finite and not negative wherever an area has a direct estimate (0
# for one known exactly); under the arcsine they come from the effective sample sizes.
check_sampling_variances <- function(psi, known, labels, transformation, call) {
  bad <- known & !(is.finite(psi) & psi >= 0)
  if (!any(bad)) return(invisible())
  found <- if (transformation == "arcsin") {
    format_labels_with(labels[bad], "has one that is not", "have ones that are not")
  } else {
    format_labels_with(labels[bad], "has a negative or infinite one", "have negative or infinite ones")
  }
  what <- if (transformation == "arcsin") {
    paste("The effective sample sizes (`n_eff`, or p (1 - p) / `vardir` where it is NULL) must",
          "be positive")
  } else {
    "`vardir` must give finite sampling variances of at least 0 (0: known exactly)"
  }
  stop_input(sprintf("%s for every area with a direct estimate; %s. Set them to NA to predict %s synthetically.",
                     what, found, if (sum(bad) == 1L) "this area" else "these areas"), call)
}

# The in-sample design must identify beta and leave one degree of freedom for sigma2_v.
check_fh_design <- function(X, call) {
  m <- nrow(X)
  p <- ncol(X)
  if (m < p + 1L) {
    stop_input(sprintf(paste("`data` must have more areas with a direct estimate (%d) than",
                             "coefficients (%d): at least %d."), m, p, p + 1L), call)
  }
  check_full_rank(X, call)
}

# Input checks on the magnitudes of the data: the estimation, on the data rescaled by
# fh_scales(), forms sums such as sum z_j z_k / psi^2 over the areas in the sample (z the
# covariates and direct estimates) at sigma2_v = 0, each at most sum size^2 with size the
# largest |z| / psi of an area, which must be a finite number with room to spare
# (`magnitude_margin`).
check_fh_magnitudes <- function(model, labels, call) {
  s <- model$scales
  keep <- model$in_sample
  size <- abs(model$y[keep] / s$c)
  for (j in seq_len(ncol(model$X))) size <- pmax(size, abs(model$X[keep, j] / s$d[j]))
  size <- size / (model$psi[keep] / s$c^2)
  if (is.finite(magnitude_margin * sum(size^2))) return(invisible())
  # At least one area's size is beyond the margin on its own.
  extreme <- labels[keep][!is.finite(magnitude_margin * length(size) * size^2)]
  stop_input(sprintf(paste("The sampling variances must not be so small against the direct",
                           "estimates and the covariates that the model cannot be fitted in",
                           "double precision; %s. Check them for gross errors, and give 0 as",
                           "the sampling variance of a direct estimate that is exact."),
                     format_labels_with(extreme, "has one too small", "have ones too small")),
             call)
}

magnitude_margin <- 2^16

# A failure of the estimation on data that passed the checks, such as a Cholesky factor that
# rounding makes fail where the area-effect variance dwarfs the sampling variances.
stop_fh_fit <- function(error, call) {
  stop(errorCondition(
    sprintf(paste("The Fay-Herriot fit failed (%s). Check `vardir` for sampling variances",
                  "that are tiny against the spread of the direct estimates, and give 0 as the",
                  "sampling variance of a direct estimate that is exact."),
            conditionMessage(error)),
    class = c("tavren_error_fit", "tavren_error"), call = call, parent = error))
}

# Input checks on the estimates in the units of the data: a covariate so large or small in
# magnitude that its coefficient or the coefficient's variance over- or underflows cannot be
# reported.
check_fh_estimates <- function(est, X, call) {
  variance <- diag(as.matrix(est$vcov))
  bad <- !is.finite(est$beta) | !is.finite(variance) | !(variance > 0)
  if (!any(bad)) return(invisible())
  stop_input(sprintf(paste("The covariates of `formula` must be of a magnitude whose",
                           "coefficients and their variances are numbers in double precision;",
                           "%s. Rescale %s (to thousands, say, or to units)."),
                     format_labels_with(colnames(X)[bad], "is not", "are not"),
                     if (sum(bad) == 1L) "it" else "them"), call)
}

# The scales of the data of a fit. The model is equivariant under y -> y / c, psi -> psi / c^2,
# which takes sigma2_v to sigma2_v / c^2 and beta to beta / c, and dividing a covariate by d
# multiplies its coefficient by d. c^2 is a power of 4 near the median sampling variance of
# the areas in the sample, and d are powers of 2 that bring each covariate to the magnitude of
# the rescaled direct estimates, so that the weighted cross-products of the estimation
# (sum z_j z_k w^2, w = 1 / (sigma2_v + psi)) stay within range from sigma2_v = 0 to values
# far above the sampling variances. Rescaling by powers of 2 is exact: data of ordinary
# magnitude give the estimates they would give unscaled.
fh_scales <- function(model) {
  keep <- model$in_sample
  c <- 2^floor(log2(stats::median(model$psi[keep])) / 2)
  y_size <- power_of_two(model$y[keep]) / c
  list(c = c, d = vapply(seq_len(ncol(model$X)),
                         function(j) power_of_two(model$X[, j]) / y_size, 1))
}

# The columns of X divided by d.
divide_columns <- function(X, d) {
  for (j in seq_len(ncol(X))) X[, j] <- X[, j] / d[j]
  X
}

# The estimates of the model, spatial when `model` has a proximity matrix W, from the data on
# its scales (fh_scales() of the data fitted, kept for the bootstrap's replicates, whose data
# are of the same magnitude), returned in the units of the data. The ML or REML log-likelihood
# of data y / c is that of y plus nu log(c^2) / 2 (nu = m, or m - p for REML), and the REML one
# of covariates X / d that of X plus sum log d (Harville, 1977).
estimate_model <- function(model, method) {
  s <- model$scales
  keep <- model$in_sample
  est <- if (!is.null(model$W)) {
    estimate_spatial(spatial_data(divide_columns(model$X, s$d), model$y / s$c,
                                  model$psi / s$c^2, keep, model$W))
  } else {
    estimate_fh(divide_columns(model$X[keep, , drop = FALSE], s$d), model$y[keep] / s$c,
                model$psi[keep] / s$c^2, method)
  }
  reml <- method == "REML"
  nu <- sum(keep) - if (reml) ncol(model$X) else 0L
  est$sigma2_v <- est$sigma2_v * s$c^2
  est$beta <- est$beta * (s$c / s$d)
  est$vcov <- est$vcov * tcrossprod(s$c / s$d)
  if (!is.null(est$v)) est$v <- est$v * s$c
  est$loglik <- est$loglik - nu * log(s$c) - if (reml) sum(log(s$d)) else 0
  est
}

# Estimation of sigma2_v, then beta by GLS, for the in-sample areas. Every step reads the data
# through weighted cross-products of Z = [X y0], so that no m-vector of residuals is formed;
# y0 = y - X beta0 are the residuals of the GLS fit at sigma2_v = 0, which keeps the sums of
# squares that the cross-products give by difference free of cancellation.
estimate_fh <- function(X, y, psi, method) {
  at_zero <- gls_at(0, cbind(X, y), psi)
  beta0 <- at_zero$beta
  y0 <- y - drop(X %*% beta0)
  Z <- cbind(X, y0)
  # The fit at 0 in terms of Z, its sums of squares from the residuals themselves.
  at_zero$beta[] <- 0
  at_zero$wr2 <- sum(at_zero$w * y0^2)
  at_zero$w2r2 <- sum(at_zero$w^2 * y0^2)
  equation <- switch(method,
    REML = reml_score,
    ML = ml_score,
    FH = function(gls) fh_moment_equation(gls, ncol(X)))
  root <- solve_variance_equation(function(A) if (A == 0) at_zero else gls_at(A, Z, psi),
                                  equation, start = max(stats::var(y) - mean(psi), mean(psi)))
  gls <- root$gls
  list(sigma2_v = root$A, beta = gls$beta + beta0, vcov = chol2inv(gls$R),
       converged = root$converged,
       iterations = root$iterations, loglik = fh_loglik(gls, method == "REML"))
}

# The GLS fit at sigma2_v = A from Z = [X y]: weights w = 1 / (A + psi), the Cholesky factor R
# of X'WX (R'R = X'WX), beta = (X'WX)^-1 X'Wy, the weighted residual sums of squares
# wr2 = r'Wr and w2r2 = r'W^2 r (r = y - X beta), and X'W^2X.
gls_at <- function(A, Z, psi) {
  w <- 1 / (A + psi)
  p <- ncol(Z) - 1L
  x <- seq_len(p)
  S1 <- crossprod(Z * sqrt(w))
  S2 <- crossprod(Z * w)
  R <- chol(S1[x, x, drop = FALSE])
  beta <- drop(backsolve(R, forwardsolve(t(R), S1[x, p + 1L])))
  list(A = A, w = w, R = R, beta = beta, XtW2X = S2[x, x, drop = FALSE],
       wr2 = S1[p + 1L, p + 1L] - sum(beta * S1[x, p + 1L]),
       w2r2 = S2[p + 1L, p + 1L] - 2 * sum(beta * S2[x, p + 1L]) +
         sum(beta * (S2[x, x, drop = FALSE] %*% beta)))
}

# Score and Fisher information of the ML log-likelihood in A = sigma2_v, beta profiled
# (Rao and Molina, 2015, Section 6.1.2): S = (sum w^2 r^2 - sum w) / 2, I = sum w^2 / 2.
ml_score <- function(gls) {
  list(score = 0.5 * (gls$w2r2 - sum(gls$w)), information = 0.5 * sum(gls$w^2))
}

# Score of the REML log-likelihood (Rao and Molina, 2015, Section 6.1.2): S = (y'P^2 y - tr P) / 2,
# P = W - WX(X'WX)^-1X'W, with Py = W r and tr P = sum w - tr((X'WX)^-1 X'W^2X). The scoring step
# uses sum w^2 / 2, which differs from the REML information tr(P^2) / 2 by terms of
# relative order p / m and spares a pass over the data; the root is that of the exact score.
reml_score <- function(gls) {
  w <- gls$w
  list(score = 0.5 * (gls$w2r2 - sum(w) + sum(chol2inv(gls$R) * gls$XtW2X)),
       information = 0.5 * sum(w^2))
}

# The Fay-Herriot moment equation sum w r^2 - (m - p) = 0 (Fay and Herriot, 1979, Section 3),
# f(A) = sum w r^2 decreasing in A with derivative -sum w^2 r^2 (beta at its weighted
# least-squares optimum has no first-order effect). The step is Newton's on the equivalent
# 1 / f(A) = 1 / (m - p), A + (f - k) f / (k sum w^2 r^2) with k = m - p: 1 / f is concave
# (by Cauchy-Schwarz, f'^2 <= f f'' / 2), so these steps approach the root from below without
# passing it, and where A dwarfs the sampling variances 1 / f is nearly linear in A, where
# Newton's step on f itself only doubles A.
fh_moment_equation <- function(gls, p) {
  k <- length(gls$w) - p
  list(score = gls$wr2 - k, information = k * gls$w2r2 / gls$wr2)
}

# Solves equation(gls_at(A))$score = 0 over A >= 0 for a score that is positive left of the
# root and negative right of it; returns A, the GLS fit there and whether it converged. A = 0
# exactly when the score is not positive there. Otherwise scoring steps A + S / I from 0, kept
# inside the bracket [lower, upper] of the root that the scores seen so far give, with bisection
# where a step would leave a finite bracket and doubling (from `start`) while no negative score
# has been seen.
solve_variance_equation <- function(gls_at, equation, start) {
  gls <- gls_at(0)
  current <- equation(gls)
  if (current$score <= 0) return(list(A = 0, gls = gls, converged = TRUE, iterations = 0L))
  A <- lower <- 0
  upper <- Inf
  for (iteration in seq_len(max_scoring_steps)) {
    step <- A + current$score / current$information
    if (!is.finite(step) || step <= lower || step >= upper) {
      step <- if (is.finite(upper)) (lower + upper) / 2 else max(2 * A, start)
    }
    # A step within the tolerance leaves A and the fit at A as they are.
    if (abs(step - A) <= variance_tolerance * step) {
      return(list(A = A, gls = gls, converged = TRUE, iterations = iteration - 1L))
    }
    converged <- is.finite(upper) && upper - lower <= variance_tolerance * upper
    A <- step
    gls <- gls_at(A)
    current <- equation(gls)
    if (current$score > 0) lower <- A else upper <- A
    if (converged || current$score == 0) {
      return(list(A = A, gls = gls, converged = TRUE, iterations = iteration))
    }
  }
  list(A = A, gls = gls, converged = FALSE, iterations = max_scoring_steps)
}

# Relative tolerance on sigma2_v and the most scoring, bisection and doubling steps.
variance_tolerance <- 1e-10
max_scoring_steps <- 500L

# The ML or REML log-likelihood at the fit, constants included (Harville, 1977):
# -(nu log 2 pi + sum log(A + psi) + r'W r [+ log det X'WX for REML]) / 2, nu = m or m - p.
fh_loglik <- function(gls, reml) {
  nu <- length(gls$w) - if (reml) length(gls$beta) else 0L
  value <- -0.5 * (nu * log(2 * pi) - sum(log(gls$w)) + gls$wr2)
  if (reml) value <- value - sum(log(diag(gls$R)))
  value
}

# The model-scale data with the EBLUPs of all areas from the estimates: gamma (Rao and Molina,
# 2015, Section 6.1.1), the synthetic estimate x'beta, and gamma y + (1 - gamma) x'beta in the
# sample. A spatial model adds its predicted effects est$v to x'beta and has no gamma. An area
# known exactly (psi = 0) has gamma = 1: its EBLUP is its direct estimate.
predict_fh <- function(est, model) {
  synthetic <- drop(model$X %*% est$beta)
  if (is.null(model$W)) {
    out <- !model$in_sample
    gamma <- est$sigma2_v / (est$sigma2_v + model$psi)
    gamma[out] <- 0
    eblup <- synthetic + gamma * (model$y - synthetic)
    eblup[out] <- synthetic[out]
    gamma[model$exact] <- 1
  } else {
    gamma <- rep(NA_real_, length(synthetic))
    eblup <- synthetic + est$v
  }
  eblup[model$exact] <- model$y[model$exact]
  c(model[intersect(c("X", "y", "psi", "in_sample", "exact", "scales", "W"), names(model))],
    list(gamma = gamma, synthetic = synthetic, eblup = eblup, rho = est$rho))
}

new_tavren_fh <- function(est, model, labels, vardir, method, transformation,
                          back_transformation, call) {
  names_beta <- colnames(model$X)
  direct <- model$direct
  direct_se <- sqrt(vardir)
  direct_se[!is.finite(direct_se) | is.na(direct)] <- NA_real_
  terms <- model$terms
  model <- predict_fh(est, model)
  areas <- data.frame(area = labels, direct = direct, direct_se = direct_se,
                      direct_cv = 100 * direct_se / abs(direct),
                      in_sample = model$in_sample | model$exact, gamma = model$gamma)
  areas$direct_cv[!is.finite(areas$direct_cv)] <- NA_real_
  fit <- structure(list(
    coefficients = stats::setNames(est$beta, names_beta),
    vcov = matrix(est$vcov, length(names_beta), dimnames = list(names_beta, names_beta)),
    sigma2_v = est$sigma2_v, rho = est$rho, converged = est$converged,
    iterations = est$iterations,
    method = method, transformation = transformation,
    back_transformation = back_transformation, loglik = est$loglik, call = call,
    terms = terms, model = model, areas = areas),
    class = "tavren_fh")
  fit$areas$eblup <- back_transform_fh(fit)
  fit
}

warn_fh_degenerate <- function(fit, call) {
  if (!fit$converged) {
    warning(warningCondition(
      paste("The search for the area-effect variance sigma2_v did not converge; its estimate,",
            "the EBLUPs and their MSEs are unreliable. Check the direct estimates and their",
            "sampling variances for gross errors."),
      class = c("tavren_warning_convergence", "tavren_warning"), call = call))
  } else if (fit$sigma2_v == 0) {
    warning(warningCondition(
      "The area-effect variance is estimated as 0: the EBLUPs are synthetic regression estimates.",
      class = c("tavren_warning_boundary", "tavren_warning"), call = call))
  }
}

# The classed warning for the areas `labels` whose sampling variance 0 is taken as that of an
# exact direct estimate.
warn_exact_areas <- function(labels, call) {
  warning(warningCondition(
    sprintf(paste("`vardir` is 0 for %s: each is taken as known exactly, as an area enumerated",
                  "in full, and keeps its direct estimate as its EBLUP, with MSE 0. Where a 0 is",
                  "the variance estimate of a sample whose values are all equal, give NA instead",
                  "(the area is then predicted synthetically) or a smoothed variance. For areas",
                  "enumerated in full, silence this warning with",
                  "`suppressWarnings(..., classes = \"tavren_warning_exact\")`."),
            format_labels(labels)),
    class = c("tavren_warning_exact", "tavren_warning"), call = call))
}

#' Methods for fitted Fay-Herriot models
#'
#' `print()` summarises the fit in words; `summary()` adds the coefficient table (z tests, as
#' the sampling variances are known), the spread of the shrinkage factors \eqn{\gamma_i}, the
#' standardised residuals \eqn{(\hat\theta_i - x_i'\hat\beta) / (\hat\sigma^2_v +
#' \psi_i)^{1/2}} with their skewness, kurtosis and Shapiro-Wilk test, and the first rows of the
#' quality table. These residuals are also the predicted area effects \eqn{\hat v_i =
#' \gamma_i(\hat\theta_i - x_i'\hat\beta)} over their standard deviation
#' \eqn{(\gamma_i\hat\sigma^2_v)^{1/2}}. For the spatial model the residuals are standardised
#' by \eqn{(G_{ii} + \psi_i)^{1/2}}, \eqn{G = \hat\sigma^2_v[(I - \hat\rho W)'(I - \hat\rho
#' W)]^{-1}} the covariance of the area effects, computed by sparse triangular solves (some 2
#' s for 10,000 areas on a grid). `as.data.frame()` gives the quality table: `area`,
#' `direct`, `direct_se`, `direct_cv`, `eblup` and, after [fh_mse()], `mse`, `rmse`, `cv` and
#' `cv_gain` (`direct_cv / cv`); all on the scale of the direct estimates, CVs in percent.
#' `logLik()` is the REML or ML log-likelihood at the estimates, the ML one for the moment
#' method; its `df` counts the coefficients, \eqn{\sigma^2_v} and, for the spatial model,
#' \eqn{\rho}. `residuals()` and `fitted()` are on the model scale, for the areas in the sample: the standardised residuals above and
#' the EBLUPs. `plot()` draws (1) the EBLUP against the direct estimate, (2) the CVs of both by
#' area, areas ordered by the CV of the direct estimate, (3) a normal QQ plot of the
#' standardised residuals and (4) the residuals against the synthetic estimates.
#'
#' @param x,object A `tavren_fh` from [fh_fit()] or [fh_mse()].
#' @param digits Significant digits to print.
#' @param which,caption,n_labels,ask As in [plot.tavren_fit()].
#' @param parm,level As in [confint()]; normal intervals.
#' @param row.names,optional Ignored; part of the [as.data.frame()] generic.
#' @param ... Nothing, except graphical parameters for `plot()`.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object of class
#'   `summary.tavren_fh`; `as.data.frame()` the quality table; the others as their generics.
#' @name fh_fit-methods
#' @examples
#' set.seed(1)
#' areas <- data.frame(x = runif(40, 0, 10), vardir = runif(40, 0.5, 2))
#' areas$y <- 5 + 0.8 * areas$x + rnorm(40) + rnorm(40, sd = sqrt(areas$vardir))
#' fit <- fh_mse(fh_fit(y ~ x, data = areas, vardir = "vardir"))
#' summary(fit)
#' old <- graphics::par(mfrow = c(2, 2))
#' plot(fit)
#' graphics::par(old)
NULL

#' @rdname fh_fit-methods
#' @export
print.tavren_fh <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(...)
  print_fh_header(x)
  cat("\nCoefficients:\n")
  print(x$coefficients, digits = digits)
  cat(format_fh_variance(x, digits), format_fh_convergence(x), "\n", sep = "")
  if (!is.null(x$mse_method)) cat(format_fh_mse_method(x), "\n", sep = "")
  if (!is.null(x$benchmark)) cat(format_benchmark(x$benchmark), "\n", sep = "")
  invisible(x)
}

print_fh_header <- function(x) {
  cat(sprintf("Fay-Herriot model fitted by %s\n",
              c(REML = "REML", ML = "ML", FH = "the Fay-Herriot moment method")[[x$method]]))
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n"), "\n\n", sep = "")
  in_sample <- sum(x$areas$in_sample)
  exact <- sum(x$model$exact)
  cat(sprintf("%d areas with a direct estimate%s; %d predicted %s.\n", in_sample,
              if (exact > 0) sprintf(" (%d known exactly, kept as they are)", exact) else "",
              length(x$model$in_sample) - in_sample,
              if (is.null(x$rho)) "synthetically" else "from their neighbours and covariates"))
  if (!is.null(x$rho)) cat("Area effects follow a simultaneous autoregressive process.\n")
  if (x$transformation != "none") {
    cat(sprintf("Fitted on the %s scale, back-transformed by the %s method.\n",
                x$transformation, if (x$back_transformation == "slud_maiti") "Slud-Maiti" else
                  x$back_transformation))
  }
}

format_fh_variance <- function(x, digits) {
  paste0(sprintf("\nArea-effect variance: sigma2_v = %s", format(signif(x$sigma2_v, digits))),
         if (!is.null(x$rho)) sprintf("; spatial autocorrelation rho = %s",
                                      format(signif(x$rho, digits))), "\n")
}

format_fh_convergence <- function(x) {
  if (!x$converged) return("The search for sigma2_v did not converge.")
  if (x$sigma2_v == 0) {
    return("Converged, with sigma2_v estimated as 0: the EBLUPs are synthetic.")
  }
  if (!is.null(x$rho)) {
    return(sprintf("The search for sigma2_v and rho converged after %d likelihood evaluations.",
                   x$iterations))
  }
  sprintf("The search for sigma2_v converged in %d steps.", x$iterations)
}

#' @rdname fh_fit-methods
#' @export
summary.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  gamma <- object$model$gamma[object$model$in_sample]
  structure(list(
    fit = object,
    coefficients = fh_coefficient_table(object),
    shrinkage = stats::quantile(gamma, c(0, 0.25, 0.5, 0.75, 1), na.rm = TRUE),
    diagnostics = rbind(`standardised residuals` = distribution_checks(residuals(object)))),
    class = "summary.tavren_fh")
}

fh_coefficient_table <- function(fit) {
  se <- sqrt(diag(fit$vcov))
  z <- fit$coefficients / se
  cbind(Estimate = fit$coefficients, `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

#' @export
print.summary.tavren_fh <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(...)
  fit <- x$fit
  print_fh_header(fit)
  cat(format_fh_convergence(fit), "\n", sep = "")
  if (!is.null(fit$mse_method)) cat(format_fh_mse_method(fit), "\n", sep = "")
  if (!is.null(fit$benchmark)) cat(format_benchmark(fit$benchmark), "\n", sep = "")
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat(format_fh_variance(fit, digits))
  if (!anyNA(x$shrinkage)) {
    cat("Shrinkage factors gamma = sigma2_v / (sigma2_v + psi):\n  ",
        paste(c("min", "lower quartile", "median", "upper quartile", "max"),
              format(round(x$shrinkage, 3L), nsmall = 3L), collapse = ", "), "\n", sep = "")
  }
  cat("\nStandardised residuals:\n")
  print(round(x$diagnostics, 3L))
  print_quality(fit, digits, rows = 10L)
  invisible(x)
}

#' @rdname fh_fit-methods
#' @export
coef.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  object$coefficients
}

#' @rdname fh_fit-methods
#' @method fixef tavren_fh
#' @export
fixef.tavren_fh <- coef.tavren_fh

#' @rdname fh_fit-methods
#' @method ranef tavren_fh
#' @export
ranef.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  m <- object$model
  data.frame(area = object$areas$area, v = m$eblup - m$synthetic)
}

#' @rdname fh_fit-methods
#' @export
vcov.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  object$vcov
}

#' @rdname fh_fit-methods
#' @export
confint.tavren_fh <- function(object, parm, level = 0.95, ...) {
  check_dots_empty(...)
  object$n <- Inf  # normal quantiles: the t distribution on infinite degrees of freedom
  confint.tavren_fit(object, parm, level)
}

#' @rdname fh_fit-methods
#' @export
nobs.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  sum(object$model$in_sample)
}

#' @rdname fh_fit-methods
#' @export
logLik.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  # sigma2_v and the coefficients, and rho for the spatial model.
  structure(object$loglik, df = length(object$coefficients) + 1L + !is.null(object$rho),
            nobs = nobs(object), class = "logLik")
}

#' @rdname fh_fit-methods
#' @export
residuals.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  fh_standardised_residuals(object)
}

# The standardised residuals of the areas in the sample, (y_i - x_i'beta_hat) / sqrt(V_ii), V_ii =
# sigma2_v + psi_i the model variance of the direct estimate; for the spatial model V_ii = G_ii +
# psi_i, G_ii the variance of the SAR area effect (fh-spatial.R). summary(), plot() and augment()
# read them here.
fh_standardised_residuals <- function(fit) {
  m <- fit$model
  keep <- m$in_sample
  effect_variance <- if (is.null(m$W)) fit$sigma2_v else spatial_effect_variances(fit)
  (m$y[keep] - m$synthetic[keep]) / sqrt(effect_variance + m$psi[keep])
}

#' @rdname fh_fit-methods
#' @export
fitted.tavren_fh <- function(object, ...) {
  check_dots_empty(...)
  object$model$eblup[object$model$in_sample]
}

#' @rdname fh_fit-methods
#' @export
formula.tavren_fh <- function(x, ...) {
  check_dots_empty(...)
  stats::formula(x$terms)
}

#' @rdname fh_fit-methods
#' @export
as.data.frame.tavren_fh <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(...)
  quality_table(x)
}

#' @rdname fh_fit-methods
#' @export
plot.tavren_fh <- function(x, which = 1:4, caption = fh_plot_captions, n_labels = 3L,
                           ask = grDevices::dev.interactive() &&
                             length(which) > prod(graphics::par("mfcol")), ...) {
  plot_fit_panels(x, list(plot_shrinkage, plot_fh_cvs, plot_fh_qq, plot_fh_residuals), which,
                  caption, n_labels, ask, list(...), sys.call())
}

fh_plot_captions <- c("EBLUP against direct estimate", "CVs by area",
                      "Normal QQ plot", "Residuals against synthetic")

# The CVs of the direct estimates and of the EBLUPs, areas ordered by the direct CV (areas
# without one last), on a logarithmic axis.
plot_fh_cvs <- function(x, main, dots, n_labels) {
  areas <- x$areas[order(x$areas$direct_cv, na.last = TRUE), ]
  draw_cvs(seq_len(nrow(areas)), areas$direct_cv, areas$cv, "EBLUP", "run fh_mse()", main, dots,
           "Areas by the CV of the direct estimate")
  graphics::axis(1)
}

plot_fh_qq <- function(x, main, dots, n_labels) {
  draw_qq(list(residuals(x)), "Standardised residuals", main, dots)
}

plot_fh_residuals <- function(x, main, dots, n_labels) {
  draw_residuals(x$model$synthetic[x$model$in_sample], residuals(x),
                 "Synthetic estimates (model scale)", "Standardised residuals", main, dots)
}

format_fh_mse_method <- function(x) {
  if (x$mse_method == "analytic" && x$transformation == "log") {
    return("Analytic MSE on the original scale (Slud-Maiti).")
  }
  if (x$mse_method == "analytic") {
    return(sprintf("Analytic MSE (%s).", c(REML = "Prasad-Rao", ML = "Datta-Lahiri",
                                           FH = "Datta-Rao-Smith")[[x$method]]))
  }
  sprintf("Bootstrap MSE from %d of %d replicates.", x$bootstrap$used, x$bootstrap$B)
}
