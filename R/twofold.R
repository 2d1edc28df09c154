# Areas nested in regions: the regions of the sample and of the population tables, checked
# against each other, and the fit of the two-fold nested-error model.

# The region of each unit and the name of the region column of the population tables, as
# resolve_area() gives the area; NULL without regions.
resolve_region <- function(region, data, call) {
  if (is.null(region)) return(NULL)
  region <- column_or_rows(region, "region", data, call, "NULL, a column name or have one value")
  list(values = region$values, key = if (is.null(region$column)) "region" else region$column)
}

# Region labels must be numbers, text or a factor's levels, none of them missing; `arg` names
# where they come from.
check_region_labels <- function(values, arg, call) {
  if (!is.atomic(values) || !is.null(dim(values)) || is.complex(values) || is.raw(values)) {
    stop_input(sprintf("`%s` must hold region labels (numbers, text or a factor), not %s.", arg,
                       describe_type(values)), call)
  }
  if (anyNA(values)) {
    stop_input(sprintf("`%s` must not have missing region labels; %d are missing (first in row %d).",
                       arg, sum(is.na(values)), which(is.na(values))[1L]), call)
  }
  if (is.factor(values)) levels(values)[values] else values
}

# The one region of each area of `area_index` (1..d) from the region labels of its units; an
# area whose units lie in two regions is an input error that names it and both regions.
region_of_areas <- function(values, area_index, area_labels, arg, call) {
  first <- match(seq_along(area_labels), area_index)
  region <- values[first]
  split_at <- which(values != region[area_index])
  if (length(split_at)) {
    a <- area_index[split_at[1L]]
    areas <- unique(area_index[split_at])
    stop_input(sprintf(paste("`%s` must be constant within each area: area %s has units in regions",
                             "%s and %s (%d area%s in more than one region). Areas of the same",
                             "label in different regions are different areas: give them",
                             "unique labels, such as paste(region, area)."),
                       arg, format_labels(area_labels[a]), format_labels(region[a]),
                       format_labels(values[split_at[1L]]), length(areas),
                       if (length(areas) == 1L) "" else "s"), call)
  }
  region
}

# The region codes (1-based) of the m areas of `pop` (match_populations()) and the region labels:
# the regions of the population table's areas, from its region column, followed by those of
# the sampled areas that it leaves out. `table_regions` has one label per area of the table.
# A sampled area must lie in the same region in the sample and in the table, the sample must
# span at least two regions, and the region variance must be identifiable
# (check_region_contrasts()).
match_regions <- function(sample_regions, table_regions, pop, pop_arg, call) {
  labels <- unique(table_regions)
  sample_code <- match_labels(sample_regions, labels, pop_arg, call)
  extra <- unique(sample_regions[is.na(sample_code)])
  labels <- c(labels, extra)
  sample_code[is.na(sample_code)] <- length(labels) - length(extra) +
    match(sample_regions[is.na(sample_code)], extra)
  codes <- integer(pop$m)
  codes[seq_len(pop$M)] <- match(table_regions, labels)
  in_table <- pop$area_code <= pop$M
  clash <- which(in_table & codes[pop$area_code] != sample_code)
  if (length(clash)) {
    k <- clash[1L]
    stop_input(sprintf(paste("Each area must lie in one region: area %s is in region %s in `data`",
                             "but in region %s in `%s` (%d area%s in conflict)."),
                       format_labels(pop$labels[pop$area_code[k]]),
                       format_labels(sample_regions[k]), format_labels(labels[codes[pop$area_code[k]]]),
                       pop_arg, length(clash), if (length(clash) == 1L) "" else "s"), call)
  }
  codes[pop$area_code[!in_table]] <- sample_code[!in_table]
  sampled <- unique(codes[pop$area_code])
  if (length(sampled) < 2L) {
    stop_input(sprintf(paste("`region` must have at least two sampled regions, not %d: the",
                             "variance of the region effects cannot be estimated from one; fit",
                             "without `region`."), length(sampled)), call)
  }
  check_region_contrasts(codes[pop$area_code], labels, call)
  list(codes = codes, labels = labels)
}

# The fewest contrasts between areas of one region for which the two-fold fit is not flagged as
# resting on too few (check_region_contrasts()).
min_region_contrasts <- 5L

