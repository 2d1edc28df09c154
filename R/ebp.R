# Empirical best predictors of area indicators from a sample and a unit-level census.

#' Empirical best predictors of poverty and inequality indicators
#'
#' Fits the nested-error model to a transformed response and predicts, for every area of a
#' unit-level census, poverty and inequality indicators of the response by the empirical best
#' predictor (EBP) of Molina and Rao (2010): the average of each indicator over `L` Monte Carlo
#' censuses. In each, the transformed response of every census unit is drawn from its
#' distribution given the sample, \eqn{x_{ij}'\hat\beta + u_i + e_{ij}}, with the area effect
#' \eqn{u_i \sim N(\hat u_i, \hat\sigma^2_u(1 - \hat\gamma_i))},
#' \eqn{\hat\gamma_i = \hat\sigma^2_u / (\hat\sigma^2_u + \hat\sigma^2_e / n_i)}, in sampled areas
#' and \eqn{N(0, \hat\sigma^2_u)} elsewhere, and \eqn{e_{ij} \sim N(0, \hat\sigma^2_e)}; it is then
#' transformed back. Without `link`, every census unit is simulated (the census EBP). With
#' `link`, the census units that are sample units keep their observed response in every Monte
#' Carlo census and only the others are simulated: the full EB predictor of Molina and Rao (2010),
#' whose finite-population MSE is the smaller the larger an area's sampling fraction.
#'
#' Standard indicators: `mean`; the quantiles `q10`, `q25`, `q50`, `q75`, `q90` (type 7 of
#' [stats::quantile()]); the head-count ratio `fgt0` and poverty gap `fgt1` of Foster, Greer and
#' Thorbecke (1984) at the poverty line; the Gini coefficient `gini`,
#' \eqn{2\sum_i i y_{(i)} / (N \sum_i y_i) - (N + 1) / N}; and the quintile share ratio `qsr`, the
#' total above the 80 % quantile over the total up to the 20 % quantile.
#'
#' With `pop_weights`, every indicator of an area is that of its census units weighted by their
#' population weights \eqn{w_j} (for a census of households weighted by their sizes, the
#' indicators of persons), in the Monte Carlo censuses, the bootstrap populations' true values
#' and the bootstrap EBPs alike. With \eqn{W = \sum_j w_j} and the sorted values
#' \eqn{y_{(j)}} placed at the midpoints \eqn{P_j = \sum_{k < j} w_{(k)} + w_{(j)} / 2} of
#' their shares of \eqn{W}:
#' * `mean` \eqn{\sum_j w_j y_j / W}; `fgt0` and `fgt1`
#'   \eqn{\sum_j w_j 1(y_j < t) ((t - y_j) / t)^\alpha / W}, \eqn{\alpha = 0, 1}, at the
#'   poverty line \eqn{t};
#' * the \eqn{p}-quantile: the linear interpolation between the points \eqn{(P_j, y_{(j)})} at
#'   \eqn{P_1 + p (P_N - P_1)}. Equal weights place \eqn{y_{(j)}} at \eqn{(j - 1) / (N - 1)} of
#'   that range: type 7;
#' * `gini` \eqn{2 \sum_j w_{(j)} y_{(j)} P_j / (W \sum_j w_j y_j) - 1}, which is
#'   \eqn{\sum_{j,k} w_j w_k |y_j - y_k| / (2 W \sum_j w_j y_j)}, the weighted mean difference over
#'   twice the weighted mean (Lerman and Yitzhaki 1989; the weighted Gini of EU-SILC, Alfons and
#'   Templ 2013);
#' * `qsr`: the weighted total \eqn{\sum_j w_j y_j} above the weighted 80 % quantile over that up
#'   to the weighted 20 % quantile.
#'
#' These are the weighted indicators of [direct_indicators()]. None depends on the scale of the
#' weights, and equal weights give the unweighted indicators exactly. With whole-number weights,
#' `mean`, `fgt0`, `fgt1` and `gini` are those of the census with each unit repeated \eqn{w_j}
#' times; the quantiles (and so `qsr`) are not, as no weighted quantile can both reduce to type 7
#' for any equal weights and be that of the repeated units (type 7 of a census with every unit
#' repeated twice is not type 7 of the census).
#'
#' A back-transformation with a positive `shift`, and no transformation at all, can simulate
#' values below 0; the Box-Cox back-transformation with \eqn{\lambda > 0} clips values at
#' `-shift`. The mean, the quantiles and the FGT measures are defined for any values (the
#' poverty gap `fgt1` then exceeds 1 where values below 0 weigh enough). The Gini coefficient is
#' defined only for values none of which is negative and whose total is positive, the quintile
#' share ratio only for values none of which is negative and whose total up to the 20 % quantile
#' is positive. Where a simulated census of an area is outside that domain, the area's EBP of
#' the indicator is `NA`, and so is its MSE (also where a bootstrap population is outside it),
#' with one warning of class `tavren_warning_undefined_indicator` that names the indicators and
#' counts the areas. `custom_indicators` can compute them as the user defines them for such
#' values (on `pmax(y, 0)`, say).
#'
#' The Box-Cox transformation with \eqn{\lambda < 0} bounds the transformed response above by
#' \eqn{-1 / \lambda}, while the model's normal draws are not bounded: a simulated value at or
#' beyond the bound has no finite back-transform, and lies above every value of the response.
#' The head count and the poverty gap, and the quantiles below such values, stay exact; the
#' area's EBPs of the mean, the Gini coefficient, the quintile share ratio and the quantiles
#' these values reach are `NA`, and so are those MSEs (also where only a bootstrap population
#' has such values), with one warning of class `tavren_warning_transform_range` that names the
#' areas. Redrawing such values inside the bound would not help: for
#' \eqn{-1 \le \lambda < 0} the normal truncated at the bound has an infinite mean on the
#' scale of the response. `transformation = "log"` or a fixed `lambda` \eqn{\ge 0} has no such
#' bound.
#'
#' The Monte Carlo censuses run in parallel over areas on `ncores` threads. Each (area,
#' replicate) has its own random stream, derived from two numbers drawn from R's generator, so
#' the result is reproducible under [set.seed()] and does not depend on `ncores`. With `B`, each
#' bootstrap population likewise draws its area (and region) effects, its sample's errors and
#' the seeds of its censuses from a stream of its own, and the refits of the bootstrap samples
#' run on the same `ncores` threads.
#'
#' @inheritParams bhf_fit
#' @param pop_data A data frame of the census, one row per unit: the area column (named as
#'   `area`, or `"area"` when `area` is a vector) and every covariate of `formula`. Its areas,
#'   sorted by label (a factor's in level order), are the areas predicted; they are matched to
#'   the sample's by value (1 and 1L and "1" are one area), as by [bhf_fit()]. Each area of the
#'   sample must be among them, with at least as many census units as sample units. Census
#'   units with missing covariates are an error unless `na.action` is given and drops them
#'   (`na.omit`): they then leave the simulated censuses, with a warning that counts them by
#'   area, but still count in the population size `N` (as in [bhf_fit()]) and, with
#'   `pop_weights`, in the population totals at the mean weight of their area's other units.
#'   It is read `getOption("tavren.chunk_size", 262144)` units at a time (whole areas), so
#'   that memory beyond the census stays about that of one such chunk; rows grouped by area
#'   (as in a census sorted by geography) save a reordering of 4 bytes a unit.
#' @param transformation `"none"` (the default), `"log"` (log of the response plus `shift`) or
#'   `"box_cox"` (Box-Cox transformation of the response plus `shift`).
#' @param shift A number added to the response before a log or Box-Cox transformation, or
#'   `"auto"` for 0 when the response is positive and otherwise the smallest whole number that
#'   makes its minimum at least 1.
#' @param lambda The Box-Cox parameter, or `NULL` (the default) to estimate it in \[-2, 2\] by
#'   maximising the profile likelihood of the model including the Jacobian of the transformation
#'   (Box and Cox 1964). Under REML it is the restricted likelihood, with the Jacobian weighted by
#'   \eqn{(n - p) / n} for a sample of \eqn{n} units and \eqn{p} coefficients: the restricted
#'   likelihood of the transformation normalised by the geometric mean of the response, so that
#'   the estimate does not depend on the unit of the response (with the Jacobian of all \eqn{n}
#'   units it would move with it). Under ML the weight is 1. The likelihood is that of the
#'   whole model: with `region`, the two-fold model's; with `k`, the model with those scales; with
#'   `heteroscedasticity`, the model with the scales of the alpha model refitted to the
#'   residuals of each lambda's homoscedastic fit. Design `weights` leave it, as the variance
#'   components, unweighted.
#' @param L The number of Monte Carlo censuses: a whole number of at least 1.
#' @param poverty_line The poverty line of `fgt0` and `fgt1`, on the scale of the response:
#'   `NULL` (the default) for 60 % of the sample median, a positive number, or a function of
#'   the sample response that returns one. The default median is weighted by the weights of
#'   the `direct` estimates (design `weights` times the sample's `pop_weights` column, either
#'   alone where the other is absent), as the weighted quantiles of [direct_indicators()]: an
#'   estimate of the population's median (of persons, with household sizes as weights).
#' @param custom_indicators A named list of further indicators: functions `f(y, line)` of an
#'   area's simulated response vector and the poverty line that return one number; with
#'   `pop_weights`, functions `f(y, line, w)` that also take the population weights of the units
#'   of `y` (as given, in the order of `y`), and any function of fewer arguments is an error.
#' @param B The number of bootstrap populations for the MSE of the EBPs, standard and custom
#'   indicators alike (parametric bootstrap of Gonzalez-Manteiga et al. 2008, with the
#'   transformation and the poverty line held fixed), a whole number of at least 1; `NULL` (the
#'   default) for none.
#' @param link `NULL` (the default), or the name of a column of both `data` and `pop_data` that
#'   identifies units, when the sample is part of the census: each sample unit must be one census
#'   unit of its own area, and the census must identify each unit once. Those units then keep
#'   their observed responses in every Monte Carlo census (and, in the bootstrap, the bootstrap
#'   sample's), the reported fit's EBLUPs get the finite-population correction, and `N` is the
#'   census count including them.
#' @param ncores Number of threads (per process), a whole number of at least 1: those of the
#'   Monte Carlo censuses and of the bootstrap samples' refits.
#' @param use_future `TRUE` to split the Monte Carlo work (point estimates and bootstrap) across
#'   the workers of the `future` framework (see [future::plan()]; needs the package future) by
#'   groups of areas. The calling process reads the census, one group after another while the
#'   workers simulate, and sends each worker the linear predictors of its areas' census units
#'   (with `B`, their model-matrix rows too). With `B`, the refits of the bootstrap samples are
#'   first split across the workers in contiguous ranges of replicates, as in [bhf_mse()]. The
#'   result is the same as with `FALSE`, whatever the plan.
#' @param benchmark `NULL` (the default), or a list with the arguments `target` and optionally
#'   `shares`, `type` and `by` of [benchmark()]: the EBPs of the indicators that `target` names
#'   are benchmarked to known national or regional values, and so, with `B`, is every
#'   bootstrap replicate's EBP, to its own population's value, so that the MSEs are those of the
#'   benchmarked EBPs.
#' @param pop_weights `NULL` (the default) for unweighted indicators, or the name of a numeric
#'   column of `pop_data` with the population weight of every census unit (for a census of
#'   households, their sizes, so that the indicators are those of persons): positive and finite
#'   in every unit the census keeps. The indicators of every area are then weighted (see
#'   Details). The direct estimates in `direct` are weighted by the column of `data` of the same
#'   name when `data` has one (the sample units' own weights, checked alike), times the design
#'   `weights` when given, as [direct_indicators()] takes weights for persons.
#' @param region `NULL` (the default), or the region of each sample unit, given as in
#'   [bhf_fit()], for the two-fold model of areas nested in regions; `pop_data` must then have
#'   the region column. Each census area's effect \eqn{v_r + u_{ri}} is then drawn from its
#'   normal distribution given the sample (Marhuenda, Molina, Morales and Rao 2017): in sampled
#'   areas with the mean \eqn{\hat v_r + \hat u_{ri}} and the variance
#'   \eqn{\sigma^2_e[\gamma_u/(1 + \gamma_u n_i) + \gamma_v/(D_r(1 + \gamma_u n_i)^2)]},
#'   \eqn{\gamma = \sigma^2/\sigma^2_e}, \eqn{D_r = 1 + \gamma_v \sum_{i \in r} n_i/(1 +
#'   \gamma_u n_i)}; in unsampled areas of sampled regions with mean \eqn{\hat v_r} and
#'   variance \eqn{\sigma^2_v/D_r + \sigma^2_u}; elsewhere with mean 0 and variance
#'   \eqn{\sigma^2_v + \sigma^2_u}; with `k` or `heteroscedasticity`, \eqn{n_i} is the precision
#'   \eqn{a_i = \sum_j k_{ij}^{-2}}. Bootstrap populations draw one region effect per region.
#' @param weights `NULL` (the default), or design weights of the sample units (the name of a
#'   column of `data` or one positive finite number per row) for the pseudo-EBP of Guadarrama,
#'   Molina and Rao (2018): the census units' linear predictors use the survey-weighted
#'   coefficients \eqn{\beta_w} of You and Rao (2002) (see `pseudo` in [bhf_fit()]), and the area
#'   effects are drawn from their pseudo-conditional distribution
#'   \eqn{N(\gamma_{iw}(\bar y_{iw} - \bar x_{iw}'\beta_w), \sigma^2_u(1 - \gamma_{iw}))}, with
#'   \eqn{\bar y_{iw}}, \eqn{\bar x_{iw}} the weighted area means of the transformed response and
#'   the covariates and \eqn{\gamma_{iw} = \sigma^2_u / (\sigma^2_u + \sigma^2_e \sum_j
#'   \tilde w_{ij}^2)}. Every bootstrap refit is weighted the same way. The variance components
#'   (but with `method = "H3"`, those of the weighted method III of Huang and Hidiroglou 2003)
#'   and a Box-Cox \eqn{\lambda} are unweighted; the `direct` estimates and the default poverty
#'   line use the design weights (Hajek ratios and weighted quantiles, as [direct_indicators()]),
#'   so that CV gains compare estimators of the same population quantity; the reported `fit`
#'   holds the pseudo-EBLUPs of the transformed response. With `region`, the effects
#'   \eqn{v_r + u_{ri}} are drawn from the two-fold model's conditional distribution given the
#'   weighted means (that of `region` below with the effective sizes \eqn{1 / \sum_j
#'   \tilde w_{ij}^2} in place of \eqn{n_i}), centred at the two-fold pseudo-EBLUP's effects
#'   (see `pseudo` in [bhf_fit()]). With `link`, the
#'   linked census units keep their observed responses and only the others are simulated, from
#'   the pseudo-conditional distribution of the area effects. With `k` or `heteroscedasticity`,
#'   \eqn{\sum_j \tilde w_{ij}^2} becomes \eqn{\sum_j \tilde w_{ij}^2 k_{ij}^2} and the variance
#'   components are those of the heteroscedastic fit, whose unit errors have standard deviation
#'   \eqn{\hat\sigma_e k_{ij}}.
#' @param k Known scales of heteroscedastic unit errors \eqn{e_{ij} \sim N(0, \sigma^2_e
#'   k_{ij}^2)} on the transformed scale: `NULL` (the default) or the name of a column of both
#'   `data` and `pop_data`, positive and finite for every unit used. The model is fitted under
#'   them (see [bhf_fit()]), the area effects are shrunk with the precisions
#'   \eqn{a_i = \sum_j k_{ij}^{-2}} in place of \eqn{n_i}, and every simulated census unit
#'   (and bootstrap sample unit) draws its error with standard deviation \eqn{\hat\sigma_e k_{ij}}.
#' @param heteroscedasticity A one-sided formula `~ z1 + z2` of covariates of both `data` and
#'   `pop_data` that model the unit variance by the "alpha model" of Elbers, Lanjouw and Lanjouw
#'   (2003), in place of known `k`: the homoscedastic model is fitted first, the logistic
#'   transform \eqn{\log(e^2 / (A - e^2))} of its squared unit residuals
#'   \eqn{e_{ij} = z_{ij} - x_{ij}'\hat\beta - \hat u_i}, \eqn{A = 1.05 \max e^2}, is regressed
#'   on the covariates by least squares, and each unit's variance is the second-order
#'   approximation \eqn{AB/(1 + B) + \frac{1}{2}\hat\sigma^2_r AB(1 - B)/(1 + B)^3},
#'   \eqn{B = \exp(z'\hat\alpha)}, \eqn{\hat\sigma^2_r} the regression's residual variance.
#'   Their square roots, scaled to a mean square of 1 over the sample, are then used as known `k`
#'   for the sample's refit, in the simulated censuses and in the bootstrap (which keeps them
#'   fixed). A Box-Cox `lambda` is estimated under the heteroscedastic model, the alpha model
#'   refitted at every value. With `region`, the residuals are those of the homoscedastic two-fold
#'   fit, \eqn{e_{ij} = z_{ij} - x_{ij}'\hat\beta - \hat v_r - \hat u_{ri}}, and the refit is the
#'   heteroscedastic two-fold one.
#' @param variance_function `"alpha"` (the default) or `"exp"`, the model of the unit variance
#'   that `heteroscedasticity` gives, as in [bhf_fit()]: with `"exp"`,
#'   \eqn{Var(e_{ij}) = \sigma^2_e \exp(2 z_{ij}'\delta)} is estimated jointly with the model
#'   of the transformed response (REML or ML, as `method`), every census unit draws its error
#'   with standard deviation \eqn{\hat\sigma_e \exp(z_{ij}'\hat\delta)} from its own
#'   covariates in `pop_data`, and the bootstrap populations draw with those scales too;
#'   each bootstrap refit estimates \eqn{\delta} again and gives the census units its own
#'   scales, so that the MSE includes the uncertainty of \eqn{\hat\delta}. The reported
#'   `fit` has `delta`. A Box-Cox `lambda` is then estimated under the homoscedastic model. Census
#'   units whose covariates lie beyond the sample's range get extrapolated variances; under a
#'   log transformation the EBP of a mean grows like \eqn{\exp(\sigma^2_e k^2 / 2)}, so such
#'   units can make the EBPs and MSEs of means and other moments unstable; head counts and
#'   quantiles are far less sensitive.
#' @param ... Nothing: an argument that `bhf_ebp()` does not know is an error of class
#'   `tavren_error_input` that lists those it does.
#' @return An object of class `tavren_ebp`: a list with `estimates` (a data frame with one row
#'   per census area: `area`, the sample size `n`, the census size `N` (all its units, those
#'   left out for missing covariates included) and one column per indicator), `fit` (the
#'   [bhf_fit()] of the transformed response, with this call and `formula`),
#'   `transformation` (its `type`, `shift`, `lambda` and whether lambda was `estimated`),
#'   `poverty_line`, `L`, the `call`, `direct` (the direct estimates of the standard indicators
#'   in every census area from its sample units, as [direct_indicators()] gives them,
#'   weighted by the design `weights` and the sample's `pop_weights` column where given, with
#'   bootstrap standard errors from 200 replicates drawn from R's generator after the EBPs' own
#'   draws), `pop_weights` (the column of the population weights, or `NULL`) and `response`
#'   (the sample's response, for the Box-Cox profile likelihood; with `heteroscedasticity`,
#'   `alpha_design`, the sample's model matrix of its covariates, for the same); with `B`, also
#'   `mse` (the
#'   bootstrap MSEs, laid out as `estimates`) and `bootstrap` (`B` and the number of replicates
#'   `used`).
#'   [as.data.frame()] sets the EBPs beside the direct estimates with their CVs, in long or
#'   wide form; `summary()` and `plot()` report on the model, the transformation and the CVs:
#'   see [tavren_ebp-methods] and [plot.tavren_ebp()].
#' @references I. Molina and J. N. K. Rao (2010), Small area estimation of poverty indicators.
#'   *Canadian Journal of Statistics* 38(3), 369-385.
#'
#'   W. Gonzalez-Manteiga, M. J. Lombardia, I. Molina, D. Morales and L. Santamaria (2008),
#'   Bootstrap mean squared error of a small-area EBLUP. *Journal of Statistical Computation
#'   and Simulation* 78(5), 443-462.
#'
#'   I. Guadarrama, I. Molina and J. N. K. Rao (2018), Small area estimation of general
#'   parameters under complex sampling designs. *Computational Statistics & Data Analysis*
#'   121, 20-40.
#'
#'   G. E. P. Box and D. R. Cox (1964), An analysis of transformations. *Journal of the Royal
#'   Statistical Society B* 26(2), 211-252.
#'
#'   R. I. Lerman and S. Yitzhaki (1989), Improving the accuracy of estimates of Gini
#'   coefficients. *Journal of Econometrics* 42(1), 43-47.
#'
#'   A. Alfons and M. Templ (2013), Estimation of social exclusion indicators from complex
#'   surveys: the R package laeken. *Journal of Statistical Software* 54(15), 1-25.
#'   C. Elbers, J. O. Lanjouw and P. Lanjouw (2003), Micro-level estimation of poverty and
#'   inequality. *Econometrica* 71(1), 355-364.
#' @examples
#' # 20 regions of 100 households, 1 to 10 of them in the survey.
#' set.seed(1)
#' census <- data.frame(region = rep(1:20, each = 100), x = rnorm(2000))
#' income <- exp(2 + 0.5 * census$x + rep(rnorm(20, sd = 0.3), each = 100) +
#'                 rnorm(2000, sd = 0.5))
#' survey <- cbind(census, income = income)[sample(2000, 120), ]
#' ebp <- bhf_ebp(income ~ x, survey, area = "region", pop_data = census,
#'                transformation = "box_cox", L = 100, B = 100)
#' ebp
#' # The head count ratio: the CV of the EBP against that of the direct estimate (a cv_gain
#' # above 1 is the model's gain), NA where the direct estimate is 0 or from one household.
#' quality <- as.data.frame(ebp)
#' head(quality[quality$indicator == "fgt0",
#'              c("area", "n", "direct", "direct_cv", "ebp", "cv", "cv_gain")])
#' @export
bhf_ebp <- function(formula, data, area, pop_data, transformation = c("none", "log", "box_cox"),
                    shift = 0, lambda = NULL, L = 50, poverty_line = NULL,
                    custom_indicators = NULL, B = NULL, method = c("REML", "ML", "H3"), link = NULL,
                    ncores = getOption("tavren.ncores", 1L), use_future = FALSE,
                    na.action = getOption("na.action"), benchmark = NULL, pop_weights = NULL,
                    region = NULL, weights = NULL, k = NULL, heteroscedasticity = NULL,
                    variance_function = c("alpha", "exp"), ...) {
  call <- sys.call()
  check_dots_empty(..., accepted = setdiff(names(formals(bhf_ebp)), "..."))
  method <- check_choice(method, variance_methods, "method")
  check_henderson_combination(method, henderson_conflict(c(
    region = !is.null(region), k = !is.null(k), heteroscedasticity = !is.null(heteroscedasticity))),
    call)
  if (method == "H3" && identical(transformation[1L], "box_cox") && is.null(lambda)) {
    stop_input(paste("`method = \"H3\"` cannot estimate the Box-Cox `lambda`, which maximises the",
                     "likelihood of the model; give `lambda`, or use `method = \"REML\"` or",
                     "`\"ML\"`."), call)
  }
  variance_function <- check_variance_function(variance_function, heteroscedasticity,
                                                !missing(variance_function), call)
  formula <- check_formula(formula)
  data <- check_data_frame(data, "data")
  L <- check_whole_number(L, "L")
  if (!is.null(B)) B <- check_whole_number(B, "B")
  check_use_future(use_future)
  ncores <- check_ncores(ncores)
  custom <- check_custom_indicators(custom_indicators)
  area <- argument_value("area", data, call)
  region <- argument_value("region", data, call)
  weights <- argument_value("weights", data, call)
  k <- argument_value("k", data, call, tables = c("data", "pop_data"))
  link <- argument_value("link", data, call, tables = c("data", "pop_data"))
  pop_weights <- argument_value("pop_weights", pop_data, call, tables = "pop_data")
  area_info <- resolve_area(area, data, call)
  region <- resolve_region(region, data, call)
  weights <- resolve_weights(weights, data, call)
  variance_model <- check_variance_model(k, heteroscedasticity, data, pop_data, call,
                                         variance_function)
  if (identical(variance_model$type, "exp") && !is.null(region)) {
    stop_input(paste("`variance_function = \"exp\"` is fitted for the model without regions;",
                     "use the alpha model (`variance_function = \"alpha\"`) or known `k` with",
                     "`region`, or drop `region`."), call)
  }
  sample <- model_sample(formula, data, area_info, na.action, call, weights = weights,
                         link = resolve_link(link, data, pop_data, call),
                         scales = variance_model$k)
  sample$area <- sample$labels[sample$unit_area]  # the area label of every sample unit
  census <- read_census(pop_data, area_info$key, sample,
                        !missing(na.action) && drops_missing(na.action), call, link)
  if (any(census$dropped > 0)) {
    warn_dropped_census_units(census,
                              paste("of the simulated censuses, whose units stand for them; they",
                                    "still count in the population sizes"), call)
  }
  census$weights <- read_pop_weights(pop_weights, pop_data, census, call)
  if (!is.null(pop_weights)) check_weighted_custom_indicators(custom, call, "pop_weights")
  totals <- population_totals(census)
  bench <- if (!is.null(benchmark)) {
    check_ebp_benchmark(benchmark, c(indicator_names, names(custom)), totals, census$labels, call)
  }
  direct_weights <- sample_direct_weights(sample, pop_weights, data, call)
  line <- resolve_poverty_line(poverty_line, sample$y, call, direct_weights)
  codes <- census$codes
  if (!is.null(region)) {
    regions <- census_region_codes(region, sample, data, pop_data, area_info$key, census, call)
  } else {
    regions <- NULL
  }
  tr <- resolve_transform(transformation, shift, lambda, sample$y)
  # The alpha model is refitted at every lambda; a log-linear variance function is not, and lambda
  # is then the homoscedastic model's.
  alpha <- if (identical(variance_model$type, "alpha")) {
    sample_alpha_design(variance_model$formula, sample, data, call)
  }
  if (tr$type == "box_cox" && is.null(tr$lambda)) {
    # Under the whole model: its regions, its known scales or its alpha model refitted at every
    # lambda; the design weights leave the variance components, and so lambda, unweighted.
    model <- unit_model(sample$X, sample$y, codes, census$m, method, sample$scales, regions,
                       transformation = tr, alpha_Z = alpha$Z)
    tr$lambda <- tryCatch(estimate_box_cox(model), error = function(e) stop_fit(e, call))
  }
  z <- transform_response(sample$y, tr)
  check_response_magnitude(z, if (tr$type == "none") "The response of `formula`" else
    "The transformed response", call)
  varfun <- NULL  # the fit of a log-linear variance function
  if (!is.null(variance_model)) {
    scales <- ebp_scales(variance_model, sample, z, data, census, pop_data, method, call, alpha,
                         regions)
    sample$scales <- scales$sample
    census$scales <- scales$census
    varfun <- scales$variance_function
    # The bootstrap's refits give the census units their own scales from these covariates.
    if (!is.null(B)) census$Z <- varfun$census_Z
  }
  # The coefficients, variance components and area effects do not depend on the census means,
  # which only the EBLUPs of the reported fit use: fitting the sample first lets one walk over
  # the census give the means, the EBPs and the bootstrap errors. The reported fit repeats the
  # same native computation, with the means.
  first <- tryCatch(fit_sample_native(sample$X, z, codes, census$m, method, regions,
                                      sample$scales, sample$weights),
                    error = function(e) stop_fit(e, call))
  params <- list(beta = drop(first$beta), sigma2_u = first$sigma2_u, sigma2_e = first$sigma2_e,
                 sigma2_v = first$sigma2_v)
  effects <- effect_distributions(first)
  if (!is.null(sample$weights)) {
    # The pseudo-EBP of Guadarrama, Molina and Rao (2018): the weighted coefficients and the
    # pseudo-conditional area effects, with the variance components of the unweighted fit; with
    # regions, those of v_r + u_ra under the two-fold model (pseudo_effect_parameters()).
    weighted <- pseudo_effect_parameters(sample$X, z, sample$weights, codes, census$m,
                                         params$sigma2_u, params$sigma2_e, sample$scales,
                                         regions, params$sigma2_v)
    params$beta <- weighted$beta
    effects <- weighted$effects
  } else {
    weighted <- NULL
  }
  seed <- floor(stats::runif(2L) * 2^32)  # the streams' seed, from R's generator
  linked <- census$linked
  boot <- if (!is.null(B)) {
    bootstrap_replicates(params, sample$X, codes, census$m, method, B, linked$unit, regions,
                         sample$weights, sample$scales, varfun$Z, ncores, use_future)
  }
  # What the Monte Carlo work needs and no more, as it travels to every future worker.
  settings <- list(sd_e = sqrt(params$sigma2_e),
                   effects = effects,
                   observed = if (!is.null(linked)) {
                     list(z = z[linked$unit], start = c(0L, cumsum(linked$counts)),
                          w = linked_unit_weights(census, linked))
                   },
                   tr = tr, line = line, L = L, seed = seed, custom = custom, boot = boot,
                   benchmark = names(bench$margins),
                   ncores = ncores, call = call)
  # The bootstrap refits need the census model matrix; the point estimates of a model of plain
  # numeric covariates are read from the census columns themselves.
  reader <- list(census = census, beta = params$beta,
                 plain = if (is.null(boot)) plain_census_columns(census$design, census$columns),
                 chunk_size = check_whole_number(getOption("tavren.chunk_size", 262144L),
                                                 "tavren.chunk_size", call))
  walk <- if (use_future) walk_census_future(reader, settings) else walk_census(reader, settings)
  fit <- fit_transformed(sample, z, census, walk$means, method, regions = regions)
  fit$n_dropped <- sample$n_dropped
  if (!is.null(varfun)) fit <- with_variance_function(fit, varfun, call)
  areas <- data.frame(area = census$labels, n = fit$areas$n, N = census_population_sizes(census))
  result <- structure(list(
    estimates = data.frame(areas, walk$estimates, check.names = FALSE),
    fit = fit, transformation = tr, poverty_line = line, L = L, linked = !is.null(linked),
    dropped = list(sample = sample$n_dropped, census = sum(census$dropped)), call = call),
    class = "tavren_ebp")
  if (!is.null(bench)) bench$fixed <- known_exactly(result)
  direct <- ebp_direct_estimates(sample$y, codes + 1L, census$labels, line,
                                 weights = direct_weights, ncores = ncores)
  result$direct <- direct$table
  result$pop_weights <- pop_weights
  if (!is.null(pop_weights)) result$population_totals <- totals
  result$response <- sample$y  # for the Box-Cox profile likelihood of summary() and plot()
  result$alpha_design <- alpha$Z  # likewise, with the alpha model
  result$transformation$estimated <- is.null(lambda)
  if (!is.null(B)) {
    used <- length(boot)
    warn_left_out_replicates(B, used, call)
    if (!is.null(bench)) {
      walk$sum_sq[, names(bench$margins)] <- benchmarked_squared_errors(walk, bench, used, call)
    }
    result$mse <- data.frame(areas, walk$sum_sq / if (used) used else NA_real_)
    result$bootstrap <- list(B = B, used = used)
  }
  result <- mark_undefined_indicators(mark_unbounded_draws(result), direct$undefined)
  if (is.null(bench)) return(result)
  benchmark_ebp(result, bench, mse_benchmarked = TRUE, call)
}

