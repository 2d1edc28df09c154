// statistics.h: the sufficient statistics of a sample under the nested-error model: the grouping
// of its units by area, the within-area cross-products and the area means that every fit reads.
//
// Notation (Battese, Harter and Fuller, 1988): n sample units, p covariates, m areas with 0-based
// codes, d sampled areas (areas with at least one unit). Sampled areas are numbered k = 0..d-1 in
// ascending code order, and every per-sampled-area row or entry is indexed by k, never by the code.
// The K distinct unit counts of the sampled areas are numbered s = 0..K-1 in ascending order
// (with error scales, below, the areas are grouped by precision instead: precision.h).
// Xc is X centred within areas: each row minus the covariate means of its unit's area.
//
// Heteroscedastic unit errors e_ij ~ N(0, sigma2_e k_ij^2) with known scales k: with the unit
// precisions a_ij = k_ij^-2 and a_k = sum_j a_kj, V_k^-1 = sigma2_e^-1 [diag(a_kj) -
// gamma a a' / (1 + gamma a_k)], so every sum below becomes precision-weighted: area means
// weighted by a_ij, Xc = X minus those means, Xc'Xc = sum a_ij xc xc', and the area's unit count
// in the likelihood and in the shrinkage becomes a_k (Rao and Molina 2015, sec. 7.1.1). The number
// of units n stays the unit count.
#pragma once
#include <vector>

#include "arma.h"
#include "precision.h"

// Sufficient statistics of one fit. The design part (n, p, XtX, xbar, nd, sizes, size_areas, Sxx)
// is shared by every response; the rest describes one response vector.
//
// Coefficients are those of the design's centred parametrisation (SampleDesign::centre). The
// response enters only through sums of its residuals r = y - X beta_ref around reference
// coefficients beta_ref: with delta = beta - beta_ref, every sum of squared residuals at beta,
// sum (r - x delta)^2 = Srr - 2 delta'Sxr + delta'Sxx delta, then adds and subtracts terms of the
// size of the residuals, not of the responses, and cannot cancel catastrophically when the
// covariates explain nearly all of y. Areas with equal unit counts share their weight in the
// likelihood, so the between-area sums are kept per distinct count s.
struct FitData {
  double n = 0;           // number of sample units
  int p = 0;              // number of covariates
  arma::mat XtX;          // p x p within-area cross-product Xc'Xc
  arma::mat xbar;         // d x p area means of the covariates (centred parametrisation)
  arma::vec nd;           // d unit counts (with scales: the precisions a_k)
  arma::vec sizes;        // K distinct unit counts, ascending (with scales: the d precisions a_k)
  arma::vec size_areas;   // K numbers of sampled areas with each count (empty with scales)
  std::vector<arma::mat> Sxx;  // K p x p sums of xbar_k' xbar_k over the areas with each count
                               // (with scales, Sxx, Sxr and Srr are empty: `precision` holds the
                               // between-area sums)
  arma::vec beta_ref;     // p reference coefficients
  arma::vec Xtr;          // p within-area cross-product Xc'(y - X beta_ref)
  double srr = 0;         // within-area sum of squares of y - X beta_ref
  arma::vec rbar;         // d area residuals r_k = ybar_k - xbar_k beta_ref
  std::vector<arma::vec> Sxr;  // K p-vectors: sums of xbar_k' r_k over the areas with each count
  arma::vec Srr;          // K sums of r_k^2 over the areas with each count
  // With scales only (empty otherwise): the areas grouped by precision, with the moments of the
  // design and, once set, of the response,
  PrecisionGroups precision;
  // and, for the finite-population correction of the EBLUP, which adds the plain mean of the
  // sampled units' residuals:
  arma::vec units;        // d unit counts
  arma::mat xbar_units;   // d x p plain area means of the covariates (centred parametrisation)
  arma::vec rbar_units;   // d plain area means of y - X beta_ref

  bool has_scales() const { return !units.is_empty(); }
};

