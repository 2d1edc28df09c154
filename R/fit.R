# The fit of the nested-error model from a formula, a sample and area-level population tables.

#' Fit the nested-error model and predict the population mean of every area
#'
#' Fits the unit-level nested-error regression model of Battese, Harter and Fuller (1988),
#' \deqn{y_{ij} = x_{ij}'\beta + u_i + e_{ij},\quad u_i \sim N(0, \sigma^2_u),\quad
#' e_{ij} \sim N(0, \sigma^2_e),}
#' by restricted maximum likelihood (REML) or maximum likelihood (ML), and predicts the
#' population mean of the response in every area of `pop_means` by its empirical best linear
#' unbiased predictor (EBLUP). Areas that appear only in the population tables get the synthetic
#' estimate \eqn{\bar X_i'\hat\beta}; sampled areas that `pop_means` leaves out still inform the
#' fit but are not predicted.
#'
#' With `region`, areas are nested in regions and the model is the two-fold nested-error model
#' of Marhuenda, Molina, Morales and Rao (2017),
#' \deqn{y_{rij} = x_{rij}'\beta + v_r + u_{ri} + e_{rij},\quad v_r \sim N(0, \sigma^2_v),}
#' with the area effects \eqn{u_{ri}} and unit errors as above. Both variance components are
#' estimated by REML or ML, exactly, from the same area summaries as the one-fold fit (the
#' covariance of a region is inverted by the Woodbury identity, so no pass over the units is
#' repeated); either may be estimated as 0, which gives a warning. Its EBLUPs are
#' \eqn{\bar X_i'\hat\beta + \hat v_r + \hat u_{ri}} (with the finite-population correction
#' of sampled areas as above); areas without sample units in a sampled region get
#' \eqn{\bar X_i'\hat\beta + \hat v_r}, and areas of regions without sample the synthetic
#' \eqn{\bar X_i'\hat\beta}. A sample from a single region is an input error: the region
#' variance cannot be estimated from one region (fit without `region`). [bhf_mse()] gives the
#' bootstrap MSE of these EBLUPs (unit-level draws); the analytic MSE and `predict()` with
#' `newdata` are not available for them.
#'
#' @param formula A two-sided formula, `response ~ covariates`, as in [stats::lm()]: `.` stands
#'   for every column of `data` but the response and the area column, and constants may come
#'   from the formula's environment (`I(x / k)`). Factors, ordered ones included, and logical
#'   covariates are coded by treatment contrasts, one 0/1 column per level but the first.
#'   Offsets and random-effect terms such as `(1 | area)` are input errors: the area effect
#'   comes from `area`. Terms whose values depend on the sample as a whole (`scale()`,
#'   `poly()`, splines) work with `pop_data`, which is evaluated with the sample's parameters,
#'   and are input errors with `pop_means`, whose columns could not be on their scale.
#' @param data A data frame of the sample units, one row per unit.
#' @param area The small area of each unit: the name of a column of `data`, or a vector with
#'   one value per row of `data` (factor, character, integer, double). Labels are matched by
#'   value: `1e5` and `100000L` are the same area, and so are a factor level and the same text.
#' @param pop_means A data frame with one row per area to predict: the area labels in a column
#'   named as `area` (or `"area"` when `area` is a vector), and the population mean of every
#'   column of the model matrix except the intercept, named as [stats::model.matrix()] names it
#'   (the variable name for a numeric covariate, `typeB` for the population share of level `B`
#'   of a factor `type`). Its areas are the areas predicted, in its row order, matched to the
#'   sample's by value (as for `area`). It must have at least one sampled area (otherwise its
#'   labels are written unlike the sample's, an input error); it may omit sampled areas, whose
#'   units then inform the fit without being predicted, with a warning that names them. A level
#'   of a factor that has no sample unit cannot be estimated: a non-zero population share of it
#'   is an input error (merge it with another level). Give either `pop_means` or `pop_data`.
#' @param pop_sizes Population sizes (numbers of units) of the areas: `NULL` (the default) for
#'   populations so large that no finite-population correction is needed, a named numeric
#'   vector (names are area labels), or a data frame with the area column and one numeric
#'   column. `Inf` or `NA` means no correction in that area. Sizes must be at least the area's
#'   sample size. With `pop_data`, it defaults to the census counts.
#' @param method The estimator of the variance components: `"REML"` (the default), `"ML"`, or
#'   `"H3"` for Henderson's method III (fitting constants), the moment estimators that equate two
#'   quadratic forms of residuals to their expectations under the model (Rao and Molina 2015,
#'   Section 7.1.2): \eqn{\hat\sigma^2_e = \sum e_{ij}^2 / (n - d - r)} from the residuals
#'   \eqn{e_{ij}} of the regression of \eqn{y_{ij} - \bar y_i} on \eqn{x_{ij} - \bar x_i}
#'   (d sampled areas, r the rank of the centred covariates), and
#'   \eqn{\hat\sigma^2_u = \max(0, [\sum \hat u_{ij}^2 - (n - p)\hat\sigma^2_e] / n_*)} from
#'   the least-squares residuals \eqn{\hat u_{ij}}, with
#'   \eqn{n_* = n - \mathrm{tr}[(X'X)^{-1} \sum_i n_i^2 \bar x_i \bar x_i']}. With `weights`
#'   and `pseudo = TRUE` (in [bhf_ebp()]: with `weights`), every sum over units is weighted by
#'   the design weights \eqn{w_{ij}}, the means and the least-squares fit too, and the
#'   expectations become \eqn{\sigma^2_e [\sum_i (w_{i\cdot} - \sum_j w_{ij}^2 / w_{i\cdot})
#'   - \mathrm{tr}((\tilde X'W\tilde X)^{+} \tilde X'W^2\tilde X)]} and
#'   \eqn{\sigma^2_e [w_{\cdot\cdot} - \mathrm{tr}((X'WX)^{-1} X'W^2X)] + \sigma^2_u
#'   [w_{\cdot\cdot} - \mathrm{tr}((X'WX)^{-1} \sum_i w_{i\cdot}^2 \bar x_{iw} \bar x_{iw}')]}
#'   (\eqn{\tilde X} the covariates centred on their weighted area means): the estimator of
#'   Huang and Hidiroglou (2003) of the agencies' CensusEB practice. Equal weights give the plain
#'   method III. The coefficients, effects and EBLUPs (or pseudo-EBLUPs) are then those at these
#'   components; \eqn{\sigma^2_u} truncated at 0 gives the boundary warning, and `converged` is
#'   `TRUE` (a closed form). Method III is not defined here with `region`, `k` or
#'   `heteroscedasticity`, nor in [bhf_ebp()] with an estimated Box-Cox `lambda` (input
#'   errors); its MSE is [bhf_mse()]'s bootstrap, which refits every
#'   replicate by method III, and `logLik()` gives the likelihood at its estimates (that of ML).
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
#'   for a factor), are the areas predicted; each sampled area must have census units, and the
#'   levels with units of a factor column must be the same in the census and the sample (a
#'   level of either without units in the other is an input error).
#' @param weights Design weights of the sample units: the name of a column of `data` or one
#'   positive finite number per row. They make the direct estimates Hajek weighted means; with
#'   `pseudo = TRUE` they also enter the model's predictions.
#' @param pseudo `FALSE` (the default) or `TRUE` for the pseudo-EBLUP of You and Rao (2002),
#'   which needs `weights`: with the weights \eqn{w_{ij}} normalised within areas,
#'   \eqn{\tilde w_{ij} = w_{ij} / \sum_j w_{ij}}, the weighted means \eqn{\bar y_{iw}} and
#'   \eqn{\bar x_{iw}}, \eqn{\delta_i = \sum_j \tilde w_{ij}^2} and
#'   \eqn{\gamma_{iw} = \sigma^2_u / (\sigma^2_u + \sigma^2_e \delta_i)}, the prediction of
#'   area \eqn{i} is \eqn{\gamma_{iw} \bar y_{iw} + (\bar X_i - \gamma_{iw} \bar x_{iw})'\beta_w},
#'   with \eqn{\beta_w} the solution of the survey-weighted estimating equations of You and Rao
#'   (2002), \eqn{\beta_w = [\sum_{ij} w_{ij} x_{ij} (x_{ij} - \gamma_{iw} \bar x_{iw})']^{-1}
#'   \sum_{ij} w_{ij} (x_{ij} - \gamma_{iw} \bar x_{iw}) y_{ij}}. It is design-consistent as
#'   an area's sample grows, whatever the model. The variance components are those of the
#'   unweighted REML or ML fit, or with `method = "H3"` those of the survey-weighted method III
#'   (see `method`); `vcov` is the model covariance of \eqn{\beta_w} (a sandwich),
#'   `u` the area effects \eqn{\gamma_{iw}(\bar y_{iw} - \bar x_{iw}'\beta_w)}, and `eblup`
#'   holds the pseudo-EBLUPs. They predict the area means of the model, without a
#'   finite-population correction, so `pop_sizes` does not enter them. With equal weights they are
#'   the EBLUPs of a fit without `pop_sizes`. [bhf_mse()] gives their MSE. With error scales
#'   (`k` or `heteroscedasticity`), as in You and Rao (2002), \eqn{\delta_i = \sum_j \tilde
#'   w_{ij}^2 k_{ij}^2} (the weighted mean error has variance \eqn{\sigma^2_e \delta_i}), the
#'   sandwich weighs each unit's \eqn{\sigma^2_e} by \eqn{w_{ij}^2 k_{ij}^2}, and the variance
#'   components are those of the unweighted heteroscedastic fit. With `region`, the two-fold
#'   pseudo-EBLUP: the region and area effects are the two-fold model's BLUPs given the weighted
#'   means, \eqn{\hat v_r = \gamma_v \sum_{i \in r} \omega_i r_i / (1 + \gamma_v \sum_{i \in r}
#'   \omega_i)} and \eqn{\hat u_{ri} = \gamma_{iw}(r_i - \hat v_r)} with \eqn{r_i = \bar y_{iw} -
#'   \bar x_{iw}'\beta_w}, \eqn{\omega_i = 1 / (\gamma_u + \delta_i)} and \eqn{\gamma_u,
#'   \gamma_v} the variance ratios of the unweighted two-fold fit; \eqn{\beta_w} solves the
#'   estimating equations above with \eqn{\hat v_r + \hat u_{ri}} as the area's effect (REML or
#'   ML; with or without `k`). Areas without units in a sampled region get \eqn{\bar
#'   X_i'\beta_w + \hat v_r}; with equal weights, the two-fold EBLUPs of a fit without
#'   `pop_sizes`.
#' @param region `NULL` (the default) for the nested-error model, or the region of each unit
#'   for the two-fold model: the name of a column of `data` or a vector with one value per row
#'   of `data`, given like `area`. Each area must lie in one region, in the sample and in the
#'   population tables (an area label that occurs in two regions is an input error: give such
#'   areas distinct labels, such as `paste(region, area)`). `pop_means` or `pop_data` must then
#'   have the region column too (named as `region`, or `"region"` when `region` is a vector),
#'   with one region for every area. Region labels must not be missing. Only regions with two
#'   or more sampled areas tell the region effects from the area effects: a sample whose every
#'   region has one sampled area is an input error, and one with fewer than 5 contrasts of areas
#'   within regions (sampled areas less sampled regions) gives a warning of class
#'   `tavren_warning_identifiability`.
#' @param k Known scales of the unit errors for heteroscedastic errors
#'   \eqn{e_{ij} \sim N(0, \sigma^2_e k_{ij}^2)}: `NULL` (the default, a common variance), the
#'   name of a column of `data` or one positive finite number per row. The fit is then exact
#'   under that model: with \eqn{a_{ij} = k_{ij}^{-2}} and \eqn{a_i = \sum_j a_{ij}}, the
#'   likelihood, the GLS coefficients and the area effects
#'   \eqn{\hat u_i = \gamma_i (\bar y_{ia} - \bar x_{ia}'\hat\beta)} use the means weighted by
#'   \eqn{a_{ij}} and \eqn{\gamma_i = \sigma^2_u / (\sigma^2_u + \sigma^2_e / a_i)} (Rao and
#'   Molina 2015, Section 7.1.1); the finite-population correction adds the plain mean of the
#'   sample units. Multiplying every scale by a constant c divides `sigma2_e` by c^2 and changes
#'   no prediction. With `region`, the two-fold model's unit errors are heteroscedastic alike:
#'   its likelihood, region and area effects and EBLUPs use \eqn{a_i} in place of \eqn{n_i} and
#'   the means weighted by \eqn{a_{ij}}. Its MSE is [bhf_mse()]'s unit-level bootstrap.
#' @param heteroscedasticity A one-sided formula `~ z1 + z2` of columns of `data` that model the
#'   unit variance by the alpha model of Elbers, Lanjouw and Lanjouw (2003), in place of known
#'   `k`: the logistic transform of the squared unit residuals of the homoscedastic fit is
#'   regressed on them, and the fitted variances serve as known \eqn{k^2} (see [bhf_ebp()] for
#'   the formulas). The fit, its EBLUPs and its bootstrap then treat them as known. With
#'   `region`, the residuals are those of the homoscedastic two-fold fit,
#'   \eqn{y_{ij} - x_{ij}'\hat\beta - \hat v_r - \hat u_{ri}}.
#'   With `variance_function = "exp"`, the formula gives the covariates of a log-linear
#'   variance function instead (see `variance_function`).
#' @param variance_function The model of the unit variance that `heteroscedasticity` gives:
#'   `"alpha"` (the default), the two-step alpha model above, or `"exp"`, the log-linear
#'   variance function \eqn{Var(e_{ij}) = \sigma^2_e \exp(2 z_{ij}'\delta)} estimated jointly
#'   with \eqn{\beta}, \eqn{\sigma^2_u} and \eqn{\sigma^2_e} by `method` (REML or ML), as
#'   `nlme::lme()` with `weights = varExp(form = ~ z)` (one covariate) or `varComb()` of such
#'   terms (several) does: a quasi-Newton search over \eqn{\delta} maximises the profile
#'   likelihood, each step fitting the model at the scales \eqn{k_{ij} = \exp(z_{ij}'\delta)}.
#'   The intercept of the formula is dropped, as \eqn{\sigma^2_e} is the unit variance at
#'   \eqn{z = 0}; the covariates (numeric or factors, expanded as in a model matrix) must be
#'   finite, vary over the sample units and not be collinear with each other or with a constant.
#'   The fit then has `delta`, and the EBLUPs are those of the fit with the scales
#'   \eqn{k_{ij}} (see `k`). Its MSE is [bhf_mse()]'s unit-level bootstrap, whose replicates
#'   re-estimate \eqn{\delta}, so that it includes the uncertainty of \eqn{\hat\delta}.
#' @return An object of class `tavren_fit`: a list with `coefficients`, `vcov` (their
#'   estimated covariance matrix), `sigma2_u` and `sigma2_e` (the variance components),
#'   `converged`, `loglik` (the (restricted) log-likelihood at the estimates, constants included,
#'   as [logLik()][tavren_fit-methods] gives it), `method`, `areas` (a data frame with one row per area predicted: `area`, the
#'   sample size `n`, the `direct` estimate with `direct_se`, `direct_cv` (in percent) and
#'   `direct_note`, the reason where they are `NA`; the predicted area effect `u` and the
#'   `eblup`), `n` (units used), `n_dropped` (units dropped by `na.action`), `terms`
#'   (with the `predvars` of the sample's model frame), the `call`, and the sample (`sample`,
#'   `design`, `sampled_u`) on which [bhf_mse()] and the methods of [tavren_fit-methods] work;
#'   with `pseudo = TRUE` also `pseudo`: the `gamma`, `delta` and weighted covariate means `xbar`
#'   of the areas that the MSEs read; with `variance_function = "exp"` also `delta` (named by
#'   the columns of the variance covariates' model matrix) and `variance_function`: its
#'   `formula`, the maximised (restricted) log-likelihood `loglik` (as `logLik()` gives it),
#'   and the search's `iterations` and whether it `converged`.
#'   Use [bhf_mse()] to add MSEs and `as.data.frame()` for the quality table.
#'
#'   A fit with `region` also has `sigma2_v`, `regions` (a data frame with one row per region:
#'   `region`, its sample units `n` and sampled `areas`, its predicted effect `v`, `NA` for
#'   a region without sample, and `eblup`, the EBLUP of its mean: the mean of its areas' EBLUPs
#'   weighted by their population sizes, `NA` where one is unknown), and the columns `region` and `v` (the area's region effect) in
#'   `areas`, where `u` is the area's own effect; [ranef()][tavren_fit-methods] gives both for
#'   the sampled areas.
#'
#'   The direct estimate of an area's mean is its sample mean with the variance
#'   \eqn{s^2/n\,(1 - n/N)} of simple random sampling without replacement (no correction where
#'   \eqn{N} is unknown) or, with `weights`, the Hajek mean \eqn{\sum w y / \sum w} with its
#'   linearised variance \eqn{(1 - n/N)\,\frac{n}{n-1} \sum w_j^2 (y_j - \bar y_w)^2 / (\sum w_j)^2}
#'   (Sarndal, Swensson and Wretman, 1992, section 5.7), which equal weights reduce to the
#'   former. Its standard error is `NA` for an area with one sample unit.
#'
#' @section Conditions:
#' Every error has class `tavren_error`, every warning `tavren_warning`, and a second class
#' that says what happened:
#' * `tavren_error_input`: an argument cannot be used as given. Besides malformed arguments,
#'   this covers population tables with none of the sampled areas, collinear covariates (the
#'   aliased columns are named), a factor level with a population share but no sample unit (or,
#'   in `pop_data`, with sample units but no census unit), fewer than two sampled areas (the
#'   area variance is not identifiable), samples without within-area degrees of freedom (every
#'   area with one unit, say: the two variance components cannot be told apart), a response
#'   whose squares leave the range of doubles (rescale it), and formula terms whose population
#'   means cannot be given (offsets, `scale()`, `poly()`, random-effect terms).
#' * `tavren_error_fit`: the native fit failed on input that passed the checks.
#' * `tavren_warning_boundary`: \eqn{\sigma^2_u} is estimated as 0, so the EBLUPs are
#'   synthetic regression estimates (with `region`: they keep the region effects); or, with
#'   `region`, \eqn{\sigma^2_v} is estimated as 0, so the fit is that of the model without
#'   regions.
#' * `tavren_warning_convergence`: the likelihood still rises at the largest variance ratio
#'   searched, typically because the response hardly varies within areas; \eqn{\sigma^2_e}
#'   is then close to 0, the EBLUPs of sampled areas are their direct estimates, and
#'   bootstrap MSEs of such a fit (see [bhf_mse()], which warns again) understate the error.
#'   With `region`, also a two-fold search that stopped (at its cap of Newton steps) short of
#'   the likelihood's maximum: the warning gives the variance ratios where it stopped, and the
#'   estimates may be off. With `variance_function = "exp"`, also a search over \eqn{\delta}
#'   that stopped short of the maximum.
#' * `tavren_warning_ncores` ([bhf_mse()]): `ncores` exceeds the threads available and is
#'   capped.
#' * `tavren_warning_census_missing`: census units with missing covariates were left out of
#'   the population means (only when `na.action` is given and drops them).
#' * `tavren_warning_areas`: `pop_means` lacks some sampled areas, which are not predicted;
#'   the warning names them. (A table with none of them is an input error.)
#' * `tavren_warning_replicates` ([bhf_mse()]): some bootstrap replicates could not be
#'   refitted and are left out.
#' @references G. E. Battese, R. M. Harter and W. A. Fuller (1988), An error-components model
#'   for prediction of county crop areas using survey and satellite data. *Journal of the
#'   American Statistical Association* 83(401), 28-36.
#'
#'   Y. Marhuenda, I. Molina, D. Morales and J. N. K. Rao (2017), Poverty mapping in small
#'   areas under a twofold nested error regression model. *Journal of the Royal Statistical
#'   Society A* 180(4), 1111-1136.
#'
#'   M. You and J. N. K. Rao (2002), A pseudo-empirical best linear unbiased prediction approach
#'   to small area estimation using survey weights. *Canadian Journal of Statistics* 30(3),
#'   431-439.
#'
#'   C.-E. Sarndal, B. Swensson and J. Wretman (1992), *Model Assisted Survey Sampling*.
#'   Springer, New York.
#'
#'   J. N. K. Rao and I. Molina (2015), *Small Area Estimation*, 2nd edition. Wiley, Hoboken.
#'
#'   C. R. Henderson (1953), Estimation of variance and covariance components. *Biometrics* 9(2),
#'   226-252.
#'
#'   D. Huang and M. A. Hidiroglou (2003), Design consistent estimators for a mixed linear model
#'   on survey data. *Proceedings of the Survey Research Methods Section*, American Statistical
#'   Association, 1897-1904.
#'
#'   R. van der Weide (2014), GLS estimation and empirical Bayes prediction for linear mixed
#'   models with heteroskedasticity and sampling weights: a background study for the POVMAP
#'   project. World Bank Policy Research Working Paper 7028.
#'
#'   C. Elbers, J. O. Lanjouw and P. Lanjouw (2003), Micro-level estimation of poverty and
#'   inequality. *Econometrica* 71(1), 355-364.
#' @seealso [bhf_mse()] for the MSE of the EBLUPs, [tavren_fit-methods] for `summary()`,
#'   `predict()`, `residuals()` and the other methods, [cornsoy] for the example data.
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
#'
#' # Areas nested in regions (two per province), with a province effect: the two-fold model.
#' census$province <- (census$region + 1) %/% 2
#' survey$province <- (survey$region + 1) %/% 2
#' survey$y <- survey$y + c(-1, 0, 1, 0.5)[survey$province]
#' twofold <- bhf_fit(y ~ log(x + 1) + soil, data = survey, area = "region",
#'                    region = "province", pop_data = census[c("region", "province", "x", "soil")])
#' twofold$regions
#' @export
bhf_fit <- function(formula, data, area, pop_means = NULL, pop_sizes = NULL,
                    method = c("REML", "ML", "H3"), na.action = getOption("na.action"),
                    pop_data = NULL, weights = NULL, region = NULL, pseudo = FALSE, k = NULL,
                    heteroscedasticity = NULL, variance_function = c("alpha", "exp")) {
  call <- sys.call()
  method <- check_choice(method, variance_methods, "method")
  check_henderson_combination(method, henderson_conflict(c(
    region = !is.null(region), k = !is.null(k), heteroscedasticity = !is.null(heteroscedasticity))),
    call)
  variance_function <- check_variance_function(variance_function, heteroscedasticity,
                                                !missing(variance_function), call)
  data <- check_data_frame(data, "data")
  area <- argument_value("area", data, call)
  weights <- argument_value("weights", data, call)
  region <- argument_value("region", data, call)
  k <- argument_value("k", data, call)
  area <- resolve_area(area, data, call)
  formula <- check_formula(formula)
  weights <- scale_free_weights(resolve_weights(weights, data, call))
  region <- resolve_region(region, data, call)
  pseudo <- check_pseudo(pseudo, weights, call)
  k <- resolve_scales(k, data, call)
  sample <- model_sample(formula, data, area, na.action, call, weights, scales = k)
  check_response_magnitude(sample$y, "The response of `formula`", call)
  if (check_population_source(pop_means, pop_data, call)) {
    census <- census_tables(pop_data, area$key, sample, pop_sizes,
                            if (!missing(na.action)) na.action, call)
    pop_means <- census$pop_means
    pop_sizes <- census$pop_sizes
    if (!is.null(region)) {
      table_regions <- census_regions(pop_data, area$key, region$key, pop_means[[area$key]], call)
    }
  } else {
    check_sample_free_terms(sample$terms, call)
    if (!is.null(region)) table_regions <- table_region_column(pop_means, region$key, call)
  }
  pop_arg <- if (is.null(pop_data)) "pop_means" else "pop_data"
  if (!is.null(region)) region$values <- region$values[kept_data_rows(sample, data)]
  if (!is.null(heteroscedasticity)) {
    if (!is.null(k)) stop_input("Give either `k` or `heteroscedasticity`, not both.", call)
    check_heteroscedasticity(heteroscedasticity, list(data = data), call)
    # The fit below matches the tables and regions again, and warns then of sampled areas the
    # tables lack and of regions that hardly tell their effects from the areas'.
    muffle <- function(w) invokeRestart("muffleWarning")
    withCallingHandlers({
      pop <- match_populations(pop_means, pop_sizes, area$key, sample, call)
      regions <- if (!is.null(region)) {
        native_regions(match_regions(sample_region_labels(region, sample, call), table_regions,
                                     pop, pop_arg, call))
      }
    }, tavren_warning_areas = muffle, tavren_warning_identifiability = muffle)
    if (variance_function == "exp") {
      varfun <- fit_sample_variance_function(heteroscedasticity, sample$y, sample,
                                             pop$codes - 1L, pop$m, data, method, call)
      sample$scales <- varfun$scales
    } else {
      design <- sample_alpha_design(heteroscedasticity, sample, data, call)
      sample$scales <- fit_residual_alpha_model(design, sample$y, sample, pop$codes - 1L, pop$m,
                                                method, call, regions)$scales
    }
  }
  if (is.null(region)) {
    fit <- fit_sample(sample, pop_means, pop_sizes, area$key, method, call, pseudo = pseudo)
    if (!is.null(heteroscedasticity) && variance_function == "exp") {
      fit <- with_variance_function(fit, varfun, call)
    }
    return(fit)
  }
  fit_twofold_sample(sample, region, table_regions, pop_means, pop_sizes, area$key, method, call,
                     pop_arg, pseudo)
}

