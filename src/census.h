// census.h: the census pass: the linear predictors and the area sums of a block of census units,
// read in one pass over its covariate columns, from a model matrix or from the census's own
// numeric columns (so that a model of plain numeric covariates needs no model matrix of the census
// at all).
#pragma once
#include <vector>

#include "arma.h"

// One covariate column of the block: doubles or integers (the missing integer `missing_integer`
// reads as NaN), or neither for the intercept, 1 for every unit.
struct ColumnView {
  const double* doubles = nullptr;
  const int* integers = nullptr;
  int missing_integer = 0;
};

// What summarise_chunk() gives: the sums of every column over the units of each area (one row per
// area), the linear predictors eta_i = sum_j beta_j x_ij of the units, and whether every value of
// the columns was finite.
struct ChunkSummary {
  arma::mat sums;
  arma::vec eta;
  bool finite;
};

// The block's unit i (0-based, i < n) is row rows[i] (0-based) of every column, or row offset + i
// when rows is null; its units are grouped by area, sizes[k] consecutive units for area k (sizes
// sum to n). The predictors accumulate column by column, eta_i = ((0 + beta_1 x_i1) + beta_2
// x_i2) + ..., and each area's sum runs over its units in order, so that a model matrix and the
// census columns it was built from give the same bits. The caller checks the rows and sizes
// (check_chunk_rows()). Never throws.
ChunkSummary summarise_chunk(const std::vector<ColumnView>& columns, const int* rows, int offset,
                             int n, const arma::Col<int>& sizes, const arma::vec& beta);

// The rows and sizes of a block of a census whose columns have `length` rows: sizes not
// negative, summing to at most INT_MAX units, each unit's row (rows[i] if given, else offset + i)
// within the columns. Throws Failure otherwise.
void check_chunk_rows(const std::vector<int>* rows, int offset, const arma::Col<int>& sizes,
                      double length);
