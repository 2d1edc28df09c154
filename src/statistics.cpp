// statistics.cpp: the sample design and its response summaries, the within-area and between-area
// sums that every fit reads in place of the units.
#include "statistics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "failure.h"

#ifdef _OPENMP
#include <omp.h>
#endif

static bool inside_parallel_region() {
#ifdef _OPENMP
  return omp_get_level() > 0;
#else
  return false;
#endif
}

bool factorise_cross_product(const arma::mat& A, arma::mat& R, arma::mat& R_inv) {
  const arma::mat S = arma::symmatu(A);
  if (inside_parallel_region() && !S.is_finite()) {
    R.reset();
    return false;
  }
  return arma::chol(R, S) && arma::inv(R_inv, arma::trimatu(R));
}

arma::vec solve_with_inverse_factor(const arma::mat& R_inv, const arma::vec& b) {
  return R_inv * (R_inv.t() * b);
}

arma::mat weigh_area_means(const arma::mat& xbar, const arma::vec& w) {
  const arma::uword p = xbar.n_cols, d = xbar.n_rows;
  arma::mat S(p, p);
  const double* wk = w.memptr();
  for (arma::uword j = 0; j < p; ++j) {
    const double* xj = xbar.colptr(j);
    for (arma::uword l = 0; l <= j; ++l) {
      const double* xl = xbar.colptr(l);
      // A simd reduction: its order is fixed by the build (the vector width), whatever the threads.
      double s = 0;
#pragma omp simd reduction(+ : s)
      for (arma::uword k = 0; k < d; ++k) s += wk[k] * xl[k] * xj[k];
      S.at(l, j) = S.at(j, l) = s;
    }
  }
  return S;
}

arma::mat weigh_cross_product(const FitData& fit, const arma::vec& w_size) {
  if (fit.has_scales()) return fit.XtX + weigh_area_means(fit.xbar, w_size);
  arma::mat A = fit.XtX;
  for (arma::uword s = 0; s < w_size.n_elem; ++s) A += w_size[s] * fit.Sxx[s];
  return A;
}

double quadratic_form(const arma::mat& S, const arma::vec& v) {
  double q = 0;
  for (arma::uword j = 0; j < v.n_elem; ++j) {
    double Sv = 0;
    for (arma::uword l = 0; l < v.n_elem; ++l) Sv += S.at(l, j) * v[l];
    q += Sv * v[j];
  }
  return q;
}

double sum_squares_around(double rr, const arma::vec& xr, const arma::mat& xx,
                          const arma::vec& delta) {
  const double q = rr - 2 * arma::dot(delta, xr) + quadratic_form(xx, delta);
  return q < 0 ? 0.0 : q;
}

arma::vec fit_least_squares(const FitData& fit, const arma::vec& Xty) {
  const arma::mat XtX_total = weigh_cross_product(fit, fit.sizes);
  arma::mat R, R_inv;
  // chol() would warn on the console about non-finite values; the search reports them instead.
  if (!XtX_total.is_finite() || !Xty.is_finite() ||
      !factorise_cross_product(XtX_total, R, R_inv)) {
    return arma::zeros(fit.p);
  }
  return solve_with_inverse_factor(R_inv, Xty);
}

// The p entries of column a of `means`. Through memptr(): without covariates the matrix is empty,
// and colptr() would bind a reference through its null pointer.
static double* column_of(arma::mat& means, arma::uword a) {
  return means.memptr() + a * means.n_rows;
}
static const double* column_of(const arma::mat& means, arma::uword a) {
  return means.memptr() + a * means.n_rows;
}

// Means of the shifted covariates X - centre by area code, transposed (p x m), so that the p
// means of the area of a unit, which units in any order reach at random, share a cache line.
// Columns of areas without units stay zero; sums run in unit order within each area. The codes
// must have been checked.
static arma::mat average_by_area(const arma::mat& X, const arma::Col<int>& area,
                                 const arma::vec& area_count, const arma::vec& centre) {
  arma::mat means(X.n_cols, area_count.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    double* mean = column_of(means, area[i]);
    for (arma::uword j = 0; j < X.n_cols; ++j) mean[j] += X.at(i, j) - centre[j];
  }
  for (arma::uword a = 0; a < means.n_cols; ++a) {
    double* mean = column_of(means, a);
    for (arma::uword j = 0; j < X.n_cols && area_count[a] > 0; ++j) mean[j] /= area_count[a];
  }
  return means;
}

