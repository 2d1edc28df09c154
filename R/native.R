# Thin wrappers around the native routines. They pass their arguments on unchanged: the caller
# prepares storage types, 0-based area codes and sizes.

bhf_fit_cpp <- function(X, y, area, m, reml, Xmean, Npop) {
  .Call(`_tavren_bhf_fit_cpp`, X, y, area, m, reml, Xmean, Npop)
}

pbmse_bhf_cpp <- function(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml, ncores) {
  .Call(`_tavren_pbmse_bhf_cpp`, X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml, ncores)
}

bhf_design_summaries_cpp <- function(X, area, m) {
  .Call(`_tavren_bhf_design_summaries_cpp`, X, area, m)
}

pbmse_summaries_cpp <- function(XtX, area_means, counts, to_user, from_user, Xmean, Npop, beta,
                                sigma2_u, sigma2_e, B, reml, ncores) {
  .Call(`_tavren_pbmse_summaries_cpp`, XtX, area_means, counts, to_user, from_user, Xmean, Npop,
        beta, sigma2_u, sigma2_e, B, reml, ncores)
}
