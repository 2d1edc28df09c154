// weights.cpp: the survey-weighted sums of a sample by area.
#include "weights.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "failure.h"
#include "statistics.h"

// Units per block of the cross-products: few enough for the block to stay in cache.
static constexpr arma::uword kBlockRows = 256;

WeightedSums sum_weighted_by_area(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                                  const arma::Col<int>& area, int m, const arma::vec& centre,
                                  const arma::vec* scales) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  if (m < 0) fail("The number of areas must not be negative.");
  if (y.n_elem != n || w.n_elem != n || area.n_elem < n || centre.n_elem != p) {
    fail("The response, the weights and the area codes need one entry per row of X, and the "
         "centre one per column.");
  }
  for (arma::uword i = 0; i < n; ++i) {
    if (area[i] < 0 || area[i] >= m) fail("Area codes must be in 0, ..., m - 1.");
    if (!(w[i] > 0 && w[i] <= std::numeric_limits<double>::max())) {
      fail("The survey weights must be positive and finite.");
    }
  }
  if (scales != nullptr) {
    if (scales->n_elem != n) fail("The error scales need one entry per row of X.");
    for (const double k : *scales) {
      if (!(k > 0 && k <= std::numeric_limits<double>::max())) {
        fail("The error scales must be positive and finite.");
      }
    }
  }
  // The weight of a unit's squared residual: w^2, or w^2 k^2 with scales.
  const auto squared_weight = [&](arma::uword i, double wi) {
    return scales != nullptr ? wi * wi * ((*scales)[i] * (*scales)[i]) : wi * wi;
  };
  // The per-area sums are kept together, area by area (column a of `by_area` holds w, w^2, w y,
  // then w x~ and w^2 x~), so that a unit adds to one contiguous run of memory whatever the order
  // of the areas. These random accesses are done apart from the cross-products, which are summed
  // column by column over blocks of consecutive units, as the unweighted design's are.
  const arma::uword k_wx = 3, k_w2x = 3 + p;
  arma::mat by_area(3 + 2 * p, m, arma::fill::zeros);
  std::vector<double> x(p);
  const double* X_data = X.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double wi = w[i], w2i = squared_weight(i, wi);
    double* sums = by_area.colptr(area[i]);
    sums[0] += wi;
    sums[1] += w2i;
    sums[2] += wi * y[i];
    for (arma::uword j = 0; j < p; ++j) {
      const double xj = X_data[i + j * n] - centre[j];
      sums[k_wx + j] += wi * xj;
      sums[k_w2x + j] += w2i * xj;
    }
  }
  WeightedSums s;
  s.XwX.zeros(p, p);
  s.Xw2X.zeros(p, p);
  s.Xwy.zeros(p);
  arma::mat xs(kBlockRows, p), wxs(kBlockRows, p), w2xs(kBlockRows, p);
  for (arma::uword first = 0; first < n; first += kBlockRows) {
    const arma::uword rows = std::min(kBlockRows, n - first);
    for (arma::uword j = 0; j < p; ++j) {
      const double* column = X_data + j * n + first;
      double* xj = xs.colptr(j);
      double* wxj = wxs.colptr(j);
      double* w2xj = w2xs.colptr(j);
      for (arma::uword r = 0; r < rows; ++r) {
        const double wr = w[first + r];
        xj[r] = column[r] - centre[j];
        wxj[r] = wr * xj[r];
        w2xj[r] = scales != nullptr ? squared_weight(first + r, wr) * xj[r] : wr * wxj[r];
      }
    }
    for (arma::uword j = 0; j < p; ++j) {
      s.Xwy[j] += sum_products(wxs.colptr(j), y.memptr() + first, rows);
      for (arma::uword l = 0; l <= j; ++l) {
        s.XwX.at(l, j) += sum_products(wxs.colptr(l), xs.colptr(j), rows);
        s.Xw2X.at(l, j) += sum_products(w2xs.colptr(l), xs.colptr(j), rows);
      }
    }
  }
  s.XwX = arma::symmatu(s.XwX);
  s.Xw2X = arma::symmatu(s.Xw2X);
  s.w = by_area.row(0).t();
  s.w2 = by_area.row(1).t();
  s.wy = by_area.row(2).t();
  // rows() cannot take an empty range: a model without covariates has no x~ sums.
  s.wx = p > 0 ? arma::mat(by_area.rows(k_wx, k_wx + p - 1).t()) : arma::mat(m, 0);
  s.w2x = p > 0 ? arma::mat(by_area.rows(k_w2x, k_w2x + p - 1).t()) : arma::mat(m, 0);
  return s;
}