// Units are visited in blocks of consecutive rows, few enough to stay in cache. Reaching a unit's
// area means is a random access; doing those apart from the products keeps them from stalling the
// products.
static constexpr arma::uword kBlockRows = 256;

// Calls visit(first, rows) for consecutive blocks of units that together cover 0..n-1.
template <typename Visit>
static void for_each_block(arma::uword n, Visit visit) {
  for (arma::uword first = 0; first < n; first += kBlockRows) {
    visit(first, std::min(kBlockRows, n - first));
  }
}

// The precisions k^-2 of the `rows` units from `first` on, into `a`: divisions side by side.
static void unit_precisions(const SampleDesign& design, arma::uword first, arma::uword rows,
                            double* a) {
  const double* k = design.scales->memptr() + first;
#pragma omp simd
  for (arma::uword r = 0; r < rows; ++r) a[r] = 1 / (k[r] * k[r]);
}

// With scales, the sums by area code of the unit precisions a = k^-2 times the shifted covariates
// (rows 0..p-1), of the shifted covariates (rows p..2p-1) and of the precisions (row 2p), in one
// pass over the units; an area's sums lie side by side, so that a unit reaches them in one
// stretch of memory.
static arma::mat sum_by_area_with_scales(const SampleDesign& design) {
  const arma::uword p = design.p;
  arma::mat sums(2 * p + 1, design.m, arma::fill::zeros);
  double a[kBlockRows];
  for_each_block(design.n, [&](arma::uword first, arma::uword rows) {
    unit_precisions(design, first, rows, a);
    for (arma::uword r = 0; r < rows; ++r) {
      double* sum = column_of(sums, design.area[first + r]);
      for (arma::uword j = 0; j < p; ++j) {
        const double x = design.X.at(first + r, j) - design.centre[j];
        sum[j] += a[r] * x;
        sum[p + j] += x;
      }
      sum[2 * p] += a[r];
    }
  });
  return sums;
}

// Calls visit(first, block, inverse_k) for consecutive blocks of rows of Xc that together cover
// all n units; `block` (rows x p) holds rows first, first + 1, ... and is only valid during the
// call. The shift comes off before the area mean, so that both subtractions are of close numbers.
// With scales, `inverse_k` holds the block's 1/k (empty without), and each row is multiplied by
// its unit's 1/k, so that block'block sums a_ij xc xc'.
template <typename Visit>
static void for_each_centred_block(const SampleDesign& design, Visit visit) {
  arma::mat block;
  arma::vec inverse_k;
  for_each_block(design.n, [&](arma::uword first, arma::uword rows) {
    block.set_size(rows, design.p);
    const int* codes = design.area.memptr() + first;
    if (design.scales != nullptr) inverse_k = 1 / design.scales->subvec(first, first + rows - 1);
    for (int j = 0; j < design.p; ++j) {
      const double* x = design.X.colptr(j) + first;
      const double shift = design.centre[j];
      double* xc = block.colptr(j);
      for (arma::uword r = 0; r < rows; ++r) {
        xc[r] = (x[r] - shift) - design.area_means.at(j, codes[r]);
      }
      if (design.scales != nullptr) {
        for (arma::uword r = 0; r < rows; ++r) xc[r] *= inverse_k[r];
      }
    }
    visit(first, block, inverse_k);
  });
}

// sum_r a[r] b[r] over `count` entries, in four interleaved partial sums: with a single running
// sum every addition would wait for the one before. Being our own loop, the order of the sums is
// the same whatever BLAS and however many threads the machine has.
double sum_products(const double* a, const double* b, arma::uword count) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  arma::uword r = 0;
  for (; r + 4 <= count; r += 4) {
    s0 += a[r] * b[r];
    s1 += a[r + 1] * b[r + 1];
    s2 += a[r + 2] * b[r + 2];
    s3 += a[r + 3] * b[r + 3];
  }
  for (; r < count; ++r) s0 += a[r] * b[r];
  return (s0 + s1) + (s2 + s3);
}