# Whether the sample tells the region effects apart from the area effects, from the region codes
# `area_codes` (into `labels`) of the sampled areas. A region with d_r sampled areas gives d_r - 1
# contrasts of areas within it, the only part of the data in which the area effects vary without
# the region effects; over the regions they are nu = d - G degrees of freedom (d sampled areas, G
# sampled regions), those of the within-region mean square of the nested analysis of variance
# (Searle, Casella and McCulloch 1992, sec. 4.5). With nu = 0 the covariance of the sample is
# sigma2_e I + (sigma2_u + sigma2_v) Z Z': the likelihood is flat along sigma2_u + sigma2_v and
# any split is arbitrary, an input error. With 0 < nu < min_region_contrasts the split rests on a
# handful of contrasts: in simulated samples of 30 areas (sigma2_u = sigma2_v = 0.3, 6 units an
# area) sigma2_u was estimated as 0 in 20 to 42 % of them for nu = 1 to 3 and the region share of
# sigma2_u + sigma2_v spanned 0 to 1 between its 10 % and 90 % quantiles, against 10 % at 0 and
# a median of sigma2_u at its truth from nu = 5 on (bench/twofold-regions.R): a classed warning.
check_region_contrasts <- function(area_codes, labels, call) {
  areas <- tabulate(area_codes, length(labels))
  nu <- sum(pmax(areas - 1L, 0L))
  shared <- labels[areas > 1L]
  if (nu == 0L) {
    stop_input(sprintf(paste("`region` must put two or more sampled areas in some region: each of",
                             "the %d sampled regions has one, so the region effects cannot be told",
                             "apart from the area effects (the likelihood depends on sigma2_u +",
                             "sigma2_v alone). Fit without `region`, or give coarser regions."),
                       sum(areas > 0L)), call)
  }
  if (nu < min_region_contrasts) {
    warning(warningCondition(
      sprintf(paste("The split of the effects' variance between regions and areas rests on %d",
                    "contrast%s of areas within region%s %s (sampled areas less sampled regions,",
                    "fewer than %d): sigma2_v and sigma2_u are unreliable apart. Fit without",
                    "`region`, or give coarser regions with several sampled areas each."),
              nu, if (nu == 1L) "" else "s", if (length(shared) == 1L) "" else "s",
              format_labels(shared), min_region_contrasts),
      class = c("tavren_warning_identifiability", "tavren_warning"), call = call))
  }
}

# The region label of every area of a census (`pop_data`, area column `key`, region column
# `region_key`), in the order of `area_labels`, the census areas of census_tables().
census_regions <- function(pop_data, key, region_key, area_labels, call) {
  if (!region_key %in% names(pop_data)) {
    stop_input(sprintf('`pop_data` must have the region column "%s".', region_key), call)
  }
  values <- check_region_labels(pop_data[[region_key]], "pop_data", call)
  index <- match_labels(pop_data[[key]], area_labels, "pop_data", call)
  kept <- !is.na(index)
  region_of_areas(values[kept], index[kept], area_labels, "pop_data", call)
}

# The region label of each sampled area of `sample` (model_sample()) from the regions `region`
# (resolve_region(), values of the units kept), checked.
sample_region_labels <- function(region, sample, call) {
  values <- check_region_labels(region$values, "region", call)
  region_of_areas(values, sample$unit_area, sample$labels, "region", call)
}

# The regions of match_regions() as the native routines take them: `area_region`, the 0-based
# region code of each area, and `n`, the number of regions.
native_regions <- function(regions) {
  list(area_region = regions$codes - 1L, n = length(regions$labels))
}

# The fit of the two-fold model to the sample `sample` (model_sample()) whose units lie in the
# regions `region` (resolve_region(), values of the units kept), with the areas of the
# population tables and their regions `table_regions`.
fit_twofold_sample <- function(sample, region, table_regions, pop_means, pop_sizes, key, method,
                               call, pop_arg = "pop_means", pseudo = FALSE) {
  sample_regions <- sample_region_labels(region, sample, call)
  pop <- match_populations(pop_means, pop_sizes, key, sample, call)
  regions <- match_regions(sample_regions, table_regions, pop, pop_arg, call)
  fit_twofold(sample, pop, regions, region$key, key, method, call, pseudo = pseudo)
}

