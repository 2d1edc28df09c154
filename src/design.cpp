// design.cpp: the sample design, its response summaries, and the fit of the nested-error model.
#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "variance.h"

// Covariate means by area code, transposed (p x m); columns of areas without units stay zero.
// Sums run in unit order within each area. Units come in any order, so each one reaches its area's
// means at random: kept side by side, they share a cache line.
static arma::mat average_by_area(const arma::mat& X, const arma::Col<int>& area,
                                 const arma::vec& area_count) {
  arma::mat means(X.n_cols, area_count.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    double* mean = means.colptr(area[i]);
    for (arma::uword j = 0; j < X.n_cols; ++j) mean[j] += X.at(i, j);
  }
  for (arma::uword a = 0; a < means.n_cols; ++a) {
    if (area_count[a] > 0) means.col(a) /= area_count[a];
  }
  return means;
}

// Rows of Xc are formed a block at a time: few enough to stay in cache, enough for BLAS to run at
// speed. Centring needs each unit's area means, a random access; doing it apart from the products
// keeps those from stalling them.
static constexpr arma::uword kBlockRows = 256;

// Calls visit(first, block) for the rows first, first + 1, ... of Xc, in blocks of consecutive
// rows that together cover all n. `block` is only valid during the call.
template <typename Visit>
static void for_each_centred_block(const SampleDesign& design, Visit visit) {
  const arma::uword n = design.n, p = design.p;
  arma::mat block(std::min(kBlockRows, n), p);
  for (arma::uword first = 0; first < n; first += kBlockRows) {
    const arma::uword rows = std::min(kBlockRows, n - first);
    if (rows < block.n_rows) block.set_size(rows, p);
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = design.X.colptr(j) + first;
      const int* codes = design.area.memptr() + first;
      double* xc = block.colptr(j);
      for (arma::uword r = 0; r < rows; ++r) xc[r] = x[r] - design.area_means.at(j, codes[r]);
    }
    visit(first, block);
  }
}

// Xc'Xc, summed block by block.
static arma::mat cross_product_within_areas(const SampleDesign& design) {
  arma::mat XtX(design.p, design.p, arma::fill::zeros);
  for_each_centred_block(design, [&XtX](arma::uword, const arma::mat& block) {
    XtX += block.t() * block;
  });
  return XtX;
}

// The distinct entries of `counts`, ascending. Few in practice, so a sorted insertion is cheap.
static arma::vec find_distinct_counts(const arma::vec& counts) {
  std::vector<double> distinct;
  for (const double c : counts) {
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), c);
    if (at == distinct.end() || *at != c) distinct.insert(at, c);
  }
  return arma::vec(distinct);
}

// Numbers the distinct unit counts of the sampled areas and sums xbar_k' xbar_k over the areas of
// each count: the design part of the likelihood's per-count sums.
static void group_by_size(SampleDesign& design) {
  FitData& fit = design.fit_template;
  fit.sizes = find_distinct_counts(fit.nd);
  const arma::uword d = fit.nd.n_elem, p = fit.xbar.n_cols, K = fit.sizes.n_elem;

  design.size_group.set_size(d);
  fit.size_areas.zeros(K);
  fit.Sxx.zeros(p, p, K);
  for (arma::uword k = 0; k < d; ++k) {
    const double* at = std::lower_bound(fit.sizes.begin(), fit.sizes.end(), fit.nd[k]);
    const arma::uword s = static_cast<arma::uword>(at - fit.sizes.begin());
    design.size_group[k] = s;
    fit.size_areas[s] += 1;
    arma::mat& S = fit.Sxx.slice(s);
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword l = 0; l <= j; ++l) S.at(l, j) += fit.xbar.at(k, l) * fit.xbar.at(k, j);
    }
  }
  for (arma::uword s = 0; s < K; ++s) fit.Sxx.slice(s) = arma::symmatu(fit.Sxx.slice(s));
}

SampleDesign build_sample_design(const arma::mat& X, const arma::Col<int>& area, int m) {
  // Sizes are unsigned inside Armadillo: a negative count would turn into a request for
  // billions of elements.
  if (m < 0) Rcpp::stop("The number of areas must not be negative.");

  SampleDesign design(X, area);
  const arma::uword n = X.n_rows, p = X.n_cols;
  design.n = static_cast<int>(n);
  design.p = static_cast<int>(p);
  design.m = m;

  // Counting runs to completion first, so that positions follow area codes, not unit order.
  // Codes are compared as unsigned numbers: a negative code fails the bounds check too. Every
  // later pass reads the codes unchecked.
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
  design.area_means = average_by_area(X, area, design.area_count);
  fit.nd.set_size(d);
  fit.xbar.set_size(d, p);
  for (arma::uword k = 0; k < d; ++k) {
    fit.nd[k] = design.area_count[design.sampled_areas[k]];
    fit.xbar.row(k) = design.area_means.col(design.sampled_areas[k]).t();
  }

  fit.XtX = cross_product_within_areas(design);
  fit.n = static_cast<double>(n);
  fit.p = static_cast<int>(p);
  group_by_size(design);
  return design;
}

// Sums, per unit count, of the area residuals r_k = ybar_k - xbar_k beta0 around the
// least-squares fit beta0, and of their products with the area means of the covariates.
static void sum_residuals_by_size(const arma::uvec& size_group, FitData& fit) {
  fit.beta0 = fit_least_squares(fit);
  const arma::vec r = fit.ybar - fit.xbar * fit.beta0;
  fit.Sxr.zeros(fit.p, fit.sizes.n_elem);
  fit.Srr.zeros(fit.sizes.n_elem);
  for (arma::uword k = 0; k < r.n_elem; ++k) {
    const arma::uword s = size_group[k];
    fit.Srr[s] += r[k] * r[k];
    for (int j = 0; j < fit.p; ++j) fit.Sxr.at(j, s) += fit.xbar.at(k, j) * r[k];
  }
}

void SampleDesign::summarise_response(const arma::vec& y, FitData& fit) const {
  // Means by area code as well, for the pass over the units below. y(i) is bounds-checked: a
  // short y fails here, and a long one fails Xc'y's size check right after.
  arma::vec ybar_by_code(m, arma::fill::zeros);
  for (int i = 0; i < n; ++i) ybar_by_code[area[i]] += y(i);
  arma::arma_assert_mul_size(p, n, y.n_rows, y.n_cols, "matrix multiplication");
  fit.ybar.set_size(sampled_areas.size());
  for (arma::uword k = 0; k < sampled_areas.size(); ++k) {
    ybar_by_code[sampled_areas[k]] /= fit.nd[k];
    fit.ybar[k] = ybar_by_code[sampled_areas[k]];
  }

  // The columns of Xc sum to zero within every area, so Xc'y = Xc'(y - area means).
  fit.Xty.zeros(p);
  for_each_centred_block(*this, [&](arma::uword first, const arma::mat& block) {
    fit.Xty += block.t() * y.subvec(first, first + block.n_rows - 1);
  });

  double syy = 0;
  for (int i = 0; i < n; ++i) {
    const double r = y[i] - ybar_by_code[area[i]];
    syy += r * r;
  }
  fit.syy = syy;

  sum_residuals_by_size(size_group, fit);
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