// The grouping of the sample units by area. Built once per call and then only read, so any
// number of threads may share one design. It refers to the caller's X and area codes, which must
// outlive it (as must the scales), and holds O(m p) memory of its own: Xc is never stored.
//
// Centred parametrisation. When X has a constant column c (an intercept), every other covariate
// j is shifted by centre_j, a value near its mean: x~_j = x_j - centre_j. The shifted values are
// formed before any sum, so covariates whose mean is large next to their spread (years, map
// coordinates) keep their digits, and the GLS system X'H^-1 X is well conditioned. It is a
// reparametrisation, X beta = X~ beta~ with beta = T beta~, T = I - e_c centre' / v_c (v_c the
// constant), which the fit undoes exactly in its coefficients and their covariance. Without a
// constant column centre is 0 and T = I.
struct SampleDesign {
  SampleDesign(const arma::mat& X, const arma::Col<int>& area) : X(X), area(area) {}

  const arma::mat& X;              // n x p covariates
  const arma::Col<int>& area;      // 0-based area code of each unit (the first n entries)
  int n = 0;
  int p = 0;
  int m = 0;
  std::vector<int> sampled_areas;  // codes of the d sampled areas, ascending
  arma::Col<int> area_position;    // m entries: k of each area code, -1 for areas without units
  arma::uvec size_group;           // d entries: s of each sampled area's unit count (empty with
                                   // scales)
  arma::vec area_count;            // m unit counts (0 for areas without units)
  const arma::vec* scales = nullptr;  // n unit error scales k (the caller's), or none
  arma::vec area_precision;        // m sums a_k of the unit precisions k^-2 (with scales only)
  arma::vec centre;                // p shifts of the covariates (0 for the constant column)
  arma::mat to_user;               // p x p map T from centred to the caller's coefficients
  arma::mat from_user;             // its inverse, from the caller's to centred coefficients
  arma::mat area_means;            // p x m means of the shifted covariates by area code (with
                                   // scales weighted by the unit precisions), zero
                                   // for areas without units: the p means of a unit lie together
  FitData fit_template;            // design part of every fit; the response part empty unless
                                   // the design was built with a response

  // Completes `fit`, a copy of `fit_template`, with the summaries of the response
  // y = X~ beta_ref + v from the unit-level residuals `v` (n entries, in the row order of X) and
  // the p reference coefficients beta_ref (centred parametrisation). Throws Armadillo's
  // out-of-range error for a short `v` and its size error for a long one.
  void summarise_residuals(const arma::vec& v, const arma::vec& beta_ref, FitData& fit) const;

  // Completes `fit`, a copy of `fit_template`, from area-level summaries of y - X~ beta_ref:
  // the d area means `rbar` (indexed by k), the within-area cross-product Xc'(y - X~ beta_ref)
  // and the within-area sum of squares.
  void set_response(const arma::vec& beta_ref, const arma::vec& rbar, const arma::vec& Xtr,
                    double srr, FitData& fit) const;

  // The caller's population means (one row per area, p columns) in the centred parametrisation:
  // Xmean T, so that Xmean beta = (Xmean T) beta~.
  arma::mat centre_population_means(const arma::mat& Xmean) const;
};

// Groups the rows of X by `area` (0-based codes 0..m-1; only the first n entries are read). Given
// a response `y`, fit_template also gets its summaries, around the least-squares fit (weighted by
// the unit precisions with `scales`). Given `scales` (the n unit error scales k, which must
// outlive the design), every sum is precision-weighted; without them the homoscedastic sums are
// computed exactly as they always were. Checks its input before any pass over the units: Failure
// for a negative m, more than INT_MAX units, fewer than n scales or a scale that is not positive
// and finite; Armadillo's out-of-range error for a missing or out-of-range code and for a short
// `y`, and its size error for a long one.
SampleDesign build_sample_design(const arma::mat& X, const arma::Col<int>& area, int m,
                                 const arma::vec* y = nullptr, const arma::vec* scales = nullptr);