# The two-fold fit of `sample` with the areas of `pop` (match_populations()) in the regions
# `regions` (match_regions(), checked), named by the column `region_key`; heteroscedastic with
# the sample's error scales, if it has them. Its warnings speak of the `predictor` built on it.
# With `pseudo`, the two-fold pseudo-EBLUPs of the sample's weights (pseudo_eblup_result()).
fit_twofold <- function(sample, pop, regions, region_key, key, method, call,
                        predictor = "EBLUP", pseudo = FALSE) {
  res <- tryCatch(
    fit_unit_model(sample_unit_model(sample, pop, method,
                         list(area_region = regions$codes - 1L, n = length(regions$labels)))),
    error = function(e) stop_fit(e, call))
  if (!res$convergence) {
    warning(warningCondition(twofold_convergence_message(res, predictor), call = call,
                             class = c("tavren_warning_convergence", "tavren_warning")))
  } else if (res$sigma2_u == 0) {
    warning(warningCondition(
      sprintf(paste("The area-effect variance is estimated as 0: the %ss keep the region effects",
                    "but no area effect of their own."), predictor),
      class = c("tavren_warning_boundary", "tavren_warning"), call = call))
  }
  if (res$convergence && res$sigma2_v == 0) {
    warning(warningCondition(
      paste("The region-effect variance is estimated as 0: the fit is that of the nested-error",
            "model without regions, and areas outside the sample are synthetic."),
      class = c("tavren_warning_boundary", "tavren_warning"), call = call))
  }
  if (pseudo) res <- pseudo_eblup_result(res, sample, pop, native_regions(regions))
  fit <- new_tavren_fit(res, sample, pop, method, key, call)
  fit <- add_regions(fit, res, pop, regions, region_key)
  if (pseudo) fit$pseudo <- c(res$pseudo, list(sampled_gamma = res$pseudo$gamma[pop$area_code]))
  fit
}

# The largest ratio sigma2 / sigma2_e that the two-fold search tries (kMaxRatio, src/twofold.cpp).
max_variance_ratio <- 1e8

# The variance ratios of a two-fold fit (or native result) `x` that the search left at the largest
# ratio tried, by name: those whose likelihood still rose there.
capped_ratios <- function(x) {
  ratios <- c(`sigma2_u / sigma2_e` = x$sigma2_u, `sigma2_v / sigma2_e` = x$sigma2_v) / x$sigma2_e
  names(ratios)[ratios >= max_variance_ratio * (1 - 1e-9)]
}

# The warning of a two-fold search (fit or native result `x`) that did not converge, with what it
# means for the `predictor`. Either a ratio rose to the largest tried, as when the response hardly
# varies within areas (sigma2_u / sigma2_e) or regions (sigma2_v / sigma2_e), and sigma2_e is
# close to 0; or the search stopped at its cap of Newton steps, or where no step within its
# trust region raised the likelihood, short of the maximum.
twofold_convergence_message <- function(x, predictor = "EBLUP") {
  capped <- capped_ratios(x)
  if (length(capped)) {
    return(paste(
      sprintf(paste("The two-fold variance search did not converge: the likelihood still rises at",
                    "the largest %s %s tried (1e8), as when the response hardly varies within %s.",
                    "The unit variance is then close to 0,"),
              if (length(capped) == 1L) "ratio" else "ratios", paste(capped, collapse = " and "),
              if (capped[1L] == "sigma2_u / sigma2_e") "areas" else "regions"),
      if (predictor == "EBP") {
        paste("the simulated censuses lack the units' spread within areas, on which the EBPs of",
              "poverty and inequality indicators depend,")
      },
      "and the bootstrap MSEs understate the error."))
  }
  sprintf(paste("The two-fold variance search stopped before it converged, at",
                "sigma2_u / sigma2_e = %s and sigma2_v / sigma2_e = %s: its Newton steps (at most",
                "200) ended without settling on the likelihood's maximum, so the variance",
                "components, and the %ss and MSEs built on them, may be off. Compare them with",
                "another fit of the same model (lme4::lmer() with the effects (1 | region/area),",
                "say), and fit without `region` where the region effects are not needed."),
          format(signif(x$sigma2_u / x$sigma2_e, 4L)), format(signif(x$sigma2_v / x$sigma2_e, 4L)),
          predictor)
}

