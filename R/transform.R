# Transformations of the response before the fit: none, log with a shift, and Box-Cox with its
# parameter estimated in the core by the profile likelihood of the whole model (src/profile.h).

# Codes of the transformations shared with the native back-transformation (src/ebp.h).
transform_codes <- c(none = 0L, log = 1L, box_cox = 2L)

# The transformation to apply to `y`: its type, shift and (for Box-Cox) lambda, validated; a
# Box-Cox lambda of NULL is to be estimated under the whole model (estimate_box_cox()).
# `shift` is a number added to y before the transformation, or "auto" for the smallest whole
# shift that makes every value at least 1 (0 when y is already positive).
resolve_transform <- function(transformation, shift, lambda, y, call = sys.call(-1L)) {
  type <- check_choice(transformation, names(transform_codes), "transformation", call)
  if (type == "none") return(list(type = type, shift = 0, lambda = 1))
  if (identical(shift, "auto")) {
    shift <- if (min(y) > 0) 0 else ceiling(1 - min(y))
  } else if (!is.numeric(shift) || length(shift) != 1L || !is.finite(shift)) {
    stop_input(sprintf('`shift` must be one finite number or "auto", not %s.', format_value(shift)),
               call)
  }
  if (min(y) + shift <= 0) {
    stop_input(sprintf(paste("The response must be positive after the shift under the %s",
                             "transformation; its minimum plus `shift` is %s. Use `shift = \"auto\"`",
                             "or a larger `shift`."), type, format(min(y) + shift)), call)
  }
  if (type == "log") return(list(type = type, shift = shift, lambda = 0))
  if (!is.null(lambda) && (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda))) {
    stop_input(sprintf("`lambda` must be NULL (estimated) or one finite number, not %s.",
                       format_value(lambda)), call)
  }
  list(type = type, shift = shift, lambda = lambda)
}

# Box-Cox (1964) transformation of positive y: (y^lambda - 1) / lambda, log(y) at lambda = 0, by
# the core (box_cox() in src/transform.h), which the profile likelihood of lambda and the
# back-transformation share: expm1(lambda log(y)) / lambda, continuous through 0, and log(y)
# below kBoxCoxZero.
box_cox <- function(y, lambda) {
  box_cox_cpp(as.double(y), as.double(lambda))
}

# The transformed response of a resolved transformation.
transform_response <- function(y, tr) {
  switch(tr$type, none = y, log = log(y + tr$shift), box_cox = box_cox(y + tr$shift, tr$lambda))
}

# The Box-Cox lambda in [-2, 2] of the model description `model` (unit_model() with the response `y`
# on its own scale and a Box-Cox `transformation` whose lambda is NULL) that maximises the
# profile (restricted) likelihood of its whole model, regions, error scales and alpha model
# included, with the Jacobian weighted by (n - p) / n under REML and 1 under ML, so that it does
# not depend on the unit of y (src/profile.h): a grid, Brent's search and one Newton step, in the
# core. Throws when no lambda can be fitted.
estimate_box_cox <- function(model) {
  box_cox_lambda_cpp(model)
}

# The profile log-likelihood of estimate_box_cox() at each of `lambda`, -Inf where the fit fails.
box_cox_profile <- function(lambda, model) {
  box_cox_profile_cpp(model, as.double(lambda))
}
box_cox_range <- c(-2, 2)

# The EBPs and MSEs that simulated values without a finite back-transform made infinite or
# undefined, set to NA, with one warning of class tavren_warning_transform_range. Under Box-Cox
# with lambda < 0 the transformed response is bounded above, z < -1 / lambda (as
# (y + shift)^lambda > 0), while the model's normal draws are not: a draw at or beyond the bound
# has no value of the response, and the back-transformation gives it the inverse's limit there,
# +Inf (BackTransform in src/ebp.cpp); a draw just below the bound overflows to +Inf as well.
# Such a value lies above every finite one, so the head count and the poverty gap, which ask only
# whether a value is below the poverty line, stay exact, as do the quantiles below it; the mean,
# the Gini coefficient, the quintile share ratio and the quantiles it reaches are infinite or
# undefined. Redrawing the value inside the bound (the normal truncated to the transformation's
# range) would not mend them: for -1 <= lambda < 0 the truncated normal's density of
# t = lambda z + 1 is positive at t = 0, where y + shift = t^(1 / lambda) has a pole of order
# -1 / lambda >= 1, so its mean is infinite, and a finite Monte Carlo mean would only hide that.
# An area's simulated mean is +Inf exactly when one of its values is (none is -Inf), which finds
# the areas, in the EBPs and in the bootstrap populations.
mark_unbounded_draws <- function(result) {
  ebp <- !is.finite(result$estimates$mean)
  mse <- !ebp & (if (is.null(result$mse)) FALSE else !is.finite(result$mse$mean))
  if (!any(ebp | mse)) return(result)
  for (name in indicator_names) {
    undefined <- ebp & !is.finite(result$estimates[[name]])
    result$estimates[[name]][undefined] <- NA
    if (!is.null(result$mse)) {
      # The MSE of an EBP that is NA measures nothing, whatever the bootstrap populations gave.
      result$mse[[name]][undefined | ((ebp | mse) & !is.finite(result$mse[[name]]))] <- NA
    }
  }
  tr <- result$transformation
  bound <- if (tr$type == "box_cox" && tr$lambda < 0) {
    sprintf(paste(" (under the Box-Cox transformation with lambda = %s, transformed values of %s",
                  "or more are beyond every value of the response)"),
            format(signif(tr$lambda, 4)), format(signif(-1 / tr$lambda, 4)))
  }
  areas <- function(which) {
    sprintf("%d area%s (%s)", sum(which), if (sum(which) == 1L) "" else "s",
            format_labels(result$estimates$area[which]))
  }
  what <- if (any(ebp)) {
    sprintf("Simulated values of %s have no finite back-transform%s: their EBPs%s of the mean",
            areas(ebp), if (is.null(bound)) "" else bound,
            if (is.null(result$mse)) "" else " and MSEs")
  } else {
    sprintf(paste("Values of the bootstrap populations of %s have no finite back-transform%s:",
                  "their MSEs of the mean"), areas(mse), if (is.null(bound)) "" else bound)
  }
  more <- if (any(ebp) && any(mse)) {
    sprintf(", as are those MSEs of %s, whose bootstrap populations have such values", areas(mse))
  } else ""
  fix <- if (is.null(bound)) {
    "Check the transformation and the fit of the model."
  } else {
    paste('Use a transformation without that bound: `transformation = "log"`, or a fixed',
          "`lambda` of 0 or more.")
  }
  warning(warningCondition(
    paste0(what, ", and of the quantiles, the Gini coefficient and the quintile share ratio ",
           "where these values reach them, are NA", more, ". Their head counts and poverty gaps ",
           "stand, as such values lie above any poverty line. ", fix),
    class = c("tavren_warning_transform_range", "tavren_warning"), call = result$call))
  result
}
