// precision.cpp: groups of areas of close precision and the likelihood's between-area sums
// from their moments.
#include "precision.h"

#include <climits>
#include <cmath>
#include <vector>

// Sixteen groups per binary order of magnitude: the exponent e and the leading four bits j of the
// fraction of a = f 2^e, f in [1/2, 1), as one number that grows with a.
static long precision_key(double a) {
  int e = 0;
  const double f = std::frexp(a, &e);
  return 16L * e + static_cast<long>(f * 32) - 16;
}

// The middle of the precisions of a key's group, 2^e (16.5 + j) / 32.
static double key_centre(long key) {
  const long e = key >= 0 ? key / 16 : -((-key + 15) / 16);
  const long j = key - 16 * e;
  return std::ldexp((16.5 + static_cast<double>(j)) / 32, static_cast<int>(e));
}

// Adds tau^q v, q = 0..kOrders-1, to the kOrders columns of `moments` from column `first` on:
// one pass over v per order, each a run of contiguous entries.
static void add_powers(double tau, const double* v, arma::uword length, arma::mat& moments,
                       arma::uword first) {
  double power = 1;
  for (arma::uword q = 0; q < kOrders; ++q) {
    double* column = moments.colptr(first + q);
#pragma omp simd
    for (arma::uword e = 0; e < length; ++e) column[e] += power * v[e];
    power *= tau;
  }
}

PrecisionGroups group_by_precision(const arma::vec& precision, const arma::mat& xbar) {
  PrecisionGroups groups;
  const arma::uword d = precision.n_elem, p = xbar.n_cols, P = p * (p + 1) / 2;
  groups.group.set_size(d);
  groups.tau.set_size(d);
  if (d == 0) return groups;

  // Keys span at most a few tens of thousands of values (sixteen per factor of two of a double's
  // range), so a table from key to group number costs less than a search per area.
  std::vector<long> keys(d);
  long lowest = LONG_MAX, highest = LONG_MIN;
  for (arma::uword k = 0; k < d; ++k) {
    keys[k] = precision_key(precision[k]);
    lowest = std::min(lowest, keys[k]);
    highest = std::max(highest, keys[k]);
  }
  std::vector<arma::uword> number(static_cast<arma::uword>(highest - lowest) + 1, d);
  for (const long key : keys) number[key - lowest] = 0;
  std::vector<double> centres;
  for (arma::uword i = 0; i < number.size(); ++i) {
    if (number[i] == d) continue;
    number[i] = centres.size();
    centres.push_back(key_centre(lowest + static_cast<long>(i)));
  }
  groups.centre = arma::vec(centres);

  groups.design_moments.zeros(P + 1, centres.size() * kOrders);
  std::vector<double> carried(P + 1);
  carried[P] = 1;
  for (arma::uword k = 0; k < d; ++k) {
    const arma::uword g = number[keys[k] - lowest];
    groups.group[k] = g;
    groups.tau[k] = (precision[k] - centres[g]) / centres[g];
    for (arma::uword j = 0, e = 0; j < p; ++j) {
      for (arma::uword l = 0; l <= j; ++l) carried[e++] = xbar.at(k, l) * xbar.at(k, j);
    }
    add_powers(groups.tau[k], carried.data(), P + 1, groups.design_moments, g * kOrders);
  }
  return groups;
}

void sum_response_moments(const arma::mat& xbar, const arma::vec& rbar, PrecisionGroups& groups) {
  const arma::uword p = xbar.n_cols;
  groups.response_moments.zeros(p + 1, groups.centre.n_elem * kOrders);
  std::vector<double> carried(p + 1);
  for (arma::uword k = 0; k < rbar.n_elem; ++k) {
    for (arma::uword j = 0; j < p; ++j) carried[j] = xbar.at(k, j) * rbar[k];
    carried[p] = rbar[k] * rbar[k];
    add_powers(groups.tau[k], carried.data(), p + 1, groups.response_moments,
               groups.group[k] * kOrders);
  }
}

// Coefficients of one group's series at a ratio: w = sum_q w_q tau^q, w^2 = sum_q w2_q tau^q and
// log(1 + gamma a) - log(1 + gamma c) = sum_q l_q tau^q (see the header).
struct SeriesCoefficients {
  double w[kOrders], w2[kOrders], l[kOrders];
  double log1p_centre;
};

static SeriesCoefficients series_at(double centre, double ratio) {
  SeriesCoefficients c;
  const double s = 1 / (1 + ratio * centre), u = ratio * centre * s, lead = centre * s;
  double b[kOrders];  // the bracket 1 + sum_q s (-u)^(q-1) tau^q
  b[0] = 1;
  c.l[0] = 0;
  double power = 1;   // (-u)^(q-1)
  for (arma::uword q = 1; q < kOrders; ++q) {
    b[q] = s * power;
    c.l[q] = -power * (-u) / static_cast<double>(q);  // (-1)^(q+1) u^q / q
    power *= -u;
  }
  for (arma::uword q = 0; q < kOrders; ++q) {
    double square = 0;
    for (arma::uword i = 0; i <= q; ++i) square += b[i] * b[q - i];
    c.w[q] = lead * b[q];
    c.w2[q] = lead * lead * square;
  }
  c.log1p_centre = std::log1p(ratio * centre);
  return c;
}

// The p x p symmetric matrix whose upper triangle is packed column by column in `packed`.
static arma::mat unpack_symmetric(const double* packed, arma::uword p) {
  arma::mat S(p, p);
  for (arma::uword j = 0, e = 0; j < p; ++j) {
    for (arma::uword l = 0; l <= j; ++l, ++e) S.at(l, j) = S.at(j, l) = packed[e];
  }
  return S;
}

BetweenAreaSums sum_between_areas(const PrecisionGroups& groups, arma::uword p, double ratio) {
  const arma::uword P = p * (p + 1) / 2;
  std::vector<double> wd(P + 1, 0.0), w2d(P + 1, 0.0), wr(p + 1, 0.0), w2r(p + 1, 0.0);
  double log1p = 0;
  for (arma::uword g = 0; g < groups.centre.n_elem; ++g) {
    const SeriesCoefficients c = series_at(groups.centre[g], ratio);
    for (arma::uword q = 0; q < kOrders; ++q) {
      const double* design = groups.design_moments.colptr(g * kOrders + q);
      const double* response = groups.response_moments.colptr(g * kOrders + q);
      for (arma::uword e = 0; e <= P; ++e) {
        wd[e] += c.w[q] * design[e];
        w2d[e] += c.w2[q] * design[e];
      }
      for (arma::uword e = 0; e <= p; ++e) {
        wr[e] += c.w[q] * response[e];
        w2r[e] += c.w2[q] * response[e];
      }
      // design[P] = sum tau^q: the areas' count for q = 0.
      log1p += (q == 0 ? c.log1p_centre : c.l[q]) * design[P];
    }
  }
  BetweenAreaSums sums;
  sums.wxx = unpack_symmetric(wd.data(), p);
  sums.w2xx = unpack_symmetric(w2d.data(), p);
  sums.wxr = arma::vec(wr.data(), p);
  sums.w2xr = arma::vec(w2r.data(), p);
  sums.wrr = wr[p];
  sums.w2rr = w2r[p];
  sums.w = wd[P];
  sums.log1p = log1p;
  return sums;
}
