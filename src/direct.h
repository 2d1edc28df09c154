// direct.h: the bootstrap of the direct indicators' standard errors on the replicate engine:
// every area's units resampled with replacement among its own (Efron and Tibshirani 1993,
// chapter 6), with their weights, and the spread indicators recomputed.
//
// The sample comes grouped by area and sorted within it: area a (0-based) holds the values y at
// offsets start[a], ..., start[a + 1] - 1 (m + 1 offsets from 0), with their weights w (one per
// value, or none for equal weights).
#pragma once
#include <cstdint>

#include "arma.h"
#include "replicate.h"

// The spread indicators of the bootstrap, as columns of ebp.h's standard indicators: q10, q25,
// q50, q75, q90, Gini and quintile share ratio.
constexpr int kSpreadIndicatorCount = 7;

// The units of one replicate, drawn from `stream`: for each area in turn, start[a + 1] - start[a]
// uniforms U pick the units start[a] + floor(U n_a) with replacement. Returns their 0-based
// indices in ascending order, n = start[m] of them, so that the values at these indices are the
// replicate's sample grouped by area and sorted within it (each area keeps its size). Safe on
// any thread with its own stream; expects offsets checked by the caller.
arma::uvec resample_within_areas(const arma::Col<int>& start, NormalStream& stream);

// Bootstrap sums of the spread indicators, replicates first, ..., first + count - 1 under
// `seed` (replicate.h) on up to `ncores` threads: replicate b resamples the units
// (resample_within_areas()) and computes the kSpreadIndicatorCount indicators of every area
// (sorted_indicators_by_area() of ebp.h, weighted with w), and writes their differences d from
// `shift` (m x kSpreadIndicatorCount, finite; the direct estimates) and then d^2, each as an
// m x kSpreadIndicatorCount matrix by columns: 2 m kSpreadIndicatorCount values, NaN where an
// indicator is undefined in the replicate. The sums of d and d^2 give the bootstrap variance
// without the cancellation of raw moments, since the estimates lie near the replicates' mean.
// Throws Failure for offsets that do not fit y, other weights or a shift of another size.
ReplicateTotals bootstrap_direct_indicators(const arma::vec& y, const arma::Col<int>& start,
                                            const arma::vec& w, const arma::mat& shift,
                                            uint64_t seed, int first, int count, int ncores);