# The benchmark settings of `bhf_ebp(benchmark = )`, a list of benchmark()'s arguments, for the
# indicator `columns` of the census areas `labels` with `sizes` units, checked before the Monte
# Carlo work; the areas known exactly (`fixed`) are set once the EBPs are (known_exactly()).
check_ebp_benchmark <- function(benchmark, columns, sizes, labels, call) {
  accepted <- c("target", "shares", "type", "by")
  if (!is.list(benchmark) || is.null(names(benchmark)) || !"target" %in% names(benchmark) ||
      !all(names(benchmark) %in% accepted)) {
    stop_input(sprintf(paste("`benchmark` must be NULL or a list with `target` and optionally",
                             "`shares`, `type` and `by`, as benchmark() takes them, not %s."),
                       format_value(benchmark)), call)
  }
  ebp_benchmark_settings(columns, sizes, labels, benchmark$target, benchmark$shares,
                         if (is.null(benchmark$type)) benchmark_types[1L] else benchmark$type,
                         benchmark$by, fixed = NULL, call)
}

# The EBPs and MSEs of the indicators that the native routine leaves NaN where a simulated census
# of the area (or of a bootstrap population) is outside their domain, set to NA, with one warning
# (warn_undefined_indicators()) for them and for the direct estimates of `direct_undefined`
# (estimate_direct_indicators()) that says how many areas each concerns. User indicators must
# return finite numbers and are not concerned.
mark_undefined_indicators <- function(result, direct_undefined = character()) {
  marked <- mark_undefined(result$estimates, result$mse, "ebp")
  result$estimates <- marked$estimate
  if (!is.null(result$mse)) result$mse <- marked$error
  warn_undefined_indicators(c(marked$sentences, direct_undefined),
                            c(if (length(marked$sentences)) undefined_advice[["ebp"]],
                              if (length(direct_undefined)) undefined_advice[["direct"]]),
                            result$call)
  result
}