// The design summaries that the MSE computations read in place of the units, in the design's
// centred parametrisation: Xc'Xc (p x p), the means of the shifted covariates by area code (m x p,
// zero rows for areas without units), the m unit counts and the maps T and T^-1 (p x p).
struct DesignSummaries {
  arma::mat XtX, area_means;
  arma::vec counts;
  arma::mat to_user, from_user;
};

// The summaries of the design of X and `area`. Throws as build_sample_design().
DesignSummaries summarise_design(const arma::mat& X, const arma::Col<int>& area, int m);

// Sums of the columns of x (n x k) over the units of each area: row a of the m x k result sums
// the rows i with area[i] = a (0-based codes; only the first n entries are read), in unit order
// within each run of consecutive rows of one area.
// Throws Failure for a missing code or one outside 0, ..., m - 1.
arma::mat sum_by_area(const arma::mat& x, const arma::Col<int>& area, int m);

// The design that summarise_design() summarised, rebuilt from its summaries (area_means m x p,
// area_count m, the rest p x p) without units: X and area are empty, so only set_response(),
// centre_population_means() and predict_area_means() may be used with it. Throws Failure when the
// sizes do not match or a count is not a whole number >= 0.
SampleDesign build_design_from_summaries(const arma::mat& XtX, const arma::mat& area_means,
                                         const arma::vec& area_count, const arma::mat& to_user,
                                         const arma::mat& from_user);

// ---- the linear algebra of the sums, shared by the least-squares start and every GLS fit ----

// A = XtX + sum_s w_s Sxx_s: X'H^-1 X of the sample for the weight w_s of each distinct unit count
// s (w = n_s / (gamma n_s + 1) at a variance ratio gamma, w = n_s for least squares); with scales,
// XtX + sum_k w_k xbar_k' xbar_k over the areas.
arma::mat weigh_cross_product(const FitData& fit, const arma::vec& w_size);

// sum_k w_k xbar_k' xbar_k (p x p) over the rows of xbar (d x p), in an order fixed by the build.
arma::mat weigh_area_means(const arma::mat& xbar, const arma::vec& w);

// Upper Cholesky factor R of the symmetric matrix whose upper triangle is that of A, and R^-1, so
// that A^-1 = R^-1 R^-T; false when A is not positive definite. Armadillo's chol() warns on the
// console when the matrix holds non-finite values; only the calling thread of a call may write
// there, so inside a parallel region such a matrix is declared unusable without asking chol().
bool factorise_cross_product(const arma::mat& A, arma::mat& R, arma::mat& R_inv);

// A^-1 b = R^-1 R^-T b, from the inverse of A's Cholesky factor R.
arma::vec solve_with_inverse_factor(const arma::mat& R_inv, const arma::vec& b);

// Ordinary least-squares coefficients of y on X from the design part of `fit` and X'y: the GLS
// coefficients at ratio 0. Zeros when X'X or X'y is not finite or X'X not positive definite, so
// that it never writes to the console and never throws.
arma::vec fit_least_squares(const FitData& fit, const arma::vec& Xty);

// sum_r a[r] b[r] over `count` entries, in an order that depends on `count` alone (four
// interleaved partial sums), whatever BLAS and however many threads.
double sum_products(const double* a, const double* b, arma::uword count);

// v'S v for a p x p matrix S; a plain loop, since BLAS's set-up outweighs a 5 x 5 product.
double quadratic_form(const arma::mat& S, const arma::vec& v);

// sum_i (r_i - x_i delta)^2 from the sums rr of r_i^2, xr of x_i' r_i and xx of x_i' x_i: the
// sum of squares of residuals r around reference coefficients, moved by delta. Rounding can push
// an exact fit below zero, which gives 0; NaN stays NaN.
double sum_squares_around(double rr, const arma::vec& xr, const arma::mat& xx,
                          const arma::vec& delta);