# The fit of the model sample `sample` (model_sample()) with the areas of the population tables
# (area column `key`): the tavren_fit that keeps `call`, whose warnings speak of the `predictor`
# built on it, "EBLUP" or "EBP"; with `pseudo`, the pseudo-EBLUPs of the sample's weights
# (pseudo_eblup_result()).
fit_sample <- function(sample, pop_means, pop_sizes, key, method, call, predictor = "EBLUP",
                       pseudo = FALSE) {
  pop <- match_populations(pop_means, pop_sizes, key, sample, call)
  res <- fit_native(sample, pop, method, call, weighted = pseudo)
  warn_degenerate(res, call, predictor)
  if (pseudo) res <- pseudo_eblup_result(res, sample, pop)
  fit <- new_tavren_fit(res, sample, pop, method, key, call)
  fit$pseudo <- res$pseudo
  if (pseudo) fit$pseudo$sampled_gamma <- res$pseudo$gamma[pop$area_code]
  fit
}

# The area of each unit and the name of the area column of the population tables.
resolve_area <- function(area, data, call) {
  area <- column_or_rows(area, "area", data, call)
  list(values = area$values, key = if (is.null(area$column)) "area" else area$column,
       column = area$column)
}

# The values of the argument `arg` for the rows of `data`, given as the name of a column of
# `data` or as a vector with one value per row, and `column`, that name or NULL. With `numeric`
# they must be numbers; `forms` says in the error what `arg` may be. A one-row `data` takes a
# text that names no column as its one value.
column_or_rows <- function(x, arg, data, call, forms = "a column name or have one value",
                           numeric = FALSE) {
  column <- NULL
  if (is.character(x) && length(x) == 1L && (x %in% names(data) || nrow(data) != 1L)) {
    if (!x %in% names(data)) {
      stop_input(sprintf('`%s` must name a column of `data`; there is no column "%s".', arg, x),
                 call)
    }
    column <- x
    x <- data[[x]]
  }
  fits <- if (numeric) is.numeric(x) && is.null(dim(x)) else !is.null(column) || is.atomic(x)
  if (!fits || length(x) != nrow(data)) {
    stop_input(sprintf("`%s` must be %s per row of `data` (%d), not %s.", arg, forms, nrow(data),
                       format_value(x)), call)
  }
  list(values = x, column = column)
}

