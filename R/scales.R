# Exact rescaling of inputs whose unit the statistics do not depend on, so that their sums of
# squares stay within the range of doubles.

# The power of 2 at or below the largest absolute value of `x` (1 where that is 0 or there is
# no value): dividing by it is exact in floating point, so data of ordinary magnitude give the
# results they would give unscaled. min() and max() rather than range(), which copies names.
power_of_two <- function(x) {
  largest <- if (length(x)) max(-min(x), max(x)) else 0
  if (largest == 0) 1 else 2^floor(log2(largest))
}

# Design or population weights `w` (positive, finite) divided by power_of_two(): every
# estimator that reads them (the Hajek means and their variances, beta_w and its sandwich
# covariance, the within-area shares w~_ij, the weighted indicators) is unchanged by w -> c w,
# but sums of w^2 under- or overflow for weights near 1e-300 or 1e300. NULL stays NULL.
scale_free_weights <- function(w) {
  if (is.null(w)) return(NULL)
  w / power_of_two(w)
}