// Adds block'block to the upper triangle of XtX.
static void add_cross_product(const arma::mat& block, arma::mat& XtX) {
  for (arma::uword j = 0; j < block.n_cols; ++j) {
    for (arma::uword l = 0; l <= j; ++l) {
      XtX.at(l, j) += sum_products(block.colptr(l), block.colptr(j), block.n_rows);
    }
  }
}

// Area means of y by area code (m entries, 0 for areas without units), summed in unit order.
// With scales, they are weighted by the unit precisions, and `plain` gets the plain means, from
// the same pass (the two sums of an area side by side).
// A short y fails the bounds check, and a long one fails Xc'y's size check, before the sums.
static arma::vec average_response_by_area(const SampleDesign& design, const arma::vec& y,
                                          arma::vec& plain) {
  if (y.n_elem < static_cast<arma::uword>(design.n)) fail_out_of_bounds();
  arma::arma_assert_mul_size(design.p, design.n, y.n_rows, y.n_cols, "matrix multiplication");
  arma::vec means(design.m, arma::fill::zeros);
  if (design.scales != nullptr) {
    arma::mat sums(2, design.m, arma::fill::zeros);
    double a[kBlockRows];
    for_each_block(design.n, [&](arma::uword first, arma::uword rows) {
      unit_precisions(design, first, rows, a);
      for (arma::uword r = 0; r < rows; ++r) {
        double* sum = column_of(sums, design.area[first + r]);
        sum[0] += y[first + r] * a[r];
        sum[1] += y[first + r];
      }
    });
    plain.zeros(design.m);
    for (int a = 0; a < design.m; ++a) {
      if (design.area_count[a] == 0) continue;
      means[a] = sums.at(0, a) / design.area_precision[a];
      plain[a] = sums.at(1, a) / design.area_count[a];
    }
    return means;
  }
  for (int i = 0; i < design.n; ++i) means[design.area[i]] += y[i];
  for (int a = 0; a < design.m; ++a) {
    if (design.area_count[a] > 0) means[a] /= design.area_count[a];
  }
  return means;
}

// Within-area sums of the residuals of a response around coefficients b: Xc'(y - X b) and the
// sum of squares of y - X b after its area means are taken off.
struct WithinSums {
  arma::vec Xtr;
  double srr = 0;
};

// Adds the block's share of the within-area sums of the residuals e = yc - Xc b, where yc is y
// minus its area means (`y_means`, by code). Xc'(y - X b) = Xc'e, the columns of Xc summing to
// zero within areas. Both sides centred, the terms are of the size of the within-area residuals,
// and a column of Xc that is zero (the intercept's) gives exactly zero. A zero b is skipped.
// With scales, e is multiplied by the block's 1/k (`inverse_k`) as the block's rows are, so that
// the sums are precision-weighted.
static void add_response_products(const SampleDesign& design, arma::uword first,
                                  const arma::mat& block, const arma::vec& inverse_k,
                                  const arma::vec& y, const arma::vec& y_means, const arma::vec& b,
                                  arma::vec& e, WithinSums& sums) {
  e.set_size(block.n_rows);
  for (arma::uword r = 0; r < e.n_elem; ++r) e[r] = y[first + r] - y_means[design.area[first + r]];
  if (design.scales != nullptr) {
    for (arma::uword r = 0; r < e.n_elem; ++r) e[r] *= inverse_k[r];
  }
  if (arma::any(b != 0)) e -= block * b;
  for (arma::uword r = 0; r < e.n_elem; ++r) sums.srr += e[r] * e[r];
  for (int j = 0; j < design.p; ++j) {
    sums.Xtr[j] += sum_products(block.colptr(j), e.memptr(), e.n_elem);
  }
}

// The distinct unit counts `nd` of the sampled areas in ascending order (`sizes`) and the number
// of each area's count among them (`group`). A table indexed by the count (at most n + 1 entries,
// fewer than Xc would take) finds the number of every area without a search.
static void number_counts(const arma::vec& nd, std::vector<double>& sizes, arma::uvec& group) {
  const arma::uword largest = nd.n_elem > 0 ? static_cast<arma::uword>(nd.max()) : 0;
  std::vector<char> present(largest + 1, 0);
  for (const double count : nd) present[static_cast<arma::uword>(count)] = 1;
  std::vector<arma::uword> number_of_count(largest + 1, 0);
  for (arma::uword count = 1; count <= largest; ++count) {
    if (!present[count]) continue;
    number_of_count[count] = sizes.size();
    sizes.push_back(static_cast<double>(count));
  }
  group.set_size(nd.n_elem);
  for (arma::uword k = 0; k < nd.n_elem; ++k) {
    group[k] = number_of_count[static_cast<arma::uword>(nd[k])];
  }
}