# One walk over the census, chunk by chunk of about reader$chunk_size units (census_chunks()): each
# chunk is read (read_areas()) and its areas simulated (simulate_areas()), and then dropped, so
# that memory beyond the census is that of one chunk. Returns the covariate `means`, the
# `estimates` and (with `settings$boot`) the bootstrap `sum_sq` of the census areas, one row each,
# and the replicates `boot_ebp` and `boot_truth` of the indicators to benchmark
# (bootstrap_squared_errors()).
walk_census <- function(reader, settings) {
  census <- reader$census
  parts <- lapply(census_chunks(census, reader$chunk_size), function(areas) {
    # The previous chunk's model matrix is garbage by now: a collection of the youngest
    # generation frees it (a millisecond or two), where garbage would otherwise pile up until R's
    # next full collection, which comes late beside a large census.
    gc(full = FALSE)
    read <- simulated_units(read_areas(areas, reader), areas, census)
    c(read["means"], simulate_areas(areas, read$eta, read$X, read$layout, settings, read$scales,
                                    read$Z))
  })
  bind_parts(parts)
}

# The units of a block of census areas `areas` read by read_areas() that the EBP simulates: all
# of them, or, when the census is linked to the sample, those that are not sample units, whose
# responses are observed. Adds their `layout` (labels and offsets from 0) to `read`, and keeps
# their linear predictors `eta` and model-matrix rows `X` only, and with heteroscedastic errors
# their error `scales`.
simulated_units <- function(read, areas, census) {
  read$layout <- sub_layout(census, areas)
  read$layout$weights <- area_unit_weights(census, areas)
  if (!is.null(census$scales)) read$scales <- census$scales[chunk_rows(census, areas)]
  if (!is.null(census$Z)) read$Z <- census$Z[chunk_rows(census, areas), , drop = FALSE]
  linked <- census$linked
  if (is.null(linked)) return(read)
  units <- chunk_rows(census, areas)
  local <- linked$position[linked$position >= units[1L] &
                             linked$position <= units[length(units)]] - units[1L] + 1L
  if (!length(local)) return(read)
  read$eta <- read$eta[-local]
  if (!is.null(read$scales)) read$scales <- read$scales[-local]
  if (!is.null(read$Z)) read$Z <- read$Z[-local, , drop = FALSE]
  if (!is.null(read$X)) read$X <- read$X[-local, , drop = FALSE]
  if (!is.null(read$layout$weights)) read$layout$weights <- read$layout$weights[-local]
  read$layout$start <- c(0L, cumsum(census$N[areas] - linked$counts[areas]))
  read
}

