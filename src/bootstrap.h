// bootstrap.h: parametric bootstrap estimate of the mean squared error of the EBLUPs.
#pragma once
#include <RcppArmadillo.h>

#include <exception>
#include <vector>

#include "design.h"

// What the driver hands to the parallel refit of one batch of replicates. Column k of the drawn
// matrices belongs to replicate k of the batch. Workers read everything except sq_err, fit_ok and
// failures, of which each writes only its own replicate's column or entry.
struct BootstrapBatch {
  const arma::Col<int>& area;     // 0-based area code of each sample unit
  const arma::mat& Xmean;         // population means of the covariates, one row per area, in the
                                  // design's centred parametrisation
  const arma::vec& Npop;          // population sizes; non-finite means infinite
  const SampleDesign& design;     // shared by all threads
  const arma::vec& beta;          // generating coefficients, centred parametrisation
  const arma::vec& xmean_beta;    // m fixed parts Xmean beta of the area means
  const arma::vec& frac_s;        // m weights of the sample units in the area means
  const arma::vec& frac_r;        // m weights of the units outside the sample
  const arma::mat& u_star;        // m x batch drawn area effects
  const arma::mat& e_star;        // n x batch drawn unit errors
  const arma::mat& ebar_r_star;   // m x batch drawn mean errors of the units outside the sample
  arma::mat& sq_err;              // m x batch squared prediction errors
  arma::Col<int>& fit_ok;         // 1 where the replicate's variance search succeeded
  std::vector<std::exception_ptr>& failures;  // the error that ended a replicate, if any
  int m;
  int n;
  int batch_count;                // replicates in this batch
  bool reml;
};

// Bootstrap MSE of the EBLUPs of the m area means under the nested-error model with parameters
// beta, sigma2_u and sigma2_e: B replicates drawn with R's normal generator on the calling thread,
// refitted by REML (`reml`) or ML on up to `ncores` threads. Returns "mse" (m x 1; NA when no
// replicate could be fitted) and "B", the number of replicates used. The result does not depend
// on `ncores`. Throws on inconsistent input, and Rcpp's interrupt exception when the user
// interrupts (checked after every batch).
Rcpp::List pbmse_bhf_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                         const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                         double sigma2_u, double sigma2_e, int B, bool reml, int ncores);