// Numbers the distinct unit counts of the sampled areas in ascending order and sums
// xbar_k' xbar_k over the areas of each count: the design part of the likelihood's per-count
// sums.
static void group_by_size(SampleDesign& design) {
  FitData& fit = design.fit_template;
  const arma::uword d = fit.nd.n_elem, p = design.p;
  if (design.scales != nullptr) {
    // Precisions are rarely equal: the between-area sums come from groups of close precision;
    // the least-squares start weighs each area by its own precision.
    fit.sizes = fit.nd;
    fit.Sxx.clear();
    fit.precision = group_by_precision(fit.nd, fit.xbar);
    return;
  }
  std::vector<double> sizes;
  number_counts(fit.nd, sizes, design.size_group);
  fit.sizes = arma::vec(sizes);

  fit.size_areas.zeros(sizes.size());
  fit.Sxx.assign(sizes.size(), arma::zeros(p, p));
  for (arma::uword k = 0; k < d; ++k) {
    const arma::uword s = design.size_group[k];
    fit.size_areas[s] += 1;
    const double* xbar = column_of(design.area_means, design.sampled_areas[k]);
    double* S = fit.Sxx[s].memptr();
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword l = 0; l <= j; ++l) S[l + j * p] += xbar[l] * xbar[j];
    }
  }
  for (arma::mat& S : fit.Sxx) S = arma::symmatu(S);
}

void SampleDesign::set_response(const arma::vec& beta_ref, const arma::vec& rbar,
                                const arma::vec& Xtr, double srr, FitData& fit) const {
  fit.beta_ref = beta_ref;
  fit.Xtr = Xtr;
  fit.srr = srr;
  fit.rbar = rbar;
  if (fit.has_scales()) {
    sum_response_moments(fit.xbar, rbar, fit.precision);
    return;
  }
  fit.Sxr.assign(fit.sizes.n_elem, arma::zeros(fit.p));
  fit.Srr.zeros(fit.sizes.n_elem);
  for (arma::uword k = 0; k < rbar.n_elem; ++k) {
    const arma::uword s = size_group[k];
    fit.Srr[s] += rbar[k] * rbar[k];
    for (int j = 0; j < fit.p; ++j) fit.Sxr[s][j] += fit.xbar.at(k, j) * rbar[k];
  }
}

// Xc'Xc, summed block by block.
static arma::mat cross_product_within_areas(const SampleDesign& design) {
  arma::mat XtX(design.p, design.p, arma::fill::zeros);
  for_each_centred_block(design, [&XtX](arma::uword, const arma::mat& block, const arma::vec&) {
    add_cross_product(block, XtX);
  });
  return arma::symmatu(XtX);
}

// The within-area sums of the residuals of y around b, from its area means by code (`y_means`),
// in one pass over the centred rows, in which `XtX`, when given, gets Xc'Xc as well.
static WithinSums sum_within_areas(const SampleDesign& design, const arma::vec& y,
                                   const arma::vec& b, const arma::vec& y_means, arma::mat* XtX) {
  WithinSums sums{arma::zeros(design.p), 0.0};
  arma::vec e;
  for_each_centred_block(design, [&](arma::uword first, const arma::mat& block,
                                     const arma::vec& inverse_k) {
    if (XtX != nullptr) add_cross_product(block, *XtX);
    add_response_products(design, first, block, inverse_k, y, y_means, b, e, sums);
  });
  if (XtX != nullptr) *XtX = arma::symmatu(*XtX);
  return sums;
}

// The d area means of y - X~ b, from the means of y by code.
static arma::vec area_residuals(const SampleDesign& design, const arma::vec& y_means,
                                const arma::vec& b) {
  arma::vec rbar(design.sampled_areas.size());
  for (arma::uword k = 0; k < rbar.n_elem; ++k) rbar[k] = y_means[design.sampled_areas[k]];
  return rbar - design.fit_template.xbar * b;
}

