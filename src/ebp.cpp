// ebp.cpp: the Monte Carlo censuses of the EBP, simulated area by area in parallel.
#include "ebp.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

// Simulated units (census units times replicates) per thread in one parallel region: enough to
// amortise the region's start and its wait for the last area, few enough (about 0.2 s) that an
// interrupt is noticed promptly between regions.
static constexpr double kDrawsPerThread = 4194304;
// Buckets of sort_simulated_area(): two per unit measured faster than one or four.
static constexpr int kBucketsPerUnit = 2;
static constexpr int kMaxBucketSize = 64;

double BackTransform::operator()(double z) const {
  switch (type) {
    case TransformType::log:
      return std::exp(z) - shift;
    case TransformType::box_cox:
      if (std::abs(lambda) < 1e-10) return std::exp(z) - shift;  // as box_cox() in R
      return std::pow(std::max(lambda * z + 1, 0.0), 1 / lambda) - shift;
    case TransformType::none:
      break;
  }
  return z;
}

// Quantile of sorted y by linear interpolation between order statistics, R's default (type 7
// of Hyndman and Fan 1996): y_(h) with h = (n - 1) p, 0-based.
static double sorted_quantile(const std::vector<double>& y, double p) {
  const double h = (y.size() - 1) * p;
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  if (lo + 1 >= y.size()) return y[lo];
  return y[lo] + (h - lo) * (y[lo + 1] - y[lo]);
}

void compute_sorted_indicators(const std::vector<double>& y, double line, double* out) {
  const double n = static_cast<double>(y.size());
  double total = 0, rank_weighted = 0, poor = 0, gap = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    total += y[i];
    rank_weighted += (i + 1) * y[i];
    if (y[i] < line) {
      poor += 1;
      gap += (line - y[i]) / line;
    }
  }
  out[0] = total / n;
  const double probs[] = {0.10, 0.25, 0.50, 0.75, 0.90};
  for (int k = 0; k < 5; ++k) out[1 + k] = sorted_quantile(y, probs[k]);
  out[6] = poor / n;  // FGT0, the head-count ratio
  out[7] = gap / n;   // FGT1, the poverty gap
  // Gini coefficient of the sorted values: 2 sum_i i y_(i) / (n sum_i y_i) - (n + 1) / n.
  out[8] = 2 * rank_weighted / (n * total) - (n + 1) / n;
  // Quintile share ratio: the total above the 80 % quantile over the total up to the 20 % one.
  const double q20 = sorted_quantile(y, 0.20), q80 = sorted_quantile(y, 0.80);
  double top = 0, bottom = 0;
  for (double v : y) {
    if (v > q80) top += v;
    if (v <= q20) bottom += v;
  }
  out[9] = top / bottom;
}

void simulate_area(const double* eta, int N, double mu_u, double sd_u, double sd_e,
                   const BackTransform& back, NormalStream& stream, AreaScratch& scratch) {
  const double u = mu_u + sd_u * stream.draw();
  scratch.z.resize(N);
  scratch.y.resize(N);
  for (int j = 0; j < N; ++j) {
    scratch.z[j] = eta[j] + u + sd_e * stream.draw();
    scratch.y[j] = back(scratch.z[j]);
  }
}

// A counting sort into kBucketsPerUnit * N buckets of equal width on the scale of z, where the
// simulated z of an area are close to normal, so that a bucket receives a few units: O(N)
// expected work instead of std::sort's O(N log N), which took half of the Monte Carlo time. An
// insertion sort of the y values then orders each bucket, and also repairs any last-bit disorder
// of a back-transformation computed in floating point, so the result is exactly sorted by y.
// When some bucket holds more than kMaxBucketSize units (an outlying linear predictor stretches
// the range), insertion would cost more than std::sort, which takes over.
void sort_simulated_area(AreaScratch& scratch) {
  std::vector<double>& y = scratch.y;
  const std::vector<double>& z = scratch.z;
  const int N = static_cast<int>(y.size());
  const auto range = std::minmax_element(z.begin(), z.end());
  const double lo = *range.first, width = *range.second - lo;
  if (!(width > 0)) {  // one unit, or all equal
    std::sort(y.begin(), y.end());
    return;
  }
  const int buckets = kBucketsPerUnit * N;
  const double scale = buckets / width;
  const auto bucket = [&](double value) {
    return std::min(buckets - 1, static_cast<int>((value - lo) * scale));
  };
  std::vector<int>& end = scratch.bucket_end;
  end.assign(buckets, 0);
  for (double value : z) ++end[bucket(value)];
  int largest = 0, total = 0;
  for (int& e : end) {
    largest = std::max(largest, e);
    total += e;
    e = total;
  }
  if (largest > kMaxBucketSize) {
    std::sort(y.begin(), y.end());
    return;
  }
  std::vector<double>& sorted = scratch.sorted;
  sorted.resize(N);
  for (int j = N - 1; j >= 0; --j) sorted[--end[bucket(z[j])]] = y[j];
  for (int i = 1; i < N; ++i) {
    const double value = sorted[i];
    int k = i;
    for (; k > 0 && sorted[k - 1] > value; --k) sorted[k] = sorted[k - 1];
    sorted[k] = value;
  }
  y.swap(sorted);
}