# The observed transformed responses of the census areas `areas` (consecutive indices) when the
# census is linked to the sample, from `observed` (the responses `z` of the linked units, grouped
# by census area at offsets `start`, with their population weights `w` or NULL): the values, their
# weights and their offsets from 0. None without a link.
observed_units <- function(observed, areas) {
  if (is.null(observed)) return(list(z = numeric(0), start = integer(length(areas) + 1L)))
  start <- observed$start[c(areas, areas[length(areas)] + 1L)]
  units <- seq.int(start[1L] + 1L, length.out = start[length(start)] - start[1L])
  list(z = observed$z[units], w = observed$w[units], start = start - start[1L])
}

# The sample units that `link` (NULL, or a column of both `data` and `pop_data`) identifies.
resolve_link <- function(link, data, pop_data, call) {
  if (is.null(link)) return(NULL)
  if (!is.character(link) || length(link) != 1L || is.na(link)) {
    stop_input(sprintf("`link` must be NULL or the name of a column of `data` and `pop_data`, not %s.",
                       format_value(link)), call)
  }
  for (arg in c("data", "pop_data")) {
    if (!link %in% names(if (arg == "data") data else pop_data)) {
      stop_input(sprintf('`link` must name a column of `%s`; there is no column "%s".', arg, link),
                 call)
    }
  }
  data[[link]]
}