// With scales, the d plain (unweighted) area means of y - X~ b, from the plain means of y by code
// (`y_means`), which the finite-population correction of the EBLUP reads; nothing without them.
static void set_plain_residuals(const SampleDesign& design, const arma::vec& y_means,
                                const arma::vec& b, FitData& fit) {
  if (design.scales == nullptr) return;
  fit.rbar_units.set_size(design.sampled_areas.size());
  for (arma::uword k = 0; k < fit.rbar_units.n_elem; ++k) {
    fit.rbar_units[k] = y_means[design.sampled_areas[k]];
  }
  fit.rbar_units -= fit.xbar_units * b;
}

void SampleDesign::summarise_residuals(const arma::vec& v, const arma::vec& beta_ref,
                                       FitData& fit) const {
  arma::vec plain_means;
  const arma::vec v_means = average_response_by_area(*this, v, plain_means);
  const WithinSums sums = sum_within_areas(*this, v, arma::zeros(p), v_means, nullptr);
  set_response(beta_ref, area_residuals(*this, v_means, arma::zeros(p)), sums.Xtr, sums.srr, fit);
  set_plain_residuals(*this, plain_means, arma::zeros(p), fit);
}

// Above this share of the within-area sum of squares of y, the residual sum of squares around
// the least-squares fit is taken from the sums around 0 (relative rounding error below about
// 1e-12); below it the residuals are summed in a second pass over the units.
static constexpr double kTrustedShare = 1e-4;

// Completes fit_template with the summaries of y around its least-squares fit b. The first pass
// sums y itself; when the covariates explain nearly all of y's within-area variation, the sum of
// squares around b would cancel there, and a second pass sums the residuals y - X~ b directly.
static void summarise_response(SampleDesign& design, const arma::vec& y) {
  FitData& fit = design.fit_template;
  const arma::vec zero = arma::zeros(design.p);
  arma::vec plain_means;
  const arma::vec y_means = average_response_by_area(design, y, plain_means);
  fit.XtX.zeros(design.p, design.p);
  WithinSums sums = sum_within_areas(design, y, zero, y_means, &fit.XtX);
  const arma::vec ybar = area_residuals(design, y_means, zero);

  const arma::vec b = fit_least_squares(fit, sums.Xtr + fit.xbar.t() * (fit.nd % ybar));
  const double srr_b = sum_squares_around(sums.srr, sums.Xtr, fit.XtX, b);
  if (srr_b >= kTrustedShare * sums.srr) {
    sums.Xtr -= fit.XtX * b;
    sums.srr = srr_b;
  } else {
    sums = sum_within_areas(design, y, b, y_means, nullptr);
  }
  design.set_response(b, ybar - fit.xbar * b, sums.Xtr, sums.srr, fit);
  set_plain_residuals(design, plain_means, b, fit);
}

// Index of a column of X whose entries are all equal and non-zero, or -1. A candidate must be
// constant over the first rows before the whole column is read.
static int find_constant_column(const arma::mat& X) {
  if (X.n_rows == 0) return -1;
  const arma::uword head = std::min<arma::uword>(X.n_rows, kBlockRows);
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    const double* x = X.colptr(j);
    const double v = x[0];
    if (!(v != 0) || !std::isfinite(v)) continue;
    arma::uword i = 1;
    while (i < head && x[i] == v) ++i;
    if (i < head) continue;
    while (i < X.n_rows && x[i] == v) ++i;
    if (i == X.n_rows) return static_cast<int>(j);
  }
  return -1;
}

// The shifts of the centred parametrisation: each covariate's mean over the first rows (close to
// its mean, and known before the pass that needs it), 0 for the constant column; all 0 when X has
// no constant column. Also sets the map T to the caller's coefficients.
static void choose_centre(SampleDesign& design) {
  const arma::mat& X = design.X;
  const arma::uword p = X.n_cols;
  design.centre.zeros(p);
  design.to_user.eye(p, p);
  design.from_user.eye(p, p);
  const int c = find_constant_column(X);
  if (c < 0) return;
  const arma::uword head = std::min<arma::uword>(X.n_rows, kBlockRows);
  for (arma::uword j = 0; j < p; ++j) {
    if (static_cast<int>(j) == c) continue;
    const double shift = arma::mean(X.col(j).head(head));
    if (!std::isfinite(shift)) continue;
    design.centre[j] = shift;
    design.to_user(c, j) = -shift / X(0, c);
    design.from_user(c, j) = shift / X(0, c);
  }
}