# The model frame of the sample with its response, model matrix and areas. Its terms carry
# the predvars of the frame, so that population data can later be evaluated on the sample's
# own term parameters.
model_sample <- function(formula, data, area, na.action, call, weights = NULL, link = NULL,
                         scales = NULL) {
  formula <- expand_dot(formula, data, area$column)
  terms <- check_terms(formula, data, call)
  # do.call() hands model.frame() the area values themselves rather than an expression that
  # it would look up in `data` or the formula's environment.
  # A warning here (NaNs from log(x), say) means values that the fit cannot use.
  mf <- tryCatch(
    do.call(stats::model.frame, list(terms, data = data, area = area$values, weights = weights,
                                     link = link, scales = scales, na.action = stats::na.pass)),
    error = function(e) {
      stop_input(paste("`formula` could not be evaluated on `data`:", conditionMessage(e)), call)
    },
    warning = function(w) {
      stop_input(paste("`formula` could not be evaluated on `data` without a warning:",
                       conditionMessage(w)), call)
    })
  terms <- attr(mf, "terms")
  mf <- drop_incomplete(mf, na.action, call)
  y <- mf[[attr(terms, "response")]]
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop_input(sprintf("The response of `formula` must be a numeric column, not %s.",
                       describe_type(y)), call)
  }
  factors <- factor_levels(mf, terms, call)
  mf <- drop_unsampled_levels(mf, factors)
  # Treatment contrasts whatever options("contrasts") says: population means of the columns are
  # then the population shares of the levels.
  contrasts <- if (length(factors$sampled)) lapply(factors$sampled, function(l) "contr.treatment")
  X <- tryCatch(
    stats::model.matrix(terms, mf, contrasts.arg = contrasts),
    error = function(e) stop_input(paste("`formula` gives no model matrix:", conditionMessage(e)), call))
  if (!all(is.finite(y)) || !all(is.finite(X))) {
    stop_input("The model variables must be finite and not missing for every unit kept by `na.action`.", call)
  }
  check_column_magnitudes(X, call)
  areas <- index_areas(mf[["(area)"]], call)
  sample <- list(X = X, y = if (is.double(y)) as.vector(y) else as.double(y), unit_area = areas$index,
                 labels = areas$labels, counts = tabulate(areas$index, length(areas$labels)),
                 terms = terms, factors = factors, n_dropped = length(attr(mf, "na.action")),
                 weights = stats::model.weights(mf), link = mf[["(link)"]],
                 scales = mf[["(scales)"]], xlevels = stats::.getXlevels(terms, mf))
  check_identifiable(sample, attr(terms, "intercept") == 1L, call)
  sample
}