static BackTransform make_back_transform(int type, double shift, double lambda) {
  if (type < 0 || type > 2) Rcpp::stop("Unknown transformation code.");
  return BackTransform{static_cast<TransformType>(type), shift, lambda};
}

arma::mat ebp_point_cpp(const arma::vec& eta, const arma::Col<int>& start, const arma::vec& mu_u,
                        const arma::vec& sd_u, double sd_e, int type, double shift, double lambda,
                        double line, int L, const arma::vec& seed, int first_area, int ncores) {
  const int m = static_cast<int>(start.n_elem) - 1;
  if (m < 0 || mu_u.n_elem != static_cast<arma::uword>(m) ||
      sd_u.n_elem != static_cast<arma::uword>(m) || seed.n_elem != 2 || L < 1 ||
      first_area < 0) {
    Rcpp::stop("Inconsistent sizes of the census, the area effects or the seed.");
  }
  for (int a = 0; a < m; ++a) {
    if (start[a] < 0 || start[a] >= start[a + 1] || start[a + 1] > static_cast<int>(eta.n_elem)) {
      Rcpp::stop("Every area of the census must have at least one unit.");
    }
  }
  const BackTransform back = make_back_transform(type, shift, lambda);
  const std::vector<StreamState> streams = area_streams(combine_seed(seed[0], seed[1]), first_area, m);
  const int nthreads = count_threads(ncores);
  const double draws_per_region = kDrawsPerThread * nthreads;
  arma::mat result(m, kIndicatorCount, arma::fill::zeros);
  std::vector<std::exception_ptr> failures(m);

  for (int done = 0, end = 0; done < m; done = end) {
    for (double draws = 0; end < m && draws < draws_per_region; ++end) {
      draws += static_cast<double>(start[end + 1] - start[end]) * L;
    }
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
    for (int a = done; a < end; ++a) {
      try {
        AreaScratch scratch;
        double values[kIndicatorCount];
        double sums[kIndicatorCount] = {0};
        StreamState block = streams[a];
        for (int l = 0; l < L; ++l) {
          NormalStream stream(block);
          simulate_area(eta.memptr() + start[a], start[a + 1] - start[a], mu_u[a], sd_u[a], sd_e,
                        back, stream, scratch);
          sort_simulated_area(scratch);
          compute_sorted_indicators(scratch.y, line, values);
          for (int k = 0; k < kIndicatorCount; ++k) sums[k] += values[k];
          block.jump();
        }
        for (int k = 0; k < kIndicatorCount; ++k) result(a, k) = sums[k] / L;
      } catch (...) {
        failures[a] = std::current_exception();
      }
    }
    for (int a = done; a < end; ++a) {
      if (failures[a]) std::rethrow_exception(failures[a]);
    }
    stop_if_interrupted();
  }
  return result;
}

arma::mat ebp_draw_area_cpp(const arma::vec& eta, double mu_u, double sd_u, double sd_e, int type,
                            double shift, double lambda, int L, const arma::vec& seed,
                            int area_index) {
  if (eta.n_elem < 1 || seed.n_elem != 2 || L < 1 || area_index < 0) {
    Rcpp::stop("Inconsistent sizes of the area, the replicates or the seed.");
  }
  const BackTransform back = make_back_transform(type, shift, lambda);
  StreamState block = area_streams(combine_seed(seed[0], seed[1]), area_index, 1)[0];
  arma::mat draws(eta.n_elem, L);
  AreaScratch scratch;
  for (int l = 0; l < L; ++l) {
    NormalStream stream(block);
    simulate_area(eta.memptr(), static_cast<int>(eta.n_elem), mu_u, sd_u, sd_e, back, stream,
                  scratch);
    std::copy(scratch.y.begin(), scratch.y.end(), draws.colptr(l));
    block.jump();
  }
  return draws;
}

arma::vec indicators_cpp(const arma::vec& y, double line) {
  if (y.n_elem < 1) Rcpp::stop("An area needs at least one value.");
  std::vector<double> values(y.begin(), y.end());
  std::sort(values.begin(), values.end());
  arma::vec out(kIndicatorCount);
  compute_sorted_indicators(values, line, out.memptr());
  return out;
}