# The results of consecutive groups of areas, as one: each element's rows one under the other.
bind_parts <- function(parts) {
  lapply(c(means = "means", estimates = "estimates", sum_sq = "sum_sq", boot_ebp = "boot_ebp",
           boot_truth = "boot_truth"),
         function(name) do.call(rbind, lapply(parts, `[[`, name)))
}

# The Monte Carlo work of the consecutive census areas `areas`, laid out by `layout`, from the
# linear predictors `eta` (and, for the bootstrap, the model matrix X) of their units: the EBPs
# (predict_areas()) and, with `settings$boot`, their bootstrap squared errors and the replicates
# of the indicators to benchmark (bootstrap_squared_errors()). With heteroscedastic errors,
# `scales` holds the units' error scales k, and under a log-linear variance function `Z` their
# covariates, which the bootstrap refits read.
simulate_areas <- function(areas, eta, X, layout, settings, scales = NULL, Z = NULL) {
  c(list(estimates = predict_areas(areas, eta, layout, settings, scales)),
    if (!is.null(settings$boot)) {
      bootstrap_squared_errors(X, eta, areas, layout, settings, scales, Z)
    })
}

# The native fit of the responses z of the sample units (model matrix X, 0-based census area
# codes, m census areas) without census means: its coefficients, variance components and area
# effects, which do not depend on them, estimated by `method` (method III weighted by the design
# `weights` when given); with `regions`, under the two-fold model, and with the error `scales` k
# of heteroscedastic errors, under them. Throws when the fit fails.
fit_sample_native <- function(X, z, codes, m, method, regions = NULL, scales = NULL,
                              weights = NULL) {
  fit_unit_model(unit_model(X, z, codes, m, method, scales, regions, weights = weights))
}