# The rows of `data` of the units that model_sample() kept in `sample`, in its order: all of
# them, or those that `na.action` left in, found by the row names that the model frame keeps.
kept_data_rows <- function(sample, data) {
  if (nrow(sample$X) == nrow(data)) return(seq_len(nrow(data)))
  match(rownames(sample$X), row.names(data))
}

# `y ~ .` stands for every column of `data` but the response and the area column, as in lm().
expand_dot <- function(formula, data, area_column) {
  if (!"." %in% all.vars(formula)) return(formula)
  stats::formula(stats::terms(formula, data = data[setdiff(names(data), area_column)]))
}

# Terms of `formula` that the population tables can describe: no random-effect bars, offsets
# or variables that are found neither in `data` nor in the formula's environment.
check_terms <- function(formula, data, call) {
  terms <- stats::terms(formula)
  variables <- as.list(attr(terms, "variables"))[-1L]
  bars <- Filter(function(v) is.call(v) && identical(v[[1L]], as.name("|")), variables)
  if (length(bars)) {
    stop_input(sprintf(paste("`formula` must not have the random-effect term `(%s)`: the area",
                             "effect comes from `area`; remove the term."),
                       deparse(bars[[1L]])), call)
  }
  offsets <- attr(terms, "offset")
  if (length(offsets)) {
    stop_input(sprintf(paste("`formula` must not have the offset `%s`, which the fit could not",
                             "carry into the population means; subtract it from the response."),
                       deparse(variables[[offsets[1L]]])), call)
  }
  env <- environment(formula)
  if (is.null(env)) env <- globalenv()
  absent <- Filter(function(v) !v %in% names(data) && !exists(v, envir = env),
                   all.vars(formula))
  if (length(absent)) {
    stop_input(sprintf("`data` must have the columns used in `formula`; %s.",
                       format_labels_with(absent, "is missing", "are missing")), call)
  }
  terms
}

