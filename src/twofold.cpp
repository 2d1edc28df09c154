// twofold.cpp: likelihood, variance-ratio search, predicted effects and EBLUPs of the two-fold
// nested-error model, areas nested in regions.
#include "twofold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "failure.h"
#include "fit.h"
#include "variance.h"

static constexpr double kMaxRatio = 1e8;        // upper bound of both ratios
static constexpr int kGridLowest = -4;          // the grid's ratios 0 and 10^-4, ..., 10^4
static constexpr int kGridHighest = 4;
static constexpr int kNewtonSteps = 200;        // cap of trust-region Newton steps
static constexpr double kStepTol = 1e-10;       // a Newton step below this (in units of the
                                                // ratios' scale) ends the search
static constexpr double kFlatStep = 1e-6;       // no ascent within this step: the maximum
static constexpr double kRiseTol = 1e-12;       // a rise below this share of |loglik| is within
                                                // the rounding of its evaluation
static constexpr double kDiffStep = 1e-5;       // relative step of the Hessian's differences
static constexpr double kRatioFloor = 1e-3;     // the scale of a ratio near 0 (steps and
                                                // differences are relative to max(ratio, this))
static constexpr double kFirstRadius = 1;       // first trust region: each ratio may move by its
                                                // own scale
static constexpr double kMaxRadius = 1e3;       // largest trust region
static constexpr int kBisections = 100;         // cap of bisections for a step to the region's rim

static bool is_finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

// Numbers the (region, distinct count) pairs: the areas are bucketed by region (a counting
// sort), and within a region a table by count gives each new count its pair, in O(d + G + K).
static void pair_regions_with_sizes(const SampleDesign& design, RegionIndex& index) {
  const FitData& fit = design.fit_template;
  const arma::uword d = index.region_of.n_elem, G = index.region_code.size();
  const arma::uword K = fit.sizes.n_elem, p = fit.p;
  std::vector<arma::uword> start(G + 1, 0), order(d);
  for (arma::uword k = 0; k < d; ++k) ++start[index.region_of[k] + 1];
  for (arma::uword g = 0; g < G; ++g) start[g + 1] += start[g];
  std::vector<arma::uword> next(start.begin(), start.end() - 1);
  for (arma::uword k = 0; k < d; ++k) order[next[index.region_of[k]]++] = k;

  std::vector<long> pair_of_size(K, -1);
  std::vector<arma::uword> region, size;
  index.pair_of.set_size(d);
  for (arma::uword g = 0; g < G; ++g) {
    for (arma::uword i = start[g]; i < start[g + 1]; ++i) {
      const arma::uword s = design.size_group[order[i]];
      if (pair_of_size[s] < 0) {
        pair_of_size[s] = static_cast<long>(region.size());
        region.push_back(g);
        size.push_back(s);
      }
      index.pair_of[order[i]] = static_cast<arma::uword>(pair_of_size[s]);
    }
    for (arma::uword i = start[g]; i < start[g + 1]; ++i) {
      pair_of_size[design.size_group[order[i]]] = -1;
    }
  }
  const arma::uword P = region.size();
  index.pair_region = arma::uvec(std::vector<arma::uword>(region));
  index.pair_size = arma::uvec(std::vector<arma::uword>(size));
  index.pair_count.zeros(P);
  index.pair_xsum.zeros(P, p);
  for (arma::uword k = 0; k < d; ++k) index.pair_count[index.pair_of[k]] += 1;
  for (arma::uword j = 0; j < p; ++j) {
    const double* x = fit.xbar.colptr(j);
    double* sum = index.pair_xsum.colptr(j);
    for (arma::uword k = 0; k < d; ++k) sum[index.pair_of[k]] += x[k];
  }
}

// With error scales every sampled area has its own precision a_k, hence its own weight w_k:
// each area is a pair of its own, whose "count" s is its entry k of fit.sizes (the d precisions).
static void pair_regions_by_area(const SampleDesign& design, RegionIndex& index) {
  const FitData& fit = design.fit_template;
  const arma::uword d = index.region_of.n_elem;
  index.pair_of.set_size(d);
  for (arma::uword k = 0; k < d; ++k) index.pair_of[k] = k;
  index.pair_region = index.region_of;
  index.pair_size = index.pair_of;
  index.pair_count.ones(d);
  index.pair_xsum = fit.xbar;
}

