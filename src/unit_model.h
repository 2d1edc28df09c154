// unit_model.h: the model description that the core receives: the sample, its areas and regions,
// the unit error variance, the estimator, and the population the predictions are for. Every fit,
// prediction and bootstrap of the unit-level model reads one of these, whichever combination of
// features it describes, so that a new feature is one new field here and one branch in model.cpp
// rather than a new entry routine per variant.
#pragma once
#include "arma.h"
#include "transform.h"

// How the variance components are estimated: by REML, ML or Henderson's method III (moments;
// henderson.h).
enum class Estimator { reml, ml, henderson };

// A unit-level model of n sample units with p covariates in m areas (0-based codes, as in
// statistics.h). The description refers to the caller's matrices and vectors, which must outlive
// it; the optional parts are null when absent.
struct UnitModel {
  UnitModel(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area, int m)
      : X(X), y(y), area(area), m(m) {}

  const arma::mat& X;          // n x p covariates
  const arma::vec& y;          // n responses (empty for a bootstrap, which draws its own)
  const arma::Col<int>& area;  // n area codes in 0..m-1
  int m;
  Estimator estimator = Estimator::reml;
  // Unit errors: N(0, sigma2_e) in common, or N(0, sigma2_e k^2) with the n known scales k.
  const arma::vec* scales = nullptr;
  // The covariates Z (n x q) of a log-linear variance function that gave the scales,
  // k = exp(z'delta) (varfun.h): a bootstrap then estimates delta again in every replicate.
  const arma::mat* variance_Z = nullptr;
  // Design weights of the n units, which Henderson's method III then weighs its moment equations
  // by (Huang and Hidiroglou 2003); the likelihood estimators do not read them.
  const arma::vec* weights = nullptr;
  // The predictor: the EBLUP, or with `pseudo` the pseudo-EBLUP of You and Rao (2002) of the
  // design `weights` (pseudo.h), whose sums shift the covariates but the 0-based column
  // `intercept` (-1: none) by their means.
  bool pseudo = false;
  int intercept = -1;
  // Areas nested in regions (the two-fold model): the region code of every area code, m codes in
  // 0..n_regions-1.
  const arma::Col<int>* area_region = nullptr;
  int n_regions = 0;
  // The areas predicted: population means of the columns of X (one row per area code) and sizes
  // (non-finite: infinite). Empty means none: the fit then gives no EBLUPs.
  const arma::mat* Xmean = nullptr;
  const arma::vec* Npop = nullptr;
  // How y came from the response, for the profile likelihood of the Box-Cox parameter
  // (profile.h), which reads y as the response on its own scale: the fit itself takes y as it is.
  Transformation transformation;
  // The alpha model of the unit variance (alpha.h): its covariates, one row per sample unit. The
  // profile likelihood refits it at every lambda and fits the model under its scales; the fit
  // takes the scales it is given.
  const arma::mat* alpha_Z = nullptr;

  bool reml() const { return estimator == Estimator::reml; }
  bool has_regions() const { return area_region != nullptr; }
};