# Terms such as scale(x), poly(x, 2) or ns(x) take their centring or basis from the sample
# (model.frame() records it in "predvars"), so that population means of their columns given by
# the user, computed on any other basis, would be read on the wrong scale. Unit-level
# population data, evaluated with the sample's predvars, has no such problem.
check_sample_free_terms <- function(terms, call) {
  variables <- as.list(attr(terms, "variables"))[-1L]
  predvars <- as.list(attr(terms, "predvars"))[-1L]
  if (length(predvars) != length(variables)) return(invisible())
  changed <- !mapply(identical, variables, predvars)
  if (any(changed)) {
    term <- deparse(variables[[which(changed)[1L]]])
    stop_input(sprintf(paste("`formula` term `%s` takes its centring or basis from the sample,",
                             "so population means cannot be given on its scale; use the raw",
                             "variable (or compute the transformed column in `data` and",
                             "its population mean in `pop_means`)."), term), call)
  }
}

# Applies `na.action` only where a value is missing: na.omit() copies the whole frame even when
# it drops nothing.
drop_incomplete <- function(mf, na.action, call) {
  if (!any(vapply(mf, anyNA, logical(1)))) return(mf)
  terms <- attr(mf, "terms")
  kept <- tryCatch(match.fun(na.action)(mf), error = function(e) {
    stop_input(paste("`data` has missing values in the model variables or the area, and",
                     "`na.action` does not drop them:", conditionMessage(e)), call)
  })
  if (!is.data.frame(kept) || anyNA(kept[["(area)"]])) {
    stop_input("The area must not be missing for any unit kept by `na.action`.", call)
  }
  attr(kept, "terms") <- terms
  kept
}