RegionIndex index_regions(const SampleDesign& design, const arma::Col<int>& area_region,
                          int n_regions) {
  if (n_regions < 0) fail("The number of regions must not be negative.");
  if (area_region.n_elem < static_cast<arma::uword>(design.m)) {
    fail("Every area needs a region code.");
  }
  for (int a = 0; a < design.m; ++a) {
    if (area_region[a] < 0 || area_region[a] >= n_regions) {
      fail("Region codes must be in 0, ..., n_regions - 1.");
    }
  }
  RegionIndex index;
  index.region_position.set_size(n_regions);
  index.region_position.fill(-1);
  for (const int a : design.sampled_areas) index.region_position[area_region[a]] = 0;
  for (int r = 0; r < n_regions; ++r) {
    if (index.region_position[r] < 0) continue;
    index.region_position[r] = static_cast<int>(index.region_code.size());
    index.region_code.push_back(r);
  }
  const arma::uword d = design.sampled_areas.size();
  index.region_of.set_size(d);
  for (arma::uword k = 0; k < d; ++k) {
    index.region_of[k] = index.region_position[area_region[design.sampled_areas[k]]];
  }
  if (design.fit_template.has_scales()) {
    pair_regions_by_area(design, index);
  } else {
    pair_regions_with_sizes(design, index);
  }
  return index;
}

// Region sums over the sampled areas at gamma_u: W_g = sum w_k, W2_g = sum w_k^2, rows g of s
// and s2 the same sums of w_k xbar_k and w_k^2 xbar_k, t0_g and t20_g of w_k rbar_k and
// w_k^2 rbar_k, rbar_k the area residuals around beta_ref. They depend on gamma_u alone: every
// evaluation at the same gamma_u shares them, and then costs O(G p^2) instead of O(d p). With
// error scales the one-fold sums over the areas depend on gamma_u alone too, and are kept here
// (`areas`, from the precision groups' series of precision.h); without scales `areas` is empty.
struct RegionSums {
  double gamma_u = -1;
  arma::vec W, W2, t0, t20;
  arma::mat s, s2;  // G x p
  BetweenAreaSums areas;
};

// The P sums of the area residuals rbar_k of `fit` over each (region, count) pair.
static arma::vec sum_residuals_by_pair(const FitData& fit, const RegionIndex& regions) {
  arma::vec sums(regions.pair_count.n_elem, arma::fill::zeros);
  for (arma::uword k = 0; k < fit.rbar.n_elem; ++k) sums[regions.pair_of[k]] += fit.rbar[k];
  return sums;
}

static RegionSums sum_by_region(const FitData& fit, const RegionIndex& regions,
                                const arma::vec& pair_rsum, double gamma_u) {
  const arma::uword G = regions.region_code.size(), p = fit.p, P = regions.pair_count.n_elem;
  RegionSums sums{gamma_u,           arma::zeros(G),    arma::zeros(G), arma::zeros(G),
                  arma::zeros(G),    arma::zeros(G, p), arma::zeros(G, p), BetweenAreaSums()};
  if (fit.has_scales()) sums.areas = sum_between_areas(fit.precision, p, gamma_u);
  const arma::vec w_size = weigh_counts(fit.sizes, gamma_u);
  arma::vec w(P), w2(P);
  for (arma::uword q = 0; q < P; ++q) {
    const arma::uword g = regions.pair_region[q];
    w[q] = w_size[regions.pair_size[q]];
    w2[q] = w[q] * w[q];
    sums.W[g] += w[q] * regions.pair_count[q];
    sums.W2[g] += w2[q] * regions.pair_count[q];
    sums.t0[g] += w[q] * pair_rsum[q];
    sums.t20[g] += w2[q] * pair_rsum[q];
  }
  // Column by column, so that the pair sums (P x p) are read in the order they are stored.
  for (arma::uword j = 0; j < p; ++j) {
    const double* x = regions.pair_xsum.colptr(j);
    double* s = sums.s.colptr(j);
    double* s2 = sums.s2.colptr(j);
    for (arma::uword q = 0; q < P; ++q) {
      s[regions.pair_region[q]] += w[q] * x[q];
      s2[regions.pair_region[q]] += w2[q] * x[q];
    }
  }
  return sums;
}

// tr(A^-1 B) for symmetric A^-1 and B.
static double trace_of_product(const arma::mat& A_inv, const arma::mat& B) {
  return arma::accu(A_inv % B);
}

// s' diag(a) r for G x p matrices s and r: sum_g a_g s_g r_g'.
static arma::mat weigh_region_products(const arma::mat& s, const arma::vec& a, const arma::mat& r) {
  return s.t() * (r.each_col() % a);
}

