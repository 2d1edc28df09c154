# Thin wrappers around the native routines. They pass their arguments on unchanged: the caller
# prepares storage types, 0-based area codes and sizes.

bhf_fit_cpp <- function(X, y, area, m, reml, Xmean, Npop) {
  .Call(`_tavren_bhf_fit_cpp`, X, y, area, m, reml, Xmean, Npop)
}