# The fit of bhf_fit() to the transformed response z of the sample units, with the census areas
# and means. The fit sees the columns of the sample's model matrix as plain covariates named x1,
# x2, ...: the formula's terms were expanded once, on the sample, and the census means are of
# those same columns. The coefficients and the model matrix get the model matrix's names back, and
# the fit the sample's terms, so that formula() gives the user's formula (in the base environment,
# as the fit's own formula: it must not hold on to the caller's frame). The fit keeps the call
# of bhf_ebp(), and its warnings speak of EBPs. A weighted sample gives the pseudo-EBLUP fit.
fit_transformed <- function(sample, z, census, means, method, call = sys.call(-1L),
                            regions = NULL) {
  columns <- colnames(sample$X)
  intercept <- "(Intercept)" %in% columns
  covariates <- setdiff(columns, "(Intercept)")
  plain <- paste0("x", seq_along(covariates))
  frame <- stats::setNames(as.data.frame(sample$X[, covariates, drop = FALSE]), plain)
  frame$z <- z
  pop_means <- data.frame(area = census$labels,
                          stats::setNames(as.data.frame(means[, covariates, drop = FALSE]), plain))
  # The base environment: the fit keeps its formula, which must not hold on to this frame.
  formula <- stats::reformulate(if (length(plain)) plain else "1", response = "z",
                                intercept = intercept, env = baseenv())
  # A census that contains the sample gives the areas' sizes, and the EBLUPs their
  # finite-population correction; otherwise the census is a model of the population.
  pop_sizes <- if (!is.null(census$linked)) {
    data.frame(area = census$labels, N = census_population_sizes(census))
  }
  area <- list(values = as.character(sample$area), key = "area", column = NULL)
  frame_sample <- model_sample(formula, frame, area, stats::na.fail, call, sample$weights,
                               scales = sample$scales)
  fit <- if (is.null(regions)) {
    fit_sample(frame_sample, pop_means, pop_sizes, "area", method, call, predictor = "EBP",
               pseudo = !is.null(sample$weights))
  } else {
    # The regions of the census areas, as census_region_codes() checked them.
    fit_twofold(frame_sample, match_populations(pop_means, pop_sizes, "area", frame_sample, call),
                regions, "region", "area", method, call, predictor = "EBP",
                pseudo = !is.null(sample$weights))
  }
  names(fit$coefficients) <- columns
  dimnames(fit$vcov) <- list(columns, columns)
  colnames(fit$design$X) <- columns
  fit$terms <- sample$terms
  environment(fit$terms) <- baseenv()
  fit
}