// By Woodbury, with H the one-fold covariance (over sigma2_e) and c_g = gamma_v / D_g, the
// inverse of a region's covariance (over sigma2_e) is H^-1 - c_g h h', h = H^-1 1, and
// 1'H^-1 1 = W_g, so that (Marhuenda et al. 2017, sec. 2)
//   A = X'V^-1 X = XtX + sum_k w_k xbar_k xbar_k' - sum_g c_g s_g s_g',
//   X'V^-1 r = Xtr + sum_k w_k xbar_k r_k - sum_g c_g s_g t_g,
//   Q = within + sum_k w_k e_k^2 - sum_g c_g t_g^2,
//   log det V / sigma2_e = sum_k log(1 + gamma_u n_k) + sum_g log D_g,
// the one-fold terms summed by distinct unit count as in variance.cpp. The gradient follows from
// dw_k/dgamma_u = -w_k^2 and dc_g/dgamma_u = c_g^2 W2_g, dc_g/dgamma_v = 1 / D_g^2, with Q
// differentiated at fixed beta (its minimiser). With error scales k, H = diag(k^2) + gamma_u 1 1'
// within an area, so that 1'H^-1 = a' / (1 + gamma_u a_k) for the unit precisions a = k^-2:
// the sums are those above with n_k replaced by the precision a_k and the means weighted by a
// (Rao and Molina 2015, sec. 7.1.1), the one-fold terms come from the precision groups' series
// (precision.h) and the region sums run per area; log det V / sigma2_e then lacks the constant
// sum log k^2, which moves neither the optimum nor sigma2_e.
static TwofoldEval evaluate_with_sums(const FitData& fit, const RegionSums& rs, double gamma_v,
                                      bool reml) {
  TwofoldEval ev;
  const double gamma_u = rs.gamma_u;
  const arma::uword G = rs.W.n_elem, p = fit.p;
  const bool scaled = fit.has_scales();
  const BetweenAreaSums& areas = rs.areas;
  const arma::vec w_size = scaled ? arma::vec() : weigh_counts(fit.sizes, gamma_u);
  const arma::vec D = 1.0 + gamma_v * rs.W;
  const arma::vec c = gamma_v / D;

  const arma::mat A =
      (scaled ? arma::mat(fit.XtX + areas.wxx) : weigh_cross_product(fit, w_size)) -
      weigh_region_products(rs.s, c, rs.s);
  const arma::vec b = (scaled ? arma::vec(fit.Xtr + areas.wxr)
                              : weigh_residual_products(fit, w_size)) -
                      rs.s.t() * (c % rs.t0);
  arma::mat R_inv;
  if (!factorise_cross_product(A, ev.R, R_inv)) return ev;
  const arma::vec delta = solve_with_inverse_factor(R_inv, b);
  ev.beta = fit.beta_ref + delta;
  ev.W = rs.W;
  ev.t = rs.t0 - rs.s * delta;
  const arma::vec t2 = rs.t20 - rs.s2 * delta;

  double between = 0, S2 = 0, logdet_v = 0, dlogdet_u = 0;
  if (scaled) {
    between = sum_squares_around(areas.wrr, areas.wxr, areas.wxx, delta);
    S2 = sum_squares_around(areas.w2rr, areas.w2xr, areas.w2xx, delta);
    logdet_v = areas.log1p;
    dlogdet_u = areas.w;
  }
  for (arma::uword s = 0; s < w_size.n_elem; ++s) {
    const double r2 = sum_squares_around(fit.Srr[s], fit.Sxr[s], fit.Sxx[s], delta);
    between += w_size[s] * r2;
    S2 += w_size[s] * w_size[s] * r2;
    logdet_v += fit.size_areas[s] * std::log1p(gamma_u * fit.sizes[s]);
    dlogdet_u += fit.size_areas[s] * w_size[s];
  }
  double region_q = 0, dq_u = -S2, dq_v = 0, dlogdet_v = 0;
  for (arma::uword g = 0; g < G; ++g) {
    const double tg2 = ev.t[g] * ev.t[g];
    region_q += c[g] * tg2;
    dq_u -= c[g] * c[g] * rs.W2[g] * tg2 - 2 * c[g] * ev.t[g] * t2[g];
    dq_v -= tg2 / (D[g] * D[g]);
    logdet_v += std::log1p(gamma_v * rs.W[g]);
    dlogdet_u -= c[g] * rs.W2[g];
    dlogdet_v += rs.W[g] / D[g];
  }
  const double Q = sum_squares_around(fit.srr, fit.Xtr, fit.XtX, delta) + between - region_q;
  ev.qform = Q;
  if (!(Q > 0) || !is_finite(Q)) return ev;

  const double nu = reml ? fit.n - fit.p : fit.n;
  ev.loglik = -0.5 * (nu * std::log(Q) + logdet_v);
  ev.score = {-0.5 * (nu * dq_u / Q + dlogdet_u), -0.5 * (nu * dq_v / Q + dlogdet_v)};
  if (reml) {
    double logdet_a = 0;
    for (arma::uword j = 0; j < p; ++j) logdet_a += 2 * std::log(ev.R.at(j, j));
    // dA/dgamma_u = -sum_s w_s^2 Sxx_s - sum_g (c_g^2 W2_g s_g s_g' - c_g (s2_g s_g' + s_g s2_g'))
    // and dA/dgamma_v = -sum_g s_g s_g' / D_g^2.
    arma::mat dA_u = scaled ? arma::mat(-areas.w2xx) : arma::mat(p, p, arma::fill::zeros);
    for (arma::uword s = 0; s < w_size.n_elem; ++s) dA_u -= (w_size[s] * w_size[s]) * fit.Sxx[s];
    const arma::mat cross = weigh_region_products(rs.s2, c, rs.s);
    dA_u -= weigh_region_products(rs.s, c % c % rs.W2, rs.s) - (cross + cross.t());
    const arma::mat dA_v = -weigh_region_products(rs.s, 1.0 / (D % D), rs.s);
    const arma::mat A_inv = R_inv * R_inv.t();
    ev.loglik -= 0.5 * logdet_a;
    ev.score[0] -= 0.5 * trace_of_product(A_inv, dA_u);
    ev.score[1] -= 0.5 * trace_of_product(A_inv, dA_v);
  }
  ev.valid = is_finite(ev.loglik) && is_finite(ev.score[0]) && is_finite(ev.score[1]);
  return ev;
}

