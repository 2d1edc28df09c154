# The fit of the nested-error model from a formula, a sample and area-level population tables.

#' Fit the nested-error model and predict the population mean of every area
#'
#' Fits the unit-level nested-error regression model of Battese, Harter and Fuller (1988),
#' \deqn{y_{ij} = x_{ij}'\beta + u_i + e_{ij},\quad u_i \sim N(0, \sigma^2_u),\quad
#' e_{ij} \sim N(0, \sigma^2_e),}
#' by restricted maximum likelihood (REML) or maximum likelihood (ML), and predicts the
#' population mean of the response in every area by its empirical best linear unbiased
#' predictor (EBLUP). Areas that appear only in the population tables get the synthetic
#' estimate \eqn{\bar X_i'\hat\beta}.
#'
#' @param formula A two-sided formula, `response ~ covariates`. Factors and transformations
#'   expand as in [stats::model.matrix()].
#' @param data A data frame of the sample units, one row per unit.
#' @param area The small area of each unit: the name of a column of `data`, or a vector with
#'   one value per row of `data` (factor, character, integer, ...).
#' @param pop_means A data frame with one row per area: the area labels in a column named as
#'   `area` (or `"area"` when `area` is a vector), and the population mean of every column of
#'   the model matrix except the intercept, named as [stats::model.matrix()] names it (the
#'   variable name for a numeric covariate, e.g. `typeB` for level `B` of a factor `type`).
#'   Its areas are the areas predicted, in its row order. Give either `pop_means` or
#'   `pop_data`.
#' @param pop_sizes Population sizes (numbers of units) of the areas: `NULL` (the default) for
#'   populations so large that no finite-population correction is needed, a named numeric
#'   vector (names are area labels), or a data frame with the area column and one numeric
#'   column. `Inf` or `NA` means no correction in that area. Sizes must be at least the area's
#'   sample size. With `pop_data`, it defaults to the census counts.
#' @param method `"REML"` (the default) or `"ML"`.
#' @param na.action A function (or its name) for units with missing values in the model
#'   variables or the area, as in [stats::lm()]; by default `getOption("na.action")`. Dropped
#'   units are reported by `print()`. Census units (`pop_data`) with missing covariates are an
#'   error unless `na.action` is given and drops them (`na.omit`): they then leave the
#'   population means, with a warning, and still count in the population sizes.
#' @param pop_data Unit-level census data instead of `pop_means`: a data frame (a data.table or
#'   tibble too) with one row per population unit, the area column named as for `pop_means` and
#'   the covariates of `formula`. The model's terms are applied to it with the sample's factor
#'   levels, contrasts and data-dependent transformations (`scale()`, `poly()`, splines), as
#'   [stats::predict.lm()] does, and the mean of every model-matrix column is taken per area,
#'   `getOption("tavren.chunk_size", 262144)` units at a time. Its areas, sorted (in level order
#'   for a factor), are the areas predicted; each sampled area must have census units, and a
#'   factor level with census units must have sample units.
#' @param weights Design weights of the sample units: the name of a column of `data` or one
#'   positive number per row. They make the direct estimates Hajek weighted means; the model
#'   fit does not use them.
#' @return An object of class `tavren_fit`: a list with `coefficients`, `vcov` (their
#'   estimated covariance matrix), `sigma2_u` and `sigma2_e` (the variance components),
#'   `converged`, `method`, `areas` (a data frame with one row per area: `area`, the sample
#'   size `n`, the `direct` estimate with `direct_se`, `direct_cv` (in percent) and
#'   `direct_note`, the reason where they are `NA`; the predicted area effect `u` and the
#'   `eblup`), `n` (units used), `n_dropped` (units dropped by `na.action`) and the `call`.
#'   Use [bhf_mse()] to add bootstrap MSEs and `as.data.frame()` for the quality table.
#'
#'   The direct estimate of an area's mean is its sample mean with the variance
#'   \eqn{s^2/n\,(1 - n/N)} of simple random sampling without replacement (no correction where
#'   \eqn{N} is unknown) or, with `weights`, the Hajek mean \eqn{\sum w y / \sum w} with its
#'   linearised variance \eqn{(1 - n/N)\,\frac{n}{n-1} \sum w_j^2 (y_j - \bar y_w)^2 / (\sum w_j)^2}
#'   (Sarndal, Swensson and Wretman, 1992, section 5.7), which equal weights reduce to the
#'   former. Its standard error is `NA` for an area with one sample unit.
#' @references G. E. Battese, R. M. Harter and W. A. Fuller (1988), An error-components model
#'   for prediction of county crop areas using survey and satellite data. *Journal of the
#'   American Statistical Association* 83(401), 28-36.
#'
#'   C.-E. Sarndal, B. Swensson and J. Wretman (1992), *Model Assisted Survey Sampling*.
#'   Springer, New York.
#' @seealso [bhf_mse()] for the MSE of the EBLUPs, [cornsoy] for the example data.
#' @examples
#' fit <- bhf_fit(corn_hectares ~ corn_pixels + soybean_pixels, data = cornsoy,
#'                area = "county",
#'                pop_means = data.frame(county = cornsoy_counties$county,
#'                                       corn_pixels = cornsoy_counties$mean_corn_pixels,
#'                                       soybean_pixels = cornsoy_counties$mean_soybean_pixels),
#'                pop_sizes = setNames(cornsoy_counties$population_segments,
#'                                     cornsoy_counties$county))
#' fit
#' head(as.data.frame(fit))
#'
#' # From unit-level census data: a simulated census of 8 areas with a factor covariate.
#' set.seed(1)
#' census <- data.frame(region = rep(1:8, each = 300), x = rexp(2400),
#'                      soil = factor(sample(c("clay", "loam", "sand"), 2400, TRUE)))
#' census$y <- 1 + 2 * log(census$x + 1) + (census$soil == "sand") + rnorm(8)[census$region] +
#'   rnorm(2400)
#' survey <- census[unlist(lapply(split(seq_len(2400), census$region), sample, 15)), ]
#' fit <- bhf_fit(y ~ log(x + 1) + soil, data = survey, area = "region",
#'                pop_data = census[c("region", "x", "soil")])
#' as.data.frame(fit)
#' @export
bhf_fit <- function(formula, data, area, pop_means = NULL, pop_sizes = NULL,
                    method = c("REML", "ML"), na.action = getOption("na.action"), pop_data = NULL,
                    weights = NULL) {
  call <- sys.call()
  method <- check_choice(method, c("REML", "ML"), "method")
  formula <- check_formula(formula)
  data <- check_data_frame(data, "data")
  area <- resolve_area(area, data, call)
  weights <- resolve_weights(weights, data, call)
  sample <- model_sample(formula, data, area$values, na.action, call, weights)
  if (check_population_source(pop_means, pop_data, call)) {
    census <- census_tables(pop_data, area$key, sample, pop_sizes,
                            if (!missing(na.action)) na.action, call)
    pop_means <- census$pop_means
    pop_sizes <- census$pop_sizes
  }
  pop <- match_populations(pop_means, pop_sizes, area$key, sample, call)

  res <- tryCatch(
    bhf_fit_cpp(sample$X, sample$y, pop$codes - 1L, pop$m, method == "REML", pop$Xmean, pop$Npop),
    error = function(e) stop_fit(e, call))
  if (res$sigma2_u == 0) {
    warning(warningCondition(
      "The area-effect variance is estimated as 0: the EBLUPs are synthetic regression estimates.",
      class = c("tavren_warning_boundary", "tavren_warning"), call = call))
  }
  new_tavren_fit(res, sample, pop, method, call)
}