# The two-fold parts of a tavren_fit: sigma2_v, the region table (`region`, sample units `n`,
# sampled areas `areas`, predicted effect `v`, NA in regions without sample, and the EBLUP of the
# region's mean, region_means()), the region and
# region effect of every area, and in `sampled_u` the total predicted effect v + u of each
# sampled area, which the conditional fitted values add; and `standardised_effects`, the predicted effects over their
# standard deviations under the model (beta and the variance components known), for summary()'s
# checks of normality: `area`, the sampled areas' own effects u_a, and `region`, the sampled
# regions' effects v_r, none for a variance estimated as 0. The native fit computes them
# (standardise_effects(), src/twofold.cpp): Var(v_r) = sigma2_v (1 - 1 / D_r) and
# Var(u_a) = sigma2_u gamma_a - sigma2_v gamma_a^2 / D_r, D_r = 1 + gamma_v W_r and gamma_a the
# one-fold shrinkage (Marhuenda et al. 2017, sec. 2).
add_regions <- function(fit, res, pop, regions, region_key) {
  v <- drop(res$v)
  code_of_area <- regions$codes
  units <- tabulate(code_of_area[pop$codes], length(regions$labels))
  areas <- tabulate(code_of_area[pop$area_code], length(regions$labels))
  fit$sigma2_v <- res$sigma2_v
  fit$regions <- data.frame(region = regions$labels, n = units, areas = areas, v = v)
  keep <- seq_len(pop$M)
  fit$areas <- data.frame(fit$areas["area"], region = regions$labels[code_of_area[keep]],
                          fit$areas[setdiff(names(fit$areas), c("area", "u", "eblup"))],
                          v = v[code_of_area[keep]], fit$areas[c("u", "eblup")])
  fit$regions$eblup <- region_means(fit$areas$eblup, pop$Npop[keep], code_of_area[keep],
                                     length(regions$labels))
  fit$region_key <- region_key
  fit$sampled_u <- drop(res$effect_mean)[pop$area_code]
  fit$design$area_region <- code_of_area - 1L
  fit$design$n_regions <- length(regions$labels)
  fit$effects <- list(mean = drop(res$effect_mean), sd = drop(res$effect_sd))
  sampled_v <- drop(res$standardised_v)[sort(unique(code_of_area[pop$area_code]))]
  fit$standardised_effects <- list(
    area = if (res$sigma2_u > 0) drop(res$standardised_u)[pop$area_code] else numeric(0),
    region = if (res$sigma2_v > 0) sampled_v else numeric(0))
  fit
}

# The EBLUPs of the means of `k` regions from the EBLUPs `eblup` of their areas, of population
# sizes N, in the regions `region` (codes 1..k): the population-weighted means of the area EBLUPs,
# since the BLUP of a linear combination of area means is that combination of their BLUPs
# (Henderson 1975). NA for a region with an area of unknown size or without areas predicted.
region_means <- function(eblup, N, region, k) {
  sums <- vapply(split(seq_along(eblup), factor(region, seq_len(k))), function(a) {
    sum(N[a] * eblup[a]) / sum(N[a])
  }, numeric(1))
  ifelse(is.finite(sums), sums, NA_real_)
}

# The region labels of the areas of `pop_means`, from its column `key`.
table_region_column <- function(pop_means, key, call) {
  if (!is.data.frame(pop_means) || !key %in% names(pop_means)) {
    stop_input(sprintf('`pop_means` must have the region column "%s" with the region of each area.',
                       key), call)
  }
  check_region_labels(pop_means[[key]], "pop_means", call)
}

# ranef() of a two-fold fit: one row per sampled area with its region, the region's predicted
# effect `v` and the area's own `u`.
twofold_effects <- function(fit) {
  sampled <- !is.na(fit$areas$u)
  data.frame(fit$areas[sampled, c("area", "region", "v", "u")], row.names = NULL)
}

# The MSE of a two-fold fit is the bootstrap's.
check_twofold_mse <- function(method, call) {
  if (method != "bootstrap") {
    stop_input('A fit with regions has the bootstrap MSE only: use `method = "bootstrap"`.', call)
  }
}

# The regions of bhf_ebp()'s census areas: `area_region`, the 0-based region code of each of the
# census$m areas, and `n`, the number of regions, for the native routines; `codes` (1-based) and
# `labels` (match_regions()) for the reported fit. Checked as bhf_fit() checks them.
census_region_codes <- function(region, sample, data, pop_data, key, census, call) {
  values <- check_region_labels(region$values[kept_data_rows(sample, data)], "region", call)
  sample_regions <- region_of_areas(values, sample$unit_area, sample$labels, "region", call)
  census_labels <- census_regions(pop_data, key, region$key, census$labels, call)
  first_unit <- match(seq_along(sample$labels), sample$unit_area)
  pop <- list(m = census$m, M = census$m, labels = census$labels,
              area_code = census$codes[first_unit] + 1L)
  regions <- match_regions(sample_regions, census_labels, pop, "pop_data", call)
  c(regions, native_regions(regions))
}