# Levels of the factor, character and logical covariates: those of the sample (after
# `na.action`) and those the variable declares, so that a level that has no sample unit can be
# recognised in the population tables.
factor_levels <- function(mf, terms, call) {
  covariates <- setdiff(names(mf), c(names(mf)[attr(terms, "response")], "(area)", "(weights)"))
  sampled <- list()
  declared <- list()
  for (v in covariates) {
    x <- mf[[v]]
    if (is.numeric(x)) next
    if (!is.factor(x) && !is.character(x) && !is.logical(x)) {
      stop_input(sprintf("The covariates of `formula` must be numeric, logical or factors; \"%s\" is %s.",
                         v, describe_type(x)), call)
    }
    declared[[v]] <- if (is.factor(x)) levels(x) else sort(unique(as.character(x)))
    sampled[[v]] <- if (is.factor(x)) levels(x)[tabulate(x, nlevels(x)) > 0L] else declared[[v]]
    if (length(sampled[[v]]) < 2L) {
      stop_input(sprintf(paste("The covariate \"%s\" of `formula` must take at least two values in",
                               "the sample, not only %s; remove it from the formula."),
                         v, format_labels(sampled[[v]])), call)
    }
  }
  list(sampled = sampled, declared = declared)
}

# Factors without their levels that have no sample unit, which would give model.matrix()
# all-zero columns.
drop_unsampled_levels <- function(mf, factors) {
  for (v in names(factors$sampled)) {
    if (is.factor(mf[[v]]) && length(factors$sampled[[v]]) < nlevels(mf[[v]])) {
      mf[[v]] <- factor(mf[[v]], levels = factors$sampled[[v]])
    }
  }
  mf
}