# The area of each unit and the name of the area column of the population tables.
resolve_area <- function(area, data, call) {
  if (is.character(area) && length(area) == 1L && (area %in% names(data) || nrow(data) != 1L)) {
    if (!area %in% names(data)) {
      stop_input(sprintf('`area` must name a column of `data`; there is no column "%s".', area), call)
    }
    return(list(values = data[[area]], key = area))
  }
  if (!is.atomic(area) || length(area) != nrow(data)) {
    stop_input(sprintf("`area` must be a column name or have one value per row of `data` (%d), not %s.",
                       nrow(data), format_value(area)), call)
  }
  list(values = area, key = "area")
}

# Response, model matrix and areas of the units that `na.action` keeps.
model_sample <- function(formula, data, area_values, na.action, call, weights = NULL) {
  absent <- setdiff(all.vars(formula), names(data))
  if (length(absent)) {
    stop_input(sprintf("`data` must have the columns used in `formula`; %s.",
                       format_labels_with(absent, "is missing", "are missing")), call)
  }
  # do.call() hands model.frame() the area values themselves rather than an expression that
  # it would look up in `data` or the formula's environment.
  mf <- tryCatch(
    do.call(stats::model.frame, list(formula, data = data, area = area_values, weights = weights,
                                     na.action = stats::na.pass)),
    error = function(e) {
      stop_input(paste("`formula` could not be evaluated on `data`:", conditionMessage(e)), call)
    })
  terms <- attr(mf, "terms")
  mf <- tryCatch(match.fun(na.action)(mf), error = function(e) {
    stop_input(paste("`data` has missing values in the model variables or the area, and",
                     "`na.action` does not drop them:", conditionMessage(e)), call)
  })
  for (v in names(mf)) if (is.factor(mf[[v]])) mf[[v]] <- droplevels(mf[[v]])
  attr(mf, "terms") <- terms
  y <- stats::model.response(mf)
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop_input(sprintf("The response of `formula` must be a numeric column, not %s.",
                       describe_type(y)), call)
  }
  covariates <- attr(terms, "term.labels")
  bad <- Filter(function(v) !is.numeric(mf[[v]]) && !is.logical(mf[[v]]) && !is.factor(mf[[v]]) &&
                  !is.character(mf[[v]]), intersect(covariates, names(mf)))
  if (length(bad)) {
    stop_input(sprintf("The covariates of `formula` must be numeric, logical or factors; %s.",
                       format_labels_with(bad, "is not", "are not")), call)
  }
  X <- stats::model.matrix(terms, mf)
  area_values <- mf[["(area)"]]
  if (anyNA(area_values) || !all(is.finite(y)) || !all(is.finite(X))) {
    stop_input("The model variables and the area must be finite and not missing for every unit kept by `na.action`.", call)
  }
  if (nrow(X) <= ncol(X)) {
    stop_input(sprintf("`data` must have more sample units (%d) than coefficients (%d).",
                       nrow(X), ncol(X)), call)
  }
  list(X = X, y = as.double(y), area = area_values, terms = terms,
       n_dropped = length(attr(mf, "na.action")), weights = stats::model.weights(mf),
       xlevels = stats::.getXlevels(terms, mf))
}

