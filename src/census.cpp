// census.cpp: linear predictors and area sums of a block of census units.
#include "census.h"

#include <climits>
#include <cmath>
#include <limits>

#include "failure.h"

// The value of row `row` of a column (1 for the intercept), NaN for a missing integer.
static double column_value(const ColumnView& column, int row) {
  if (column.doubles) return column.doubles[row];
  if (column.integers) {
    const int value = column.integers[row];
    return value == column.missing_integer ? std::numeric_limits<double>::quiet_NaN() : value;
  }
  return 1;
}

void check_chunk_rows(const std::vector<int>* rows, int offset, const arma::Col<int>& sizes,
                      double length) {
  double n = 0;
  for (const int size : sizes) {
    if (size < 0) fail("Inconsistent sizes of the chunk, its areas or the coefficients.");
    n += size;
  }
  if (n > INT_MAX) fail("A chunk must have at most INT_MAX units.");
  if (rows == nullptr) {
    if (offset < 0 || offset + n > length) fail("The chunk's rows must be in the census.");
    return;
  }
  if (static_cast<double>(rows->size()) != n) {
    fail("A chunk needs one integer row for each of its units.");
  }
  for (const int row : *rows) {
    if (row < 0 || row >= length) fail("The chunk's rows must be in the census.");
  }
}

ChunkSummary summarise_chunk(const std::vector<ColumnView>& columns, const int* rows, int offset,
                             int n, const arma::Col<int>& sizes, const arma::vec& beta) {
  const arma::uword p = columns.size();
  ChunkSummary out{arma::mat(sizes.n_elem, p, arma::fill::zeros), arma::vec(n, arma::fill::zeros),
                   true};
  for (arma::uword j = 0; j < p; ++j) {
    int unit = 0;
    for (arma::uword k = 0; k < sizes.n_elem; ++k) {
      double run = 0;
      for (const int end = unit + sizes[k]; unit < end; ++unit) {
        const double value = column_value(columns[j], rows ? rows[unit] : offset + unit);
        out.finite = out.finite && std::isfinite(value);
        run += value;
        out.eta[unit] += beta[j] * value;
      }
      out.sums(k, j) = run;
    }
  }
  return out;
}