# EBPs (standard, then custom indicators) of the census areas `areas`, consecutive indices, from
# the linear predictors `eta` of their units grouped by area: area k of `layout` (its labels and
# offsets `start`, from 0) holds units start[k] + 1, ..., start[k + 1]. The streams are those of
# the areas' census indices, so any grouping of the areas gives the same EBPs.
predict_areas <- function(areas, eta, layout, settings, scales = NULL) {
  s <- settings
  simulate_indicators(areas, eta, layout, s$observed,
                      list(mean = s$effects$mean[areas], sd = s$effects$sd[areas]),
                      s$sd_e, scales, s$L, s$seed, s)
}

# The averages over L simulated censuses of the indicators (standard, then custom) of the census
# areas `areas`, laid out as in predict_areas(), whose simulated units are eta + u_a + e with area
# effects u_a ~ N(effects$mean[k], effects$sd[k]^2) (one entry per area of `areas`) and errors
# e ~ N(0, sd_e^2) (with error `scales` k, one per unit of eta, N(0, sd_e^2 k^2)), transformed
# back, beside the transformed responses of the census units linked to the sample, `observed`
# (as settings$observed, NULL without a link). Replicate l of an area draws from the stream of
# `seed`, the area's census index and l, for the standard indicators natively and for the custom
# ones in R.
simulate_indicators <- function(areas, eta, layout, observed, effects, sd_e, scales, L, seed,
                                settings) {
  s <- settings
  type <- transform_codes[[s$tr$type]]
  observed <- observed_units(observed, areas)
  # The spread of every unit with scales; without them, the empty vector of a common spread.
  sd_units <- if (is.null(scales)) numeric(0) else unit_spreads(sd_e, scales)
  # as.double(NULL), no weights, is the empty vector of the unweighted indicators.
  estimates <- ebp_point_cpp(eta, layout$start, observed$z, observed$start, effects$mean,
                             effects$sd, sd_e, type, s$tr$shift, s$tr$lambda, s$line, L, seed,
                             areas[1L] - 1L, s$ncores, as.double(layout$weights),
                             as.double(observed$w), sd_units)
  colnames(estimates) <- indicator_names
  if (!length(s$custom)) return(estimates)
  values <- vapply(seq_along(areas), function(k) {
    units <- chunk_rows(layout, k)
    linked <- chunk_rows(list(start = observed$start), k)
    draws <- ebp_draw_area_cpp(eta[units], observed$z[linked], effects$mean[k], effects$sd[k],
                               sd_e, type, s$tr$shift, s$tr$lambda, L, seed, areas[k] - 1L,
                               if (length(sd_units)) sd_units[units] else sd_units)
    # The draws are the simulated units, then the observed ones, as are their weights.
    weights <- if (!is.null(layout$weights)) c(layout$weights[units], observed$w[linked])
    average_custom_indicators(s$custom, draws, s$line, layout$labels[k], s$call, weights)
  }, numeric(length(s$custom)))
  cbind(estimates, matrix(values, length(areas), length(s$custom), byrow = TRUE,
                          dimnames = list(NULL, names(s$custom))))
}