# The areas of the population tables, their covariate means and sizes, and the area code
# (1-based row of `pop_means`) of every sample unit.
match_populations <- function(pop_means, pop_sizes, key, sample, call) {
  check_data_frame(pop_means, "pop_means", call)
  if (!key %in% names(pop_means)) {
    stop_input(sprintf('`pop_means` must have the area column "%s".', key), call)
  }
  labels <- pop_means[[key]]
  if (anyNA(labels)) stop_input("`pop_means` must not have missing area labels.", call)
  check_unique_labels(as.character(labels), "pop_means", call)

  codes <- match(as.character(sample$area), as.character(labels))
  if (anyNA(codes)) {
    absent <- unique(as.character(sample$area[is.na(codes)]))
    stop_input(sprintf("`pop_means` must have a row for every area of the sample; %s.",
                       format_labels_with(absent, "is missing", "are missing")), call)
  }
  m <- length(labels)
  list(labels = labels, m = m, codes = codes, counts = tabulate(codes, m),
       Xmean = population_means(pop_means, colnames(sample$X), call),
       Npop = population_sizes(pop_sizes, key, labels, tabulate(codes, m), call))
}

# The population counterpart of the model matrix: one row per area, 1 for the intercept.
population_means <- function(pop_means, columns, call) {
  needed <- setdiff(columns, "(Intercept)")
  absent <- setdiff(needed, names(pop_means))
  if (length(absent)) {
    stop_input(sprintf("`pop_means` must have a column for every covariate of the model matrix; %s.",
                       format_labels_with(absent, "is missing", "are missing")), call)
  }
  Xmean <- matrix(1, nrow(pop_means), length(columns), dimnames = list(NULL, columns))
  for (column in needed) {
    values <- pop_means[[column]]
    if (!(is.numeric(values) || is.logical(values)) || !all(is.finite(values))) {
      stop_input(sprintf('`pop_means` column "%s" must hold finite numbers.', column), call)
    }
    Xmean[, column] <- values
  }
  Xmean
}