arma::mat SampleDesign::centre_population_means(const arma::mat& Xmean) const {
  // The size check of the product Xmean beta that the caller means.
  arma::arma_assert_mul_size(Xmean.n_rows, Xmean.n_cols, static_cast<arma::uword>(p), 1,
                             "matrix multiplication");
  // Xmean T, with T the identity but for the constant column's row: column by column, as a
  // general product of m x p by p x p would cost m p^2.
  arma::mat centred = Xmean;
  for (arma::uword j = 0; j < to_user.n_cols; ++j) {
    for (arma::uword l = 0; l < to_user.n_rows; ++l) {
      if (l != j && to_user(l, j) != 0) centred.col(j) += to_user(l, j) * Xmean.col(l);
    }
  }
  return centred;
}

// Numbers the sampled areas from the unit counts and fills the design part of fit_template
// that the counts and the area means determine: nd, xbar, n, p and the per-count sums.
static void index_sampled_areas(SampleDesign& design) {
  const int m = design.m;
  const arma::uword p = design.p;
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
  fit.nd.set_size(d);
  fit.xbar.set_size(d, p);
  for (arma::uword k = 0; k < d; ++k) {
    const int a = design.sampled_areas[k];
    fit.nd[k] = design.scales != nullptr ? design.area_precision[a] : design.area_count[a];
    const double* mean = column_of(design.area_means, design.sampled_areas[k]);
    for (arma::uword j = 0; j < p; ++j) fit.xbar.at(k, j) = mean[j];
  }
  fit.n = design.n;
  fit.p = design.p;
  group_by_size(design);
}

// The scales must be positive and finite for each of the n units, so that their precisions are.
// A simd reduction without early exit: its divisions run side by side.
static void check_scales(const arma::vec& k, arma::uword n) {
  if (k.n_elem < n) fail("Every unit needs an error scale.");
  const double largest = std::numeric_limits<double>::max();
  int valid = 1;
#pragma omp simd reduction(& : valid)
  for (arma::uword i = 0; i < n; ++i) {
    valid &= (k[i] > 0) & (k[i] <= largest) & (1 / (k[i] * k[i]) <= largest);
  }
  if (!valid) fail("The unit error scales must be positive and finite, with finite precisions.");
}

// The precision-weighted means of the design with scales, and the plain counts and covariate
// means that the EBLUP's finite-population correction reads.
static void weigh_by_precision(SampleDesign& design) {
  const arma::uword p = design.p;
  const arma::mat sums = sum_by_area_with_scales(design);
  design.area_precision = sums.row(2 * p).t();
  design.area_means.zeros(p, design.m);
  for (int c = 0; c < design.m; ++c) {
    if (design.area_count[c] == 0) continue;
    for (arma::uword j = 0; j < p; ++j) {
      design.area_means.at(j, c) = sums.at(j, c) / design.area_precision[c];
    }
  }
  index_sampled_areas(design);
  FitData& fit = design.fit_template;
  const arma::uword d = design.sampled_areas.size();
  fit.units.set_size(d);
  fit.xbar_units.set_size(d, p);
  for (arma::uword s = 0; s < d; ++s) {
    const int a = design.sampled_areas[s];
    fit.units[s] = design.area_count[a];
    for (arma::uword j = 0; j < p; ++j) fit.xbar_units.at(s, j) = sums.at(p + j, a) / fit.units[s];
  }
}

// The area codes must be in 0, ..., m - 1 for each of the n units: checked once here, so that no
// pass over the units needs to (or may rely on Armadillo's debug checks to) check them again.
static void check_area_codes(const arma::Col<int>& area, arma::uword n, int m) {
  if (area.n_elem < n) fail_out_of_bounds();
  for (arma::uword i = 0; i < n; ++i) {
    if (area[i] < 0 || area[i] >= m) fail_out_of_bounds();
  }
}