# The sample's distinct areas in the user's type, and the index of every unit's area among
# them. A factor's levels serve directly, and integer labels are counted rather than hashed:
# no label is converted to text.
index_areas <- function(values, call) {
  if (is.factor(values)) {
    used <- tabulate(values, nlevels(values)) > 0L
    index <- if (all(used)) as.integer(values) else cumsum(used)[values]
    kept <- levels(values)[used]
    return(list(labels = structure(seq_along(kept), levels = kept, class = "factor"), index = index))
  }
  if (!is.atomic(values) || !is.null(dim(values)) || is.complex(values) || is.raw(values)) {
    stop_input(sprintf("`area` must hold labels (numbers, text or a factor), not %s.",
                       describe_type(values)), call)
  }
  span <- if (is.integer(values) && length(values)) diff(as.double(range(values))) else Inf
  if (span < 4 * length(values)) {
    offset <- min(values) - 1L
    used <- tabulate(values - offset, span + 1) > 0L
    return(list(labels = which(used) + offset, index = cumsum(used)[values - offset]))
  }
  labels <- unique(values)
  list(labels = labels, index = match(values, labels))
}

# The sample must identify both variance components: at least two sampled areas for
# sigma2_u, within-area degrees of freedom n - d - rank(Xc) > 0 for sigma2_e (Xc the covariates
# centred within areas), and between-area ones d - (rank(X) - rank(Xc)) > 0. The exact ranks are
# computed only when the cheap bounds rank(Xc) <= rank(X) - intercept do not settle it.
check_identifiable <- function(sample, intercept, call) {
  X <- sample$X
  n <- nrow(X)
  d <- length(sample$labels)
  if (d < 2L) {
    stop_input(sprintf(paste("`area` must have at least two sampled areas, not %d: the variance",
                             "of the area effects cannot be estimated from one."), d), call)
  }
  rank <- check_full_rank(X, call)
  if (n - d - (rank - intercept) > 0 && d - rank > 0) return(invisible())
  within <- within_area_rank(X, sample$unit_area, d)
  if (n - d - within <= 0) {
    stop_input(sprintf(paste("`data` must leave within-area degrees of freedom to tell the unit",
                             "variance from the area variance: %d units in %d areas, with",
                             "covariates of within-area rank %d, leave %d. Sample several units",
                             "in some areas."),
                       n, d, within, n - d - within), call)
  }
  if (d - (rank - within) <= 0) {
    stop_input(sprintf(paste("`data` must have more sampled areas (%d) than area-level",
                             "coefficients (%d) for the area variance to be estimated."),
                       d, rank - within), call)
  }
}

# Relative tolerance of the pivoted QR decomposition, that of lm().
rank_tolerance <- 1e-7

# The rank of X, or an input error naming the aliased columns. A Cholesky factorisation of the
# cross-product of the unit-scaled columns settles the clear cases cheaply; a near-singular one
# is decided by the pivoted QR decomposition of X itself, whose tolerance is relative to each
# column's norm.
check_full_rank <- function(X, call) {
  p <- ncol(X)
  if (p == 0L) return(0L)
  if (nrow(X) <= p) {
    stop_input(sprintf("`data` must have more sample units (%d) than coefficients (%d).",
                       nrow(X), p), call)
  }
  XtX <- crossprod(X)
  scale <- sqrt(diag(XtX))
  if (all(scale > 0)) {
    R <- suppressWarnings(chol(XtX / tcrossprod(scale), pivot = TRUE, tol = 1e-8))
    if (attr(R, "rank") == p) return(p)
  }
  qr <- qr(X, tol = rank_tolerance, LAPACK = FALSE)
  if (qr$rank < p) {
    aliased <- colnames(X)[qr$pivot[seq.int(qr$rank + 1L, p)]]
    stop_input(sprintf(paste("The covariates of `formula` must not be collinear; %s a linear",
                             "combination of the other columns of the model matrix. Remove %s."),
                       format_labels_with(aliased, "is", "are"),
                       if (length(aliased) == 1L) "it" else "them"), call)
  }
  p
}