# Population size of every area of `labels`: Inf where no correction is wanted.
population_sizes <- function(pop_sizes, key, labels, counts, call) {
  if (is.null(pop_sizes)) return(rep(Inf, length(labels)))
  if (is.data.frame(pop_sizes)) {
    size_column <- setdiff(names(pop_sizes), key)
    if (!key %in% names(pop_sizes) || length(size_column) != 1L) {
      stop_input(sprintf('`pop_sizes` must be a named vector or a data frame with the area column "%s" and one column of sizes.', key), call)
    }
    sizes <- pop_sizes[[size_column]]
    size_labels <- pop_sizes[[key]]
  } else {
    sizes <- pop_sizes
    size_labels <- names(pop_sizes)
    if (is.null(size_labels)) {
      stop_input("`pop_sizes` must be named by area label, or be a data frame.", call)
    }
  }
  if (!is.numeric(sizes)) {
    stop_input(sprintf("`pop_sizes` must hold numbers, not %s.", describe_type(sizes)), call)
  }
  check_unique_labels(as.character(size_labels), "pop_sizes", call)
  N <- as.double(sizes)[match(as.character(labels), as.character(size_labels))]
  unlisted <- is.na(match(as.character(labels), as.character(size_labels))) & counts > 0
  if (any(unlisted)) {
    stop_input(sprintf("`pop_sizes` must have a size for every area of the sample; %s.",
                       format_labels_with(as.character(labels[unlisted]), "is missing",
                                          "are missing")), call)
  }
  too_small <- is.finite(N) & N < pmax(counts, 1)
  if (any(too_small)) {
    stop_input(sprintf("`pop_sizes` must be at least the sample size of each area (and positive); %s.",
                       format_labels_with(as.character(labels[too_small]), "is smaller",
                                          "are smaller")), call)
  }
  N
}

stop_fit <- function(error, call) {
  stop(errorCondition(
    paste(conditionMessage(error),
          "Check that the covariates are not collinear and that the response varies within areas."),
    class = c("tavren_error_fit", "tavren_error"), call = call, parent = error))
}

new_tavren_fit <- function(res, sample, pop, method, call) {
  names_beta <- colnames(sample$X)
  direct <- direct_estimates(sample$y, pop$codes, pop$m, pop$Npop, sample$weights)
  areas <- data.frame(area = pop$labels, n = pop$counts, direct, u = drop(res$u),
                      eblup = drop(res$eblup))
  structure(list(
    coefficients = stats::setNames(drop(res$beta), names_beta),
    vcov = matrix(res$vcov, length(names_beta), dimnames = list(names_beta, names_beta)),
    sigma2_u = res$sigma2_u,
    sigma2_e = res$sigma2_e,
    converged = res$convergence,
    method = method,
    areas = areas,
    n = nrow(sample$X),
    n_dropped = sample$n_dropped,
    terms = sample$terms,
    call = call,
    design = list(X = sample$X, y = sample$y, area = pop$codes - 1L, m = pop$m, Xmean = pop$Xmean,
                  Npop = pop$Npop)),
    class = "tavren_fit")
}
