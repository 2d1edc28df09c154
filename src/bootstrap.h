// bootstrap.h: parametric bootstrap estimates of the mean squared error of the EBLUPs.
#pragma once
#include <RcppArmadillo.h>

#include "design.h"

// Bootstrap MSE of the EBLUPs of the m area means under the nested-error model with parameters
// beta, sigma2_u and sigma2_e: B replicates, each drawing its n unit errors, with R's normal
// generator on the calling thread, refitted by REML (`reml`) or ML on up to `ncores` threads.
// Returns "mse" (m x 1; NA when no replicate could be fitted) and "B", the number of replicates
// used. The result does not depend on `ncores`. Throws on inconsistent input, and Rcpp's
// interrupt exception when the user interrupts (checked after every batch).
Rcpp::List pbmse_bhf_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                         const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                         double sigma2_u, double sigma2_e, int B, bool reml, int ncores);

// The same bootstrap with replicates drawn from the sufficient statistics of a refit instead of
// the units: O(m + p) draws and O(m + d p + p^3) work per replicate whatever n. The design comes
// as the summaries of bhf_design_summaries_cpp() (XtX, area_means m x p, counts m, to_user,
// from_user). Same draws' source, result, failures and interrupts as pbmse_bhf_cpp(), but its own
// random stream; throws also when the summaries do not match or XtX is not finite.
Rcpp::List pbmse_summaries_cpp(const arma::mat& XtX, const arma::mat& area_means,
                               const arma::vec& counts, const arma::mat& to_user,
                               const arma::mat& from_user, const arma::mat& Xmean,
                               const arma::vec& Npop, const arma::vec& beta, double sigma2_u,
                               double sigma2_e, int B, bool reml, int ncores);