# Rank of the covariates centred within areas, columns that are constant within every area
# (the intercept, area-level covariates) counting as zero.
within_area_rank <- function(X, unit_area, d) {
  counts <- tabulate(unit_area, d)
  Xc <- X - (rowsum(X, unit_area, reorder = TRUE) / counts)[unit_area, , drop = FALSE]
  norms <- sqrt(colSums(X^2))
  negligible <- sqrt(colSums(Xc^2)) <= rank_tolerance * norms
  if (all(negligible)) return(0L)
  qr(Xc[, !negligible, drop = FALSE], tol = rank_tolerance, LAPACK = FALSE)$rank
}

# The fit works with sums of squares of the response `y` (`what` names it in the error): they
# must stay within the range of doubles, neither overflow (values beyond about 1e150) nor fall
# below the smallest normal double (a spread below about 1e-154), where the variance search fails.
# The model is equivariant in the unit of y, so rescaling y is the remedy.
check_response_magnitude <- function(y, what, call) {
  if (!is.finite(sum(y * y))) {
    stop_input(sprintf(paste("%s is too large for the fit: its sum of squares overflows (largest",
                             "absolute value %s). Divide it by a power of 10; the estimates scale",
                             "with it."), what, format(max(abs(y)), digits = 3)), call)
  }
  spread <- stats::var(y)
  if (isTRUE(spread < .Machine$double.xmin) && any(y != y[1L])) {
    stop_input(sprintf(paste("%s varies too little for the fit: its variance, %s, is below the",
                             "smallest normal double. Multiply it by a power of 10; the estimates",
                             "scale with it."), what, format(spread, digits = 3)), call)
  }
}

# The native fit of the sample with the areas of `pop`; by method III, `weighted` by the
# sample's design weights (Huang and Hidiroglou 2003) or not.
fit_native <- function(sample, pop, method, call, weighted = FALSE) {
  tryCatch(fit_unit_model(sample_unit_model(sample, pop, method, weighted = weighted)),
           error = function(e) stop_fit(e, call))
}

stop_fit <- function(error, call) {
  stop(errorCondition(
    paste(conditionMessage(error),
          "Check that the covariates are not collinear and that the response varies within areas."),
    class = c("tavren_error_fit", "tavren_error"), call = call, parent = error))
}

# Warnings for fits whose numbers are not what they seem: sigma2_u = 0, or a variance-ratio
# search that ended at its upper bound; they say what it means for the `predictor`.
warn_degenerate <- function(res, call, predictor = "EBLUP") {
  if (!res$convergence) {
    warning(warningCondition(convergence_message(predictor),
                             class = c("tavren_warning_convergence", "tavren_warning"), call = call))
  } else if (res$sigma2_u == 0) {
    warning(warningCondition(
      sprintf("The area-effect variance is estimated as 0: %s.", synthetic_note[[predictor]]),
      class = c("tavren_warning_boundary", "tavren_warning"), call = call))
  }
}

# What sigma2_u = 0 means for the EBLUPs of bhf_fit() and the EBPs of bhf_ebp().
synthetic_note <- c(
  EBLUP = "the EBLUPs are synthetic regression estimates",
  EBP = "the EBPs are synthetic, with no area effect drawn from the sample")

# The warning of a variance-ratio search that did not converge, with what it means for the
# `predictor`: EBLUPs of sampled areas that are their direct estimates, or EBPs simulated
# without the units' spread within areas.
convergence_message <- function(predictor = "EBLUP") {
  paste("The variance-ratio search did not converge: the likelihood still rises at the largest",
        "ratio sigma2_u / sigma2_e tried (1e8), as when the response hardly varies within areas.",
        "The unit variance is then close to 0,", switch(predictor,
          EBLUP = "the EBLUPs of sampled areas are their direct estimates,",
          EBP = paste("the simulated censuses lack the units' spread within areas, on which the",
                      "EBPs of poverty and inequality indicators depend,")),
        "and their bootstrap MSEs understate the error.")
}

# One row per area of `pop`'s table: its label, sample size, direct estimate with its standard
# error and CV, predicted effect and EBLUP.
area_table <- function(res, sample, pop) {
  keep <- seq_len(pop$M)
  direct <- direct_estimates(sample$y, pop$codes, pop$m, pop$Npop, sample$weights)
  data.frame(area = pop$labels, n = pop$counts[keep], direct[keep, , drop = FALSE],
             u = drop(res$u)[keep], eblup = drop(res$eblup)[keep])
}

new_tavren_fit <- function(res, sample, pop, method, key, call) {
  names_beta <- colnames(sample$X)
  structure(list(
    coefficients = stats::setNames(drop(res$beta), names_beta),
    vcov = matrix(res$vcov, length(names_beta), dimnames = list(names_beta, names_beta)),
    sigma2_u = res$sigma2_u,
    sigma2_e = res$sigma2_e,
    converged = res$convergence,
    loglik = res$loglik,
    method = method,
    areas = area_table(res, sample, pop),
    n = nrow(sample$X),
    n_dropped = sample$n_dropped,
    terms = sample$terms,
    area_key = key,
    call = call,
    sample = sample[c("y", "unit_area", "labels", "counts", "factors", "weights", "scales")],
    sampled_u = drop(res$u)[pop$area_code],
    design = list(X = sample$X, area = pop$codes - 1L, m = pop$m, Xmean = pop$Xmean,
                  Npop = pop$Npop)),
    class = "tavren_fit")
}

# The shrinkage factors gamma_i = sigma2_u / (sigma2_u + sigma2_e / n_i) of areas with n_i sample
# units (0 without), from the native formula that the fit's area effects use.
shrinkage_factors <- function(sigma2_u, sigma2_e, n) {
  as.vector(shrinkage_cpp(as.double(n), sigma2_u / sigma2_e))
}
