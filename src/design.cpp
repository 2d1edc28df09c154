// design.cpp: the sample design, its response summaries, and the fit of the nested-error model.
#include "design.h"

#include <cmath>
#include <limits>

#include "variance.h"

SampleDesign build_sample_design(const arma::mat& X, const arma::Col<int>& area, int m) {
  // Sizes are unsigned inside Armadillo: a negative count would turn into a request for
  // billions of elements.
  if (m < 0) Rcpp::stop("The number of areas must not be negative.");

  SampleDesign design;
  const arma::uword n = X.n_rows, p = X.n_cols;
  design.n = static_cast<int>(n);
  design.p = static_cast<int>(p);
  design.m = m;

  // Counting runs to completion first, so that positions follow area codes, not unit order.
  // Codes are compared as unsigned numbers: a negative code fails the bounds check too.
  design.area_count.zeros(m);
  for (arma::uword i = 0; i < n; ++i) design.area_count(static_cast<arma::uword>(area(i))) += 1.0;

  design.area_position.set_size(m);
  design.area_position.fill(-1);
  for (int a = 0; a < m; ++a) {
    if (design.area_count[a] > 0) {
      design.area_position[a] = static_cast<int>(design.sampled_areas.size());
      design.sampled_areas.push_back(a);
    }
  }
  const arma::uword d = design.sampled_areas.size();

  FitData& fit = design.fit_template;
  design.unit_position.set_size(n);
  fit.nd.set_size(d);
  for (arma::uword k = 0; k < d; ++k) fit.nd[k] = design.area_count[design.sampled_areas[k]];
  for (arma::uword i = 0; i < n; ++i) {
    design.unit_position(i) = design.area_position(static_cast<arma::uword>(area(i)));
  }

  // Column by column: X is column-major, so each pass reads memory in order.
  fit.xbar.zeros(d, p);
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword i = 0; i < n; ++i) fit.xbar.at(design.unit_position[i], j) += X.at(i, j);
  }
  // Armadillo would walk the columns of an empty xbar through a null pointer.
  if (d > 0) fit.xbar.each_col() /= fit.nd;

  design.Xc = X;
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword i = 0; i < n; ++i) design.Xc.at(i, j) -= fit.xbar.at(design.unit_position[i], j);
  }

  fit.XtX = design.Xc.t() * design.Xc;
  fit.n = static_cast<double>(n);
  fit.p = static_cast<int>(p);
  return design;
}

void SampleDesign::summarise_response(const arma::vec& y, FitData& fit) const {
  fit.ybar.zeros(sampled_areas.size());
  for (int i = 0; i < n; ++i) fit.ybar(unit_position(i)) += y(i);
  fit.ybar /= fit.nd;

  // The columns of Xc sum to zero within every area, so Xc'y = Xc'(y - area means).
  fit.Xty = Xc.t() * y;

  double syy = 0;
  for (int i = 0; i < n; ++i) {
    const double r = y(i) - fit.ybar(unit_position(i));
    syy += r * r;
  }
  fit.syy = syy;
}

// Predicted effect of sampled area k: gamma w_k resid_k, that is
// sigma2_u / (sigma2_u + sigma2_e / n_k) times the area residual ybar_k - xbar_k beta.
static double predict_area_effect(const VarianceFit& vfit, arma::uword k) {
  return (vfit.ratio * vfit.eval.w(k)) * vfit.eval.resid(k);
}

arma::vec predict_area_means(const SampleDesign& design, const FitData& fit,
                             const VarianceFit& vfit, const arma::mat& Xmean,
                             const arma::vec& Npop) {
  const arma::vec& beta = vfit.eval.beta;
  arma::vec eblup = Xmean * beta;
  for (arma::uword k = 0; k < design.sampled_areas.size(); ++k) {
    const arma::uword a = design.sampled_areas[k];
    // With f = n_a / N_a this is f ybar_a + (1 - f)(Xr_a beta + u_a), Xr_a being the mean of the
    // covariates over the units outside the sample; an infinite or unknown N_a gives f = 0.
    const double N = Npop(a);
    const double f = std::abs(N) <= std::numeric_limits<double>::max() ? fit.nd(k) / N : 0.0;
    const double u = predict_area_effect(vfit, k);
    const double s = arma::dot(fit.xbar.row(k), beta);
    eblup(a) = ((f * fit.ybar(k) - f * s) + eblup(a)) + (1 - f) * u;
  }
  return eblup;
}

Rcpp::List bhf_fit_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area, int m,
                       bool reml, const arma::mat& Xmean, const arma::vec& Npop) {
  const SampleDesign design = build_sample_design(X, area, m);
  FitData fit = design.fit_template;
  design.summarise_response(y, fit);

  const VarianceFit vfit = estimate_variance_components(fit, reml);
  if (!vfit.success) Rcpp::stop("Estimation of the variance components failed.");

  arma::vec u(m);
  u.fill(R_NaReal);
  for (arma::uword k = 0; k < design.sampled_areas.size(); ++k) {
    u(design.sampled_areas[k]) = predict_area_effect(vfit, k);
  }

  // A^-1 = R^-1 R^-T from the Cholesky factor that the search already holds.
  const arma::mat R_inv = arma::inv(arma::trimatu(vfit.eval.R));
  const arma::mat A_inv = R_inv * R_inv.t();
  const arma::mat vcov = vfit.sigma2_e * A_inv;

  const arma::vec eblup = predict_area_means(design, fit, vfit, Xmean, Npop);

  return Rcpp::List::create(Rcpp::Named("beta") = vfit.eval.beta, Rcpp::Named("vcov") = vcov,
                            Rcpp::Named("sigma2_u") = vfit.sigma2_u,
                            Rcpp::Named("sigma2_e") = vfit.sigma2_e, Rcpp::Named("u") = u,
                            Rcpp::Named("eblup") = eblup,
                            Rcpp::Named("convergence") = vfit.converged);
}