static bool is_ratio(double gamma) { return gamma >= 0 && is_finite(gamma); }

TwofoldEval evaluate_twofold(const FitData& fit, const RegionIndex& regions, double gamma_u,
                             double gamma_v, bool reml) {
  if (!is_ratio(gamma_u) || !is_ratio(gamma_v)) return TwofoldEval();
  const RegionSums sums =
      sum_by_region(fit, regions, sum_residuals_by_pair(fit, regions), gamma_u);
  return evaluate_with_sums(fit, sums, gamma_v, reml);
}

using Ratios = std::array<double, 2>;

// The evaluations of one search, keeping the region sums of the last few gamma_u: the grid, the
// differences in gamma_v and the steps that keep gamma_u reuse them.
class SearchEvaluator {
 public:
  SearchEvaluator(const FitData& fit, const RegionIndex& regions, bool reml)
      : fit_(fit), regions_(regions), reml_(reml),
        pair_rsum_(sum_residuals_by_pair(fit, regions)) {}

  TwofoldEval operator()(const Ratios& x) {
    if (!is_ratio(x[0]) || !is_ratio(x[1])) return TwofoldEval();
    return evaluate_with_sums(fit_, sums_at(x[0]), x[1], reml_);
  }

 private:
  static constexpr std::size_t kKept = 4;

  const RegionSums& sums_at(double gamma_u) {
    for (const RegionSums& kept : kept_) {
      if (kept.gamma_u == gamma_u) return kept;
    }
    if (kept_.size() == kKept) kept_.erase(kept_.begin());
    kept_.push_back(sum_by_region(fit_, regions_, pair_rsum_, gamma_u));
    return kept_.back();
  }

  const FitData& fit_;
  const RegionIndex& regions_;
  bool reml_;
  arma::vec pair_rsum_;
  std::vector<RegionSums> kept_;
};

// Whether ratio j can move: not held at a bound by a score that points out of the box.
static bool is_free(const Ratios& x, const arma::vec& score, int j) {
  return !((x[j] <= 0 && score[j] <= 0) || (x[j] >= kMaxRatio && score[j] >= 0));
}

// Hessian of the log-likelihood in the free ratios, by central differences of the analytic
// score (forward ones next to 0); false when a difference cannot be evaluated.
static bool difference_hessian(SearchEvaluator& evaluate, const Ratios& x,
                               const arma::vec& score, arma::mat& H) {
  H.zeros(2, 2);
  for (int j = 0; j < 2; ++j) {
    const double h = kDiffStep * std::max(x[j], kRatioFloor);
    Ratios up = x, down = x;
    up[j] += h;
    const TwofoldEval at_up = evaluate(up);
    if (!at_up.valid) return false;
    if (x[j] - h >= 0) {
      down[j] -= h;
      const TwofoldEval at_down = evaluate(down);
      if (!at_down.valid) return false;
      H.col(j) = (at_up.score - at_down.score) / (2 * h);
    } else {
      H.col(j) = (at_up.score - score) / h;
    }
  }
  H = 0.5 * (H + H.t());
  return true;
}