# walk_census() with the Monte Carlo work split across the workers of the future framework:
# consecutive groups of areas with about equal numbers of census units, future_groups_per_worker
# per worker. The calling process reads the census rows of a group, chunk by chunk, and sends the
# group's linear predictors (8 bytes a unit; with the bootstrap, its model matrix too) to a
# worker as the arguments of a future, so that any backend works; it then reads the next group
# while the workers simulate, so that only the first group's reading waits. Sending the census
# rows themselves would cost the caller more than reading them (R's sockets carry about 300 MB/s)
# and keep the workers idle while they arrive. A future's arguments are kept until its value is
# collected, and a future starts only once the oldest pending value is in (asking every pending
# future whether it is done, as future() does while no worker is free, took a third of a core
# from the workers): beside the census, the caller holds the linear predictors (and model
# matrices) of at most workers + 1 groups. Results are those of walk_census().
walk_census_future <- function(reader, settings) {
  census <- reader$census
  workers <- min(future::nbrOfWorkers(), census$m)
  groups <- split(seq_len(census$m),
                  area_groups(census, min(census$m, future_groups_per_worker * workers)))
  means <- parts <- vector("list", length(groups))
  pending <- list()
  collect_oldest <- function() {
    parts[[pending[[1L]]$group]] <<- future::value(pending[[1L]]$future)
    pending <<- pending[-1L]
  }
  for (g in seq_along(groups)) {
    areas <- groups[[g]]
    reads <- lapply(census_chunks(sub_layout(census, areas), reader$chunk_size), function(local) {
      gc(full = FALSE)  # as in walk_census()
      read <- simulated_units(read_areas(areas[local], reader), areas[local], census)
      if (is.null(settings$boot)) read$X <- NULL
      read
    })
    means[[g]] <- do.call(rbind, lapply(reads, `[[`, "means"))
    # One argument list: each global is a round trip to the worker.
    job <- list(areas = areas, eta = unlist(lapply(reads, `[[`, "eta"), use.names = FALSE),
                X = do.call(rbind, lapply(reads, `[[`, "X")),
                scales = unlist(lapply(reads, `[[`, "scales"), use.names = FALSE),
                Z = do.call(rbind, lapply(reads, `[[`, "Z")),
                layout = list(labels = census$labels[areas],
                              start = c(0L, cumsum(unlist(lapply(reads, function(r) {
                                diff(r$layout$start)
                              })))),
                              weights = unlist(lapply(reads, function(r) r$layout$weights),
                                               use.names = FALSE)),
                settings = settings)
    # A worker is freed by collecting the oldest value, which waits on its connection; future()
    # itself would wait for a free worker by polling every worker, at the workers' expense.
    while (length(pending) >= workers) collect_oldest()
    task <- future::future(do.call(simulate_areas, job),
                           globals = list(simulate_areas = simulate_areas, job = job),
                           packages = "tavren", seed = NULL)
    rm(reads, job)
    pending[[length(pending) + 1L]] <- list(group = g, future = task)
  }
  while (length(pending)) collect_oldest()
  walk <- bind_parts(parts)  # the workers' parts have no means: the caller read them
  walk$means <- do.call(rbind, means)
  walk
}
future_groups_per_worker <- 4L

# Group of each census area when the areas are split into `groups` consecutive groups of about
# equal numbers of census units.
area_groups <- function(census, groups) {
  N <- census$start[census$m + 1L]
  pmin((as.double(census$start[-(census$m + 1L)]) * groups) %/% max(N, 1), groups - 1L)
}

check_use_future <- function(use_future, call = sys.call(-1L)) {
  if (!isTRUE(use_future) && !isFALSE(use_future)) {
    stop_input(sprintf("`use_future` must be TRUE or FALSE, not %s.", format_value(use_future)),
               call)
  }
  if (use_future && !requireNamespace("future", quietly = TRUE)) {
    stop_input("`use_future = TRUE` needs the package future; install it or use FALSE.", call)
  }
}

# The conditional distributions of the census areas' effects given the sample, as the native fit
# `res` gives them (for the two-fold model those of v_r + u_ra).
effect_distributions <- function(res) {
  list(mean = drop(res$effect_mean), sd = drop(res$effect_sd))
}
