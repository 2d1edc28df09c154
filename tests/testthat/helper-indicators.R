# Reference definitions of the standard indicators and the fixed vectors they are checked on.

# The indicators written out in R: quantiles of type 7, FGT of Foster, Greer and Thorbecke (1984),
# the Gini coefficient as the mean absolute difference over twice the mean, and the quintile share
# ratio of the totals beyond the 20 % and 80 % quantiles.
plain_indicators <- function(y, line) {
  q <- quantile(y, c(0.2, 0.8), names = FALSE)
  c(mean = mean(y), quantile(y, c(0.1, 0.25, 0.5, 0.75, 0.9), names = FALSE),
    fgt0 = mean(y < line), fgt1 = mean(pmax(line - y, 0) / line),
    gini = sum(abs(outer(y, y, "-"))) / (2 * length(y)^2 * mean(y)),
    qsr = sum(y[y > q[2]]) / sum(y[y <= q[1]]))
}

# Vectors with ties, a constant one, a single value and a wide spread, each with its poverty line.
indicator_cases <- list(list(y = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5), line = 3),
                        list(y = exp(seq(-1, 2, length.out = 40)), line = 1.5),
                        list(y = c(10, 10, 10, 10, 10), line = 10),
                        list(y = 7, line = 20),
                        list(y = c(0.5, 100, 2, 2, 30, 0.1), line = 1))

# The weighted median of direct_indicators() written out: the sorted values placed at the
# midpoints P_k of their weight shares, interpolated at P_1 + (P_n - P_1) / 2.
weighted_median <- function(y, w) {
  o <- order(y)
  P <- cumsum(w[o]) - w[o] / 2
  stats::approx(P, y[o], P[1] + (P[length(P)] - P[1]) / 2)$y
}

# The Hajek ratio sum(w z) / sum(w) of every area.
hajek_by_area <- function(z, w, area) {
  as.vector(tapply(w * z, area, sum) / tapply(w, area, sum))
}
