// chunk.cpp: linear predictors and area sums of a block of census units.
#include "chunk.h"

#include <cmath>
#include <limits>

// The value of row `row` of a column (1 for the intercept), NaN for R's missing integer.
static double column_value(const ColumnView& column, int row) {
  // Which pointer is set decides the reading: doubles, then integers, and a view with neither is
  // the intercept. A missing double needs no translation, as it already is a NaN.
  if (column.doubles) return column.doubles[row];
  if (column.integers) {
    const int value = column.integers[row];
    return value == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN() : value;
  }
  return 1;
}

// Nothing is checked here: the sizes must not be negative, must add up to `n`, and each row must
// exist in each column. Areas are consecutive runs of units, so sizes {2, 3} put units 0-1 in row
// 0 of `sums` and units 2-4 in row 1.
ChunkSummary summarise_chunk(const std::vector<ColumnView>& columns, const int* rows, int offset,
                             int n, const arma::Col<int>& sizes, const arma::vec& beta) {
  const arma::uword p = columns.size();
  ChunkSummary out{arma::mat(sizes.n_elem, p, arma::fill::zeros), arma::vec(n, arma::fill::zeros),
                   true};
  for (arma::uword j = 0; j < p; ++j) {
    int unit = 0;
    for (arma::uword k = 0; k < sizes.n_elem; ++k) {
      double run = 0;
      // `end` is fixed before `unit` moves, and `unit` carries on into the next area. An area of
      // size 0 keeps a sum of 0.
      for (const int end = unit + sizes[k]; unit < end; ++unit) {
        const double value = column_value(columns[j], rows ? rows[unit] : offset + unit);
        // Only covariate values clear the flag, not an overflow in `eta` or the sums. A NaN is
        // still added, so it spreads to its unit and area.
        out.finite = out.finite && std::isfinite(value);
        run += value;
        out.eta[unit] += beta[j] * value;
      }
      out.sums(k, j) = run;
    }
  }
  return out;
}

// The view of a numeric R vector, or a throw.
static ColumnView view_of(SEXP column) {
  ColumnView view;
  if (TYPEOF(column) == REALSXP) {
    view.doubles = REAL(column);
  } else if (TYPEOF(column) == INTSXP) {
    // Factors are stored as integers too, so their codes pass as numbers; logical columns are
    // refused below.
    view.integers = INTEGER(column);
  } else {
    Rcpp::stop("The census columns of a chunk must be numeric.");
  }
  return view;
}

Rcpp::List chunk_summary_cpp(SEXP data, SEXP rows, int offset, const arma::Col<int>& sizes,
                             const arma::vec& beta, bool intercept) {
  std::vector<ColumnView> columns;
  R_xlen_t length = 0;  // rows in every column
  if (Rf_isMatrix(data)) {
    if (TYPEOF(data) != REALSXP || intercept || !Rf_isNull(rows) || offset != 0) {
      Rcpp::stop("A model matrix must be double and read whole.");
    }
    length = Rf_nrows(data);
    for (int j = 0; j < Rf_ncols(data); ++j) {
      columns.push_back(ColumnView{REAL(data) + length * j, nullptr});
    }
  } else if (TYPEOF(data) == VECSXP) {
    // The intercept goes first, so `beta[0]` is its coefficient.
    if (intercept) columns.push_back(ColumnView{});
    length = Rf_xlength(data) ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;
    for (R_xlen_t j = 0; j < Rf_xlength(data); ++j) {
      SEXP column = VECTOR_ELT(data, j);
      if (Rf_xlength(column) != length) Rcpp::stop("The census columns must have equal lengths.");
      columns.push_back(view_of(column));
    }
  } else {
    Rcpp::stop("A chunk is a numeric matrix or a list of numeric columns.");
  }
  if (arma::any(sizes < 0) || beta.n_elem != columns.size()) {
    Rcpp::stop("Inconsistent sizes of the chunk, its areas or the coefficients.");
  }
  // Added as doubles, since an int total could overflow before the checks below: two areas of
  // 2,000,000,000 units give 4,000,000,000.
  const double n = arma::accu(arma::conv_to<arma::vec>::from(sizes));
  std::vector<int> row_index;  // 0-based
  if (Rf_isNull(rows)) {
    if (offset < 0 || offset + n > length) Rcpp::stop("The chunk's rows must be in the census.");
  } else {
    if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != n) {
      Rcpp::stop("A chunk needs one integer row for each of its units.");
    }
    for (R_xlen_t i = 0; i < Rf_xlength(rows); ++i) {
      const int row = INTEGER(rows)[i];
      // R's missing integer is the smallest int, so `row < 1` rejects it too.
      if (row < 1 || row > length) Rcpp::stop("The chunk's rows must be in the census.");
      row_index.push_back(row - 1);
    }
  }
  // A null pointer selects the contiguous rows from `offset`; with explicit rows `offset` is
  // ignored.
  const ChunkSummary summary = summarise_chunk(
      columns, Rf_isNull(rows) ? nullptr : row_index.data(), offset, static_cast<int>(n), sizes,
      beta);
  // `eta` is copied to a NumericVector because an arma::vec would reach R as a one-column matrix.
  return Rcpp::List::create(Rcpp::Named("sums") = summary.sums,
                            Rcpp::Named("eta") = Rcpp::NumericVector(summary.eta.begin(),
                                                                     summary.eta.end()),
                            Rcpp::Named("finite") = summary.finite);
}