static Ratios clamp_to_box(const Ratios& x) {
  return {std::min(std::max(x[0], 0.0), kMaxRatio), std::min(std::max(x[1], 0.0), kMaxRatio)};
}

// The quadratic model of the log-likelihood around x in its free ratios, each measured in units
// of its scale s_j = max(x_j, kRatioFloor): gradient g = S score and curvature B = -S H S, kept
// in B's eigenbasis. In these units a step is relative, as one in log ratios would be, yet can
// reach 0; the ridge along which a large gamma_v trades off against the rest, long and narrow
// in the ratios themselves (and convex across, so that Newton's direction there is no ascent),
// is no longer so.
struct ScaledModel {
  arma::uvec free;    // indices of the free ratios
  arma::vec scale;    // their scales s_j
  arma::vec lambda;   // ascending eigenvalues of B
  arma::mat V;        // its eigenvectors, by column
  arma::vec a;        // V' g
};

// False when B cannot be diagonalised.
static bool scale_model(const Ratios& x, const arma::vec& score, const arma::mat& H,
                        const bool free[2], ScaledModel& model) {
  std::vector<arma::uword> kept;
  for (arma::uword j = 0; j < 2; ++j) {
    if (free[j]) kept.push_back(j);
  }
  model.free = arma::uvec(kept);
  model.scale.set_size(kept.size());
  for (arma::uword i = 0; i < kept.size(); ++i) model.scale[i] = std::max(x[kept[i]], kRatioFloor);
  const arma::mat B = -(H.submat(model.free, model.free) % (model.scale * model.scale.t()));
  if (!arma::eig_sym(model.lambda, model.V, 0.5 * (B + B.t()))) return false;
  model.a = model.V.t() * (model.scale % score.elem(model.free));
  return true;
}

// The scaled step of the quadratic model to its maximum, for a concave model (lambda > 0).
static arma::vec newton_step(const ScaledModel& model) {
  return model.V * (model.a / model.lambda);
}

// The rise of the quadratic model to its maximum, g'B^-1 g / 2 (half the squared Newton
// decrement, Boyd and Vandenberghe 2004, sec. 9.5.1): an upper bound, to second order, of what
// any step can add to the likelihood; infinite where the model is not concave.
static double newton_rise(const ScaledModel& model) {
  if (!(model.lambda[0] > 0)) return std::numeric_limits<double>::infinity();
  return 0.5 * arma::dot(model.a, model.a / model.lambda);
}