SampleDesign build_sample_design(const arma::mat& X, const arma::Col<int>& area, int m,
                                 const arma::vec* y, const arma::vec* scales) {
  // Sizes are unsigned inside Armadillo: a negative count would turn into a request for
  // billions of elements.
  if (m < 0) fail("The number of areas must not be negative.");
  if (X.n_rows > static_cast<arma::uword>(INT_MAX)) {
    fail("The sample has more units than an int can count.");
  }
  const arma::uword n = X.n_rows, p = X.n_cols;
  check_area_codes(area, n, m);
  if (scales != nullptr) check_scales(*scales, n);

  SampleDesign design(X, area);
  design.scales = scales;
  design.n = static_cast<int>(n);
  design.p = static_cast<int>(p);
  design.m = m;

  // Counting runs to completion first, so that positions follow area codes, not unit order.
  design.area_count.zeros(m);
  for (arma::uword i = 0; i < n; ++i) design.area_count[area[i]] += 1.0;
  choose_centre(design);
  if (scales != nullptr) {
    weigh_by_precision(design);
  } else {
    design.area_means = average_by_area(X, area, design.area_count, design.centre);
    index_sampled_areas(design);
  }
  FitData& fit = design.fit_template;
  if (y == nullptr) {
    fit.XtX = cross_product_within_areas(design);
  } else {
    summarise_response(design, *y);
  }
  return design;
}

arma::mat sum_by_area(const arma::mat& x, const arma::Col<int>& area, int m) {
  if (m < 0) fail("The number of areas must not be negative.");
  if (area.n_elem < x.n_rows) fail("Every row needs an area code.");
  for (arma::uword i = 0; i < x.n_rows; ++i) {
    if (area[i] < 0 || area[i] >= m) fail("Area codes must be in 0, ..., m - 1.");
  }
  arma::mat sums(m, x.n_cols, arma::fill::zeros);
  // Column by column, so that x is read in the order it is stored, with a run of units of one
  // area summed in a register: rows grouped by area (census chunks) cost one add each.
  for (arma::uword j = 0; j < x.n_cols; ++j) {
    const double* column = x.colptr(j);
    double* total = sums.colptr(j);
    for (arma::uword i = 0; i < x.n_rows;) {
      const int a = area[i];
      double run = 0;
      for (; i < x.n_rows && area[i] == a; ++i) run += column[i];
      total[a] += run;
    }
  }
  return sums;
}

// What a design built from summaries refers to in place of the caller's units.
static const arma::mat kNoUnits;
static const arma::Col<int> kNoCodes;

SampleDesign build_design_from_summaries(const arma::mat& XtX, const arma::mat& area_means,
                                         const arma::vec& area_count, const arma::mat& to_user,
                                         const arma::mat& from_user) {
  const arma::uword m = area_count.n_elem, p = XtX.n_rows;
  if (XtX.n_cols != p || area_means.n_rows != m || area_means.n_cols != p ||
      to_user.n_rows != p || to_user.n_cols != p || from_user.n_rows != p ||
      from_user.n_cols != p) {
    fail("The design summaries do not match: XtX, the area means and the maps need p "
         "columns and the area means one row per count.");
  }
  double n = 0;
  for (const double count : area_count) {
    if (!(count >= 0) || count != std::floor(count) || count > INT_MAX) {
      fail("The unit counts of the design summaries must be whole numbers >= 0.");
    }
    n += count;
  }
  if (n > INT_MAX) fail("The design summaries describe more units than an int can count.");

  SampleDesign design(kNoUnits, kNoCodes);
  design.n = static_cast<int>(n);
  design.p = static_cast<int>(p);
  design.m = static_cast<int>(m);
  design.area_count = area_count;
  design.area_means = area_means.t();
  design.to_user = to_user;
  design.from_user = from_user;
  design.centre.zeros(p);  // read by unit-level passes only, which a summary design never runs
  index_sampled_areas(design);
  design.fit_template.XtX = arma::symmatu(XtX);
  return design;
}

DesignSummaries summarise_design(const arma::mat& X, const arma::Col<int>& area, int m) {
  const SampleDesign design = build_sample_design(X, area, m);
  return {design.fit_template.XtX, design.area_means.t(), design.area_count, design.to_user,
          design.from_user};
}