// The scaled step d that maximises the model g'd - d'B d / 2 over |d| <= radius (Moré and
// Sorensen 1983): Newton's step where B is positive definite and the step fits, else
// (B + mu I) d = g with the least mu >= max(0, -lambda_min) that brings |d| within radius,
// found by bisection; where g has (almost) nothing along a direction of negative curvature,
// that direction fills the rest of the region.
static arma::vec trust_region_step(const ScaledModel& model, double radius) {
  const arma::vec& lambda = model.lambda;
  if (lambda[0] > 0) {
    const arma::vec d = newton_step(model);
    if (arma::norm(d) <= radius) return d;
  }
  // |d(mu)| = |a / (lambda + mu)| falls with mu; |d(hi)| <= |g| / (lambda_min + hi) <= radius.
  double lo = std::max(0.0, -lambda[0]), hi = lo + arma::norm(model.a) / radius;
  for (int i = 0; i < kBisections; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (!(mid > lo && mid < hi)) break;
    if (arma::norm(model.a / (lambda + mid)) > radius) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  arma::vec c = model.a / (lambda + hi);
  if (!(lambda[0] + hi > 0)) c[0] = 0;  // g = 0 along negative curvature: filled below
  arma::vec d = model.V * c;
  const double room = radius * radius - arma::dot(d, d);
  if (lambda[0] < 0 && room > 0) {
    d += std::sqrt(room) * (model.a[0] < 0 ? -1.0 : 1.0) * model.V.col(0);
  }
  return d;
}

// The ratios a scaled step d away from x, within the box.
static Ratios take_step(const Ratios& x, const ScaledModel& model, const arma::vec& d) {
  Ratios next = x;
  for (arma::uword i = 0; i < model.free.n_elem; ++i) {
    next[model.free[i]] += model.scale[i] * d[i];
  }
  return clamp_to_box(next);
}

// The rise of the quadratic model from x to next: score'dx + dx' H dx / 2.
static double predicted_rise(const Ratios& x, const Ratios& next, const arma::vec& score,
                             const arma::mat& H) {
  const arma::vec dx{next[0] - x[0], next[1] - x[1]};
  return arma::dot(score, dx) + 0.5 * arma::dot(dx, H * dx);
}

// The next trust region after a step of scaled length `length` that raised the likelihood by
// `rise` where the model predicted `predicted` (Nocedal and Wright 2006, algorithm 4.1).
static double update_radius(double radius, double length, double rise, double predicted) {
  if (!(predicted > 0)) return radius;
  const double agreement = rise / predicted;
  if (agreement < 0.25) return 0.25 * length;
  if (agreement > 0.75 && length >= 0.99 * radius) return std::min(2 * radius, kMaxRadius);
  return radius;
}

// Projected trust-region Newton ascent from x (a valid evaluation ev there), in the ratios'
// scaled units (ScaledModel); returns whether it converged and leaves the end point in x and
// ev. A step that does not raise the likelihood is retried in a smaller region, with the same
// model. Where none does, x is the maximum when Newton's step is short or when the rise the
// model promises (newton_rise()) is within the rounding of the likelihood's evaluation, so that
// no step could show it; the region collapsing without ascent elsewhere is a failure.
static bool climb(SearchEvaluator& evaluate, Ratios& x, TwofoldEval& ev) {
  double radius = kFirstRadius;
  for (int step = 0; step < kNewtonSteps; ++step) {
    const bool free[2] = {is_free(x, ev.score, 0), is_free(x, ev.score, 1)};
    if (!free[0] && !free[1]) return true;
    arma::mat H;
    ScaledModel model;
    if (!difference_hessian(evaluate, x, ev.score, H)) return false;
    if (!scale_model(x, ev.score, H, free, model)) return false;
    // Newton's step is the distance to the maximum, to first order: once it is below rounding's
    // reach of the likelihood, no step can tell the points apart.
    const double newton = model.lambda[0] > 0 ? arma::abs(newton_step(model)).max()
                                              : std::numeric_limits<double>::infinity();
    if (newton <= kStepTol) return true;
    const bool flat = newton <= kFlatStep ||
                      newton_rise(model) <= kRiseTol * (1 + std::abs(ev.loglik));
    for (;;) {
      const arma::vec d = trust_region_step(model, radius);
      const Ratios next = take_step(x, model, d);
      const TwofoldEval at_next = evaluate(next);
      if (at_next.valid && at_next.loglik > ev.loglik) {
        radius = update_radius(radius, arma::norm(d), at_next.loglik - ev.loglik,
                               predicted_rise(x, next, ev.score, H));
        x = next;
        ev = at_next;
        break;
      }
      if (flat) return true;
      radius = 0.25 * std::min(radius, arma::norm(d));
      if (radius <= kStepTol) return false;
    }
  }
  return false;
}

TwofoldVarianceFit estimate_twofold_components(const FitData& fit, const RegionIndex& regions,
                                               bool reml) {
  TwofoldVarianceFit result;
  if (fit.nd.n_elem == 0 || (reml && !(fit.n > fit.p))) return result;

  std::vector<double> grid{0.0};
  for (int e = kGridLowest; e <= kGridHighest; ++e) grid.push_back(std::pow(10.0, e));
  SearchEvaluator evaluate(fit, regions, reml);
  Ratios best{-1, -1};
  TwofoldEval best_ev;
  for (const double gu : grid) {
    for (const double gv : grid) {
      const TwofoldEval ev = evaluate({gu, gv});
      if (ev.valid && (!best_ev.valid || ev.loglik > best_ev.loglik)) {
        best = {gu, gv};
        best_ev = ev;
      }
    }
  }
  if (!best_ev.valid) return result;

  const bool converged = climb(evaluate, best, best_ev);
  result.success = true;
  result.converged = converged && best[0] < kMaxRatio && best[1] < kMaxRatio;
  result.gamma_u = best[0];
  result.gamma_v = best[1];
  result.eval = best_ev;
  result.sigma2_e = best_ev.qform / (reml ? fit.n - fit.p : fit.n);
  result.sigma2_u = result.gamma_u * result.sigma2_e;
  result.sigma2_v = result.gamma_v * result.sigma2_e;
  return result;
}

TwofoldEffects predict_twofold_effects(const FitData& fit, const RegionIndex& regions,
                                       const TwofoldVarianceFit& vfit) {
  const TwofoldEval& ev = vfit.eval;
  TwofoldEffects eff;
  eff.v = vfit.gamma_v * ev.t / (1.0 + vfit.gamma_v * ev.W);
  eff.e = fit.rbar - fit.xbar * (ev.beta - fit.beta_ref);
  const arma::vec w = weigh_counts(fit.nd, vfit.gamma_u);
  eff.u.set_size(fit.nd.n_elem);
  for (arma::uword k = 0; k < eff.u.n_elem; ++k) {
    eff.u[k] = vfit.gamma_u * w[k] * (eff.e[k] - eff.v[regions.region_of[k]]);
  }
  return eff;
}

// Var(v_r + u_ra | y) / sigma2_e: gamma_u / (1 + gamma_u n) + gamma_v / (D_g (1 + gamma_u n)^2)
// for a sampled area of n units in sampled region g (from Var = Cov(v + u, y) V^-1 Cov(y, v + u)
// by the Woodbury form), gamma_v / D_g + gamma_u for an area without units in region g, and
// gamma_v + gamma_u in a region without sampled areas. With scales n is the area's precision
// a_k: the covariance enters only through 1'H^-1 1 = w_k = 1 / (gamma_u + 1 / n).
double effect_variance_ratio(double gamma_u, double gamma_v, double n, double D) {
  if (D <= 0) return gamma_u + gamma_v;
  if (n <= 0) return gamma_v / D + gamma_u;
  const double a = 1.0 + gamma_u * n;
  return gamma_u / a + gamma_v / (D * a * a);
}

// The m means and standard deviations of v_r + u_ra given the sample (Var from
// effect_variance_ratio()), and the m area effects u (NaN without units) and region effects of
// the sampled regions of a successful fit.
struct AreaEffects {
  arma::vec mean, sd, u;
  TwofoldEffects blup;
};

static AreaEffects distribute_area_effects(const SampleDesign& design, const FitData& fit,
                                           const RegionIndex& regions,
                                           const arma::Col<int>& area_region,
                                           const TwofoldVarianceFit& vfit) {
  AreaEffects out;
  out.blup = predict_twofold_effects(fit, regions, vfit);
  const int m = design.m;
  out.u.set_size(m);
  out.u.fill(std::numeric_limits<double>::quiet_NaN());
  out.mean.zeros(m);
  out.sd.set_size(m);
  for (int a = 0; a < m; ++a) {
    const int g = regions.region_position[area_region[a]];
    const int k = design.area_position[a];
    const double D = g < 0 ? 0.0 : 1.0 + vfit.gamma_v * vfit.eval.W[g];
    if (k >= 0) out.u[a] = out.blup.u[k];
    if (g >= 0) out.mean[a] = out.blup.v[g] + (k >= 0 ? out.blup.u[k] : 0.0);
    out.sd[a] = std::sqrt(vfit.sigma2_e * effect_variance_ratio(
        vfit.gamma_u, vfit.gamma_v, k >= 0 ? fit.nd[k] : 0.0, D));
  }
  return out;
}

// The EBLUPs of the area means, f ybar + (1 - f)(xbar_r beta + v + u) with f = n / N, by
// predict_area_means() with the effects v_g + u_k of the sampled areas; an area without units
// in a sampled region adds its region's v_g to its synthetic part (effects.mean, 0 elsewhere).
static arma::vec predict_twofold_area_means(const SampleDesign& design, const FitData& fit,
                                            const TwofoldVarianceFit& vfit,
                                            const AreaEffects& effects,
                                            const arma::mat& Xmean_centred,
                                            const arma::vec& Npop) {
  if (Xmean_centred.n_rows < static_cast<arma::uword>(design.m) ||
      Npop.n_elem < static_cast<arma::uword>(design.m)) {
    fail_out_of_bounds();
  }
  const arma::uvec sampled = arma::conv_to<arma::uvec>::from(design.sampled_areas);
  arma::vec eblup = predict_area_means(design, fit, vfit.eval.beta, effects.blup.e,
                                       effects.mean(sampled), Xmean_centred, Npop);
  for (int a = 0; a < design.m; ++a) {
    if (design.area_position[a] < 0) eblup[a] += effects.mean[a];
  }
  return eblup;
}

bool predict_twofold_means(const SampleDesign& design, const FitData& fit,
                           const RegionIndex& regions, const arma::Col<int>& area_region,
                           bool reml, const arma::mat& Xmean_centred, const arma::vec& Npop,
                           arma::vec& eblup) {
  const TwofoldVarianceFit vfit = estimate_twofold_components(fit, regions, reml);
  if (!vfit.success) return false;
  const AreaEffects effects = distribute_area_effects(design, fit, regions, area_region, vfit);
  eblup = predict_twofold_area_means(design, fit, vfit, effects, Xmean_centred, Npop);
  return true;
}

// The predicted effects over their standard deviations under the model (beta and the variance
// components known). The BLUPs b = G Z'V^-1 (y - X beta) have Var(b) = G Z'V^-1 Z G; with the
// region's covariance inverted by the Woodbury identity (Marhuenda et al. 2017, sec. 2) and the
// one-fold shrinkage gamma_k = gamma_u w_k = sigma2_u / (sigma2_u + sigma2_e / n_k) (n_k the
// precision a_k with scales),
//   Var(v_g) = sigma2_v gamma_v W_g / D_g = sigma2_v (1 - 1 / D_g),
//   Var(u_k) = sigma2_u gamma_k - sigma2_v gamma_k^2 / D_g,
// which is the one-fold gamma_k sigma2_u when sigma2_v = 0. NaN where the variance is 0.
double region_blup_variance(double sigma2_v, double D) { return sigma2_v * (1 - 1 / D); }

double area_blup_variance(double sigma2_u, double sigma2_v, double gamma, double D) {
  return sigma2_u * gamma - sigma2_v * gamma * gamma / D;
}

static void standardise_effects(const SampleDesign& design, const FitData& fit,
                                const RegionIndex& regions, const TwofoldVarianceFit& vfit,
                                const TwofoldEffects& blup, TwofoldModelFit& out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::vec D = 1.0 + vfit.gamma_v * vfit.eval.W;
  out.standardised_v.set_size(regions.region_position.n_elem);
  out.standardised_v.fill(nan);
  for (arma::uword g = 0; g < D.n_elem; ++g) {
    const double var = region_blup_variance(vfit.sigma2_v, D[g]);
    out.standardised_v[regions.region_code[g]] = var > 0 ? blup.v[g] / std::sqrt(var) : nan;
  }
  const arma::vec gamma = shrinkage_factors(fit.nd, vfit.gamma_u);
  out.standardised_u.set_size(design.m);
  out.standardised_u.fill(nan);
  for (arma::uword k = 0; k < gamma.n_elem; ++k) {
    const double var =
        area_blup_variance(vfit.sigma2_u, vfit.sigma2_v, gamma[k], D[regions.region_of[k]]);
    out.standardised_u[design.sampled_areas[k]] = var > 0 ? blup.u[k] / std::sqrt(var) : nan;
  }
}

TwofoldModelFit fit_twofold(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                            int m, const arma::Col<int>& area_region, int n_regions, bool reml,
                            const arma::mat& Xmean, const arma::vec& Npop,
                            const arma::vec* scales) {
  const SampleDesign design = build_sample_design(X, area, m, &y, scales);
  const FitData& fit = design.fit_template;
  const RegionIndex regions = index_regions(design, area_region, n_regions);
  const TwofoldVarianceFit vfit = estimate_twofold_components(fit, regions, reml);
  if (!vfit.success) fail("Estimation of the variance components failed.");
  const AreaEffects effects = distribute_area_effects(design, fit, regions, area_region, vfit);

  TwofoldModelFit out;
  out.v.set_size(n_regions);
  out.v.fill(std::numeric_limits<double>::quiet_NaN());
  for (arma::uword g = 0; g < regions.region_code.size(); ++g) {
    out.v[regions.region_code[g]] = effects.blup.v[g];
  }
  out.u = effects.u;
  out.effect_mean = effects.mean;
  out.effect_sd = effects.sd;
  out.eblup = predict_twofold_area_means(design, fit, vfit, effects,
                                         design.centre_population_means(Xmean), Npop);
  const arma::mat R_inv = arma::inv(arma::trimatu(vfit.eval.R));
  out.vcov = design.to_user * (vfit.sigma2_e * (R_inv * R_inv.t())) * design.to_user.t();
  out.beta = design.to_user * vfit.eval.beta;
  out.sigma2_u = vfit.sigma2_u;
  out.sigma2_v = vfit.sigma2_v;
  out.sigma2_e = vfit.sigma2_e;
  out.converged = vfit.converged;

  // W_g of every sampled region (the regions' precision sums of twofold.h).
  out.region_precision.set_size(n_regions);
  out.region_precision.fill(std::numeric_limits<double>::quiet_NaN());
  for (arma::uword g = 0; g < regions.region_code.size(); ++g) {
    out.region_precision[regions.region_code[g]] = vfit.eval.W[g];
  }
  standardise_effects(design, fit, regions, vfit, effects.blup, out);
  return out;
}
