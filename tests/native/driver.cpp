// A program that uses the numeric core without R: it fits the nested-error model to a balanced
// sample, whose REML estimates have a closed form, runs the bootstrap on a generator of its own,
// simulates an EBP census (unweighted and with population weights), sums survey weights by
// area, checks exp_log's log1p() against libm's, checks the likelihood with error scales against
// its area-by-area form, runs the replicate engine (its block totals, failures and streams), the
// pseudo-EBLUP and its bootstrap and the direct bootstrap's resampling, fits by Henderson's
// method III (balanced closed form, equal weights, a bootstrap replicate redone by hand), fits
// the alpha model and estimates a Box-Cox parameter, checks the score of the log-linear variance
// function against central differences and its maximum, and checks that bad input is refused.
// Built and
// run by `make test` (the target native-test), so that the core stays free of R.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alpha.h"
#include "bootstrap.h"
#include "direct.h"
#include "ebp.h"
#include "exp_log.h"
#include "failure.h"
#include "fit.h"
#include "henderson.h"
#include "precision.h"
#include "pseudo.h"
#include "replicate.h"
#include "profile.h"
#include "twofold.h"
#include "variance.h"
#include "varfun.h"
#include "weights.h"

static int failures = 0;

static void expect(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

// A small generator for the bootstrap: a 64-bit linear congruential sequence and Box-Muller.
class TestSource : public NormalSource {
 public:
  double normal(double sd) override {
    const double u1 = uniform(), u2 = uniform();
    return sd * std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  double chi_squared(double df) override {
    double sum = 0;
    for (int k = 0; k < static_cast<int>(df); ++k) sum += std::pow(normal(1), 2);
    return sum;
  }

 private:
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
  }
  uint64_t state_ = 42;
};

// The profile (REML) log-likelihood with error scales summed area by area from the units, without
// sum log k^2 as the core leaves it out: with a_i = k_i^-2, u'V_k^-1 v = sum a_i (u_i - ubar)
// (v_i - vbar) + a_k ubar vbar / (1 + gamma a_k) over sigma2_e, the bars precision-weighted
// means (V_k = diag(k^2) + gamma 1 1', by Sherman-Morrison), and log det V_k = sum log k_i^2 +
// log(1 + gamma a_k).
static double scaled_loglik_by_area(const arma::mat& X, const arma::vec& y, const arma::vec& k,
                                    const arma::Col<int>& area, int m, double gamma, bool reml,
                                    arma::vec& beta) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  arma::mat A(p, p, arma::fill::zeros);
  arma::vec c(p, arma::fill::zeros);
  double log_det = 0;
  auto weigh = [&](const arma::vec& u, const arma::vec& v) {
    double total = 0;
    for (int a = 0; a < m; ++a) {
      double a_k = 0, su = 0, sv = 0;
      for (arma::uword i = 0; i < n; ++i) {
        if (area[i] != a) continue;
        const double w = 1 / (k[i] * k[i]);
        a_k += w;
        su += w * u[i];
        sv += w * v[i];
      }
      if (a_k == 0) continue;
      const double ubar = su / a_k, vbar = sv / a_k;
      for (arma::uword i = 0; i < n; ++i) {
        if (area[i] == a) total += (u[i] - ubar) * (v[i] - vbar) / (k[i] * k[i]);
      }
      total += a_k * ubar * vbar / (1 + gamma * a_k);
    }
    return total;
  };
  for (arma::uword j = 0; j < p; ++j) {
    c[j] = weigh(X.col(j), y);
    for (arma::uword l = 0; l < p; ++l) A(j, l) = weigh(X.col(j), X.col(l));
  }
  beta = arma::solve(A, c);
  const arma::vec e = y - X * beta;
  const double Q = weigh(e, e);
  for (int a = 0; a < m; ++a) {
    double a_k = 0;
    for (arma::uword i = 0; i < n; ++i) a_k += area[i] == a ? 1 / (k[i] * k[i]) : 0;
    log_det += std::log1p(gamma * a_k);
  }
  const double df = reml ? static_cast<double>(n - p) : static_cast<double>(n);
  double value = -0.5 * (df * std::log(Q) + log_det);
  if (reml) value -= 0.5 * arma::log_det_sympd(arma::symmatu(A));
  return value;
}

// The between-area sums from groups of close precision against the same sums area by area, for
// precisions from 1e-9 to 1e9 (many at the edges of their groups, where the series converge
// slowest) at ratios from 1e-8 to 1e8: each within 1e-14 of the sum of its terms' sizes.
static void check_precision_groups() {
  const arma::uword d = 400, p = 3;
  arma::vec a(d), rbar(d);
  arma::mat xbar(d, p);
  for (arma::uword k = 0; k < d; ++k) {
    const double edge = std::ldexp((16.0 + k % 16) / 32, static_cast<int>(k % 60) - 30);
    a[k] = k % 2 == 0 ? edge : std::pow(10.0, 9 * std::sin(1.7 * k));
    for (arma::uword j = 0; j < p; ++j) xbar(k, j) = std::sin(0.3 * k + j) + (j == 0 ? 2 : 0);
    rbar[k] = std::cos(1.1 * k);
  }
  PrecisionGroups groups = group_by_precision(a, xbar);
  sum_response_moments(xbar, rbar, groups);
  double worst = 0;
  for (int step = -32; step <= 32; ++step) {
    const double gamma = std::pow(10.0, step / 4.0);
    const BetweenAreaSums sums = sum_between_areas(groups, p, gamma);
    arma::mat wxx(p, p, arma::fill::zeros), w2xx(p, p, arma::fill::zeros);
    arma::vec wxr(p, arma::fill::zeros), w2xr(p, arma::fill::zeros);
    double wrr = 0, w2rr = 0, sw = 0, log1p = 0;
    for (arma::uword k = 0; k < d; ++k) {
      const double w = a[k] / (1 + gamma * a[k]);
      const arma::vec x = xbar.row(k).t();
      wxx += w * x * x.t();
      w2xx += w * w * x * x.t();
      wxr += w * rbar[k] * x;
      w2xr += w * w * rbar[k] * x;
      wrr += w * rbar[k] * rbar[k];
      w2rr += w * w * rbar[k] * rbar[k];
      sw += w;
      log1p += std::log1p(gamma * a[k]);
    }
    // Every term of these sums is of one sign but for those of x r, so the sums of the absolute
    // values bound the rounding.
    const double scale_x = arma::abs(wxx).max(), scale_x2 = arma::abs(w2xx).max();
    worst = std::max({worst, arma::abs(sums.wxx - wxx).max() / scale_x,
                      arma::abs(sums.w2xx - w2xx).max() / scale_x2,
                      arma::abs(sums.wxr - wxr).max() / scale_x,
                      arma::abs(sums.w2xr - w2xr).max() / scale_x2,
                      std::abs(sums.wrr - wrr) / wrr, std::abs(sums.w2rr - w2rr) / w2rr,
                      std::abs(sums.w - sw) / sw, std::abs(sums.log1p - log1p) / log1p});
  }
  expect(worst < 1e-14, "the between-area sums of groups of close precision are those by area");
}

// Error scales from 1e-3 to 1e3 on 60 units in 12 areas, so that the areas' precisions span
// twelve orders of magnitude: at ratios from 0 to 1e8 the likelihood agrees with the area-by-area
// form to rounding, and so do the GLS coefficients where the between-area weights still determine
// the intercept well (the by-area form solves in the caller's parametrisation); the score is its
// derivative (central differences).
static void check_scaled_likelihood() {
  const int m = 12, n = 60;
  arma::mat X(n, 2);
  arma::vec y(n), k(n);
  arma::Col<int> area(n);
  for (int i = 0; i < n; ++i) {
    area[i] = (i * 7) % m;
    X(i, 0) = 1;
    X(i, 1) = std::sin(1.3 * i) + 2;
    k[i] = std::pow(10.0, 3 * std::sin(2.1 * i));
    y[i] = 1 + 0.5 * X(i, 1) + std::cos(0.7 * area[i]) + k[i] * std::sin(3.7 * i);
  }
  const SampleDesign design = build_sample_design(X, area, m, &y, &k);
  double loglik_error = 0, beta_error = 0, score_error = 0;
  for (const bool reml : {true, false}) {
    for (const double gamma : {0.0, 1e-8, 1e-3, 0.5, 1e3, 1e8}) {
      arma::vec beta;
      const double reference = scaled_loglik_by_area(X, y, k, area, m, gamma, reml, beta);
      const LikelihoodEval ev = evaluate_likelihood(design.fit_template, gamma, reml);
      loglik_error = std::max(loglik_error, std::abs(ev.loglik - reference) / std::abs(reference));
      if (gamma <= 0.5) {
        const arma::vec user_beta = design.to_user * ev.beta;
        beta_error = std::max(beta_error, arma::abs(user_beta - beta).max() / arma::abs(beta).max());
      }
      if (gamma == 0.5 || gamma == 1e3) {
        const double h = 1e-4 * gamma;
        const double slope = (scaled_loglik_by_area(X, y, k, area, m, gamma + h, reml, beta) -
                              scaled_loglik_by_area(X, y, k, area, m, gamma - h, reml, beta)) /
                             (2 * h);
        score_error = std::max(score_error, std::abs(ev.score - slope) / std::abs(slope));
      }
    }
  }
  expect(loglik_error < 1e-11 && beta_error < 1e-10 && score_error < 1e-6,
         "the likelihood with error scales matches its area-by-area form");
}

// A task of the replicate engine: a normal deviate and a uniform of the replicate's stream;
// replicates that are multiples of 7 fail, and those in `throwing` throw their index.
class DrawTask : public ReplicateTask {
 public:
  explicit DrawTask(std::vector<int> throwing = {}) : throwing_(std::move(throwing)) {}
  int width() const override { return 2; }
  bool run(int replicate, NormalStream& stream, double* out) const override {
    for (const int t : throwing_) {
      if (replicate == t) throw Failure(std::to_string(replicate));
    }
    out[0] = stream.draw();
    out[1] = stream.uniform();
    return replicate % 7 != 0;
  }

 private:
  std::vector<int> throwing_;
};

// A stream's chi-squared deviates against the closed forms of their first moments: mean df,
// variance 2 df and fourth central moment 12 df (df + 4), for a shape below 1 (df 1), a
// fractional one above (df 7.5) and a df as large as a summaries replicate's; NaN without
// positive degrees of freedom.
static void check_chi_squared() {
  const int count = 40000;
  bool close = true;
  for (const double df : {1.0, 7.5, 400.0}) {
    NormalStream stream = replicate_stream(99, 3);
    double sum = 0, sum2 = 0;
    for (int k = 0; k < count; ++k) {
      const double x = chi_squared(stream, df);
      sum += x;
      sum2 += x * x;
    }
    const double mean = sum / count, var = sum2 / count - mean * mean;
    close = close && std::abs(mean - df) < 5 * std::sqrt(2 * df / count) &&
            std::abs(var - 2 * df) < 5 * std::sqrt((8 * df * df + 48 * df) / count);
  }
  expect(close, "a stream's chi-squared deviates have mean df and variance 2 df");
  NormalStream stream = replicate_stream(99, 4);
  expect(std::isnan(chi_squared(stream, 0)) && std::isnan(chi_squared(stream, -1)) &&
             std::isnan(chi_squared(stream, NAN)),
         "a chi-squared deviate without positive degrees of freedom is NaN");
}

static void check_replicate_engine() {
  const uint64_t seed = 12345;
  const DrawTask task;
  const ReplicateTotals one = run_replicates(task, seed, 0, 100, 1);
  const ReplicateTotals two = run_replicates(task, seed, 0, 100, 2);
  expect(arma::all(arma::vectorise(one.sums == two.sums)) && arma::all(one.used == two.used),
         "the engine's block totals are the same bits on 1 and 2 threads");
  const ReplicateTotals head = run_replicates(task, seed, 0, 64, 2);
  const ReplicateTotals tail = run_replicates(task, seed, 64, 36, 1);
  expect(arma::all(arma::vectorise(arma::join_rows(head.sums, tail.sums) == one.sums)),
         "ranges of whole blocks give the blocks of the whole run");
  // Block 0 holds replicates 0..31, of which 0, 7, ..., 28 fail.
  arma::vec block0(2, arma::fill::zeros);
  for (int b = 0; b < kReplicateBlock; ++b) {
    NormalStream stream = replicate_stream(seed, b);
    const double z = stream.draw(), u = stream.uniform();
    if (b % 7 != 0) block0 += arma::vec{z, u};
  }
  expect(one.used[0] == 27 && one.sums.n_cols == 4 && one.used[3] == 4 - 1 &&
             arma::all(block0 == one.sums.col(0)),
         "a block sums its successful replicates in order, from their own streams");
  NormalStream ebp_stream(seed, 0, 3), replicate = replicate_stream(seed, 3);
  expect(ebp_stream.draw() != replicate.draw(),
         "the replicate streams are not the EBP's streams of the same seed");
  std::string first;
  try {
    run_replicates(DrawTask({70, 40}), seed, 0, 100, 2);
  } catch (const Failure& e) {
    first = e.what();
  }
  expect(first == "40", "the engine re-raises the first failure in replicate order");
  bool refused = false;
  try {
    run_replicates(task, seed, 5, 10, 1);
  } catch (const Failure&) {
    refused = true;
  }
  expect(refused, "a range that does not start at a block is refused");
  // Each replicate's values apart: those of its own stream, for any threads and range start.
  const ReplicateValues all = run_replicate_values(task, seed, 0, 100, 1);
  const ReplicateValues part = run_replicate_values(task, seed, 37, 20, 2);
  bool own = true;
  for (int b = 0; b < 100; ++b) {
    NormalStream stream = replicate_stream(seed, b);
    const double z = stream.draw(), u = stream.uniform();
    own = own && (b % 7 != 0 ? all.ok[b] == 1 && all.values(0, b) == z && all.values(1, b) == u
                             : all.ok[b] == 0 && std::isnan(all.values(0, b)));
  }
  // NaN columns of the failed replicates compare by their flags.
  for (int k = 0; k < 20; ++k) {
    own = own && part.ok[k] == all.ok[37 + k] &&
          (part.ok[k] == 0 || arma::all(part.values.col(k) == all.values.col(37 + k)));
  }
  expect(own,
         "the engine keeps every replicate's values from its own stream and flags failures");
}

// The pseudo-EBLUP of a sample with an intercept and a covariate, with and without scales of 1,
// its two-fold form, its bootstraps on 1 and 2 threads, and the direct bootstrap's resampling.
static void check_pseudo_and_resampling() {
  const int m = 4, per = 5, n = m * per;
  arma::mat X(n, 2);
  arma::vec y(n), w(n);
  arma::Col<int> area(n);
  for (int i = 0; i < n; ++i) {
    area[i] = i / per;
    X(i, 0) = 1;
    X(i, 1) = 10 + std::sin(i + 1.0);
    y[i] = 1 + 0.5 * X(i, 1) + 0.3 * area[i] + std::cos(3.0 * i);
    w[i] = 1 + (i * 7) % 5;
  }
  const arma::mat Xmean = arma::join_rows(arma::ones(m + 1), arma::vec{10, 10.2, 9.8, 10.1, 10});
  const PseudoEblup plain = fit_pseudo_eblup(X, y, w, area, m + 1, 0, 0.4, 0.6, Xmean);
  const arma::vec ones(n, arma::fill::ones);
  const PseudoEblup scaled = fit_pseudo_eblup(X, y, w, area, m + 1, 0, 0.4, 0.6, Xmean, &ones);
  expect(arma::approx_equal(plain.eblup, scaled.eblup, "reldiff", 1e-12) &&
             arma::approx_equal(plain.vcov, scaled.vcov, "reldiff", 1e-12),
         "the pseudo-EBLUP with unit scales is the one without scales");
  // delta_i = sum_j w~_ij^2, Kish's inverse effective size; no units: NaN effect, synthetic.
  const double wsum = arma::accu(w.head(per)), w2sum = arma::accu(arma::square(w.head(per)));
  expect(std::abs(plain.delta[0] - w2sum / (wsum * wsum)) < 1e-14 && std::isnan(plain.u[m]) &&
             std::abs(plain.eblup[m] - arma::dot(Xmean.row(m), plain.beta)) < 1e-12,
         "the pseudo-EBLUP's delta and an area without units");
  const ReplicateTotals a = bootstrap_pseudo_mse(X, w, area, m + 1, 0, Xmean, plain.beta, 0.4,
                                                 0.6, Estimator::reml, nullptr, 9, 0, 40, 1);
  const ReplicateTotals b = bootstrap_pseudo_mse(X, w, area, m + 1, 0, Xmean, plain.beta, 0.4,
                                                 0.6, Estimator::reml, nullptr, 9, 0, 40, 2);
  expect(arma::all(arma::vectorise(a.sums == b.sums)) && arma::accu(a.used) > 30 &&
             arma::all(arma::vectorise(a.sums) > 0),
         "the pseudo-EBLUP bootstrap is the same on 1 and 2 threads");
  // Two regions of areas {0, 1} and {2, 3, 4}: at sigma2_v = 0 the one-fold pseudo-EBLUP; above
  // it, area 4 without units gets its region's effect; the bootstrap draws regions alike on 1
  // and 2 threads.
  const arma::Col<int> area_region{0, 0, 1, 1, 1};
  const PseudoRegions flat{area_region, 2, 0.0}, tilted{area_region, 2, 0.5};
  const PseudoEblup two = fit_pseudo_eblup(X, y, w, area, m + 1, 0, 0.4, 0.6, Xmean, nullptr, &flat);
  const PseudoEblup with_v =
      fit_pseudo_eblup(X, y, w, area, m + 1, 0, 0.4, 0.6, Xmean, nullptr, &tilted);
  expect(arma::approx_equal(two.eblup, plain.eblup, "reldiff", 1e-12) &&
             arma::approx_equal(two.vcov, plain.vcov, "reldiff", 1e-12) &&
             std::abs(with_v.eblup[m] - arma::dot(Xmean.row(m), with_v.beta) - with_v.v[1]) <
                 1e-12 &&
             std::abs(with_v.v[1]) > 0,
         "the two-fold pseudo-EBLUP: one-fold at sigma2_v = 0, region effects in unsampled areas");
  const ReplicateTotals c = bootstrap_pseudo_mse(X, w, area, m + 1, 0, Xmean, with_v.beta, 0.4,
                                                 0.6, Estimator::reml, nullptr, 9, 0, 40, 1,
                                                 &tilted);
  const ReplicateTotals e = bootstrap_pseudo_mse(X, w, area, m + 1, 0, Xmean, with_v.beta, 0.4,
                                                 0.6, Estimator::reml, nullptr, 9, 0, 40, 2,
                                                 &tilted);
  expect(arma::all(arma::vectorise(c.sums == e.sums)) && arma::accu(c.used) > 30,
         "the two-fold pseudo-EBLUP bootstrap is the same on 1 and 2 threads");
  const arma::Col<int> start{0, 3, 3, 8};
  NormalStream stream = replicate_stream(4, 11);
  const arma::uvec drawn = resample_within_areas(start, stream);
  bool within = drawn.n_elem == 8 && std::is_sorted(drawn.begin(), drawn.end());
  for (arma::uword i = 0; i < drawn.n_elem; ++i) {
    within = within && (i < 3 ? drawn[i] < 3 : drawn[i] >= 3 && drawn[i] < 8);
  }
  expect(within, "resampling keeps each area's size and units, sorted");
}

// The alpha model recovers coefficients that fit the logistic transform of the squared residuals
// exactly (residual variance 0, so the variance is A P), refuses collinear covariates by its
// rank; the Box-Cox estimate of the core beats a fine grid of its own profile and does not move
// with the unit of the response.
static void check_alpha_model_and_profile() {
  const int m = 10, n = 60;
  arma::mat Z(n, 2), X(n, 2);
  arma::vec e(n), y(n);
  arma::Col<int> area(n);
  for (int i = 0; i < n; ++i) {
    Z(i, 0) = X(i, 0) = 1;
    Z(i, 1) = std::sin(1.7 * i);
    X(i, 1) = std::cos(0.9 * i) + 2;
    area[i] = i % m;
  }
  // Residuals with e^2 = P = 1 / (1 + exp(-(0.3 + 0.8 z))), the last unit's P being 1 / 1.05: it
  // has the largest e^2, so that A = 1.05 max e^2 = 1 and the logits are 0.3 + 0.8 z exactly.
  Z(n - 1, 1) = (std::log(20.0) - 0.3) / 0.8;
  for (int i = 0; i < n; ++i) {
    const double P = 1 / (1 + std::exp(-(0.3 + 0.8 * Z(i, 1))));
    e[i] = std::sqrt(P) * (i % 2 ? 1 : -1);
  }
  const AlphaModelFit fit = fit_alpha_model(e, Z);
  expect(fit.rank == 2 && std::abs(fit.alpha[0] - 0.3) < 1e-12 &&
             std::abs(fit.alpha[1] - 0.8) < 1e-12 && fit.sigma2_r < 1e-20,
         "the alpha model fits an exact logistic relation");
  arma::mat collinear = Z;
  collinear.col(1).fill(2);
  expect(fit_alpha_model(e, collinear).rank == 1, "the alpha model finds collinear covariates");

  for (int i = 0; i < n; ++i) {
    const double z = 2 + 0.5 * X(i, 1) + 0.3 * std::cos(1.1 * area[i]) + 0.4 * std::sin(2.3 * i);
    y[i] = std::pow(0.5 * z + 1, 2);
  }
  UnitModel model(X, y, area, m);
  model.transformation.type = TransformType::box_cox;
  model.transformation.estimate_lambda = true;
  const double lambda = estimate_box_cox_lambda(model);
  double best = -arma::datum::inf;
  for (double l = -2; l <= 2; l += 0.01) best = std::max(best, box_cox_profile(model, l));
  expect(box_cox_profile(model, lambda) >= best - 1e-9, "lambda beats a fine grid of its profile");
  const arma::vec y_cents = y * 100;
  UnitModel cents(X, y_cents, area, m);
  cents.transformation = model.transformation;
  expect(std::abs(estimate_box_cox_lambda(cents) - lambda) < 1e-8,
         "lambda does not depend on the unit of the response");
}

// The log-linear variance function k = exp(z'delta): at delta = 0 its profile is the
// homoscedastic fit's, the analytic score of the profile log-likelihood in delta is its
// derivative (central differences, away from the ratio's boundary), the search ends at a point
// where it vanishes and no nearby delta does better, and a covariate that is constant over the
// units (it would duplicate sigma2_e) is refused.
static void check_variance_function() {
  const int m = 15, n = 90;
  arma::mat X(n, 2), Z(n, 2);
  arma::vec y(n);
  arma::Col<int> area(n);
  for (int i = 0; i < n; ++i) {
    area[i] = (i * 7) % m;
    X(i, 0) = 1;
    X(i, 1) = std::sin(1.3 * i) + 2;
    Z(i, 0) = std::cos(0.9 * i) + 0.5;
    Z(i, 1) = std::sin(2.3 * i) * std::sin(2.3 * i);
    const double k = std::exp(0.6 * Z(i, 0) - 0.4 * Z(i, 1));
    y[i] = 1 + 0.5 * X(i, 1) + std::cos(0.7 * area[i]) + k * std::sin(3.7 * i * i);
  }
  double slope_error = 0, gradient_size = 0, rise = -1;
  bool converged = true;
  for (const bool reml : {true, false}) {
    const ScaledProfileFunction profile = [&](const arma::vec& scales) {
      return profile_nested_error(X, y, area, m, reml, scales);
    };
    const arma::vec delta{0.3, -0.2};
    arma::vec gradient, ignored;
    evaluate_variance_function(Z, profile, delta, gradient);
    for (arma::uword l = 0; l < 2; ++l) {
      arma::vec step(2, arma::fill::zeros);
      step[l] = 1e-5;
      const double slope = (evaluate_variance_function(Z, profile, delta + step, ignored).loglik -
                            evaluate_variance_function(Z, profile, delta - step, ignored).loglik) /
                           2e-5;
      slope_error = std::max(slope_error, std::abs(gradient[l] - slope) / std::abs(slope));
    }
    const VarianceFunctionFit fit = fit_variance_function(Z, profile);
    converged = converged && fit.converged;
    gradient_size = std::max(gradient_size, arma::abs(fit.gradient).max());
    const double at_fit = evaluate_variance_function(Z, profile, fit.delta, ignored).loglik;
    for (const double d0 : {-1e-3, 1e-3}) {
      for (const double d1 : {-1e-3, 1e-3}) {
        const arma::vec near = fit.delta + arma::vec{d0, d1};
        const double at_near = evaluate_variance_function(Z, profile, near, ignored).loglik;
        rise = std::max(rise, at_near - at_fit);
      }
    }
  }
  // At delta = 0 every scale is 1: the profile is the homoscedastic fit's.
  const SampleDesign plain = build_sample_design(X, area, m, &y);
  arma::vec ignored;
  const ScaledProfile at_zero = evaluate_variance_function(
      Z, [&](const arma::vec& scales) { return profile_nested_error(X, y, area, m, true, scales); },
      arma::zeros(2), ignored);
  const VarianceFit homoscedastic = estimate_variance_components(plain.fit_template, true);
  expect(std::abs(at_zero.loglik - homoscedastic.eval.loglik) <
             1e-12 * std::abs(homoscedastic.eval.loglik),
         "the variance function at delta = 0 is the homoscedastic fit");
  expect(slope_error < 1e-6, "the score of the variance function is its derivative");
  expect(converged && gradient_size < 1e-4 && rise < 0,
         "the search over delta ends at the maximum of the profile likelihood");
  arma::mat constant = Z;
  constant.col(1).fill(2.5);
  bool refused = false;
  try {
    fit_log_linear_variance(X, y, area, m, true, constant);
  } catch (const Failure&) {
    refused = true;
  }
  expect(refused, "a variance covariate constant over the units is refused");
}

int main() {
  // m = 4 areas of 3 units, intercept only. REML of the balanced one-way model (Searle, Casella
  // and McCulloch 1992, sec. 3.8): sigma2_e = MSW, sigma2_u = (MSB - MSW) / 3 when positive.
  const int m = 4, per = 3, n = m * per;
  const double y_values[n] = {1, 2, 4, 6, 7, 9, 2, 2, 5, 10, 12, 11};
  arma::mat X(n, 1, arma::fill::ones);
  arma::vec y(n);
  arma::Col<int> area(n);
  for (int i = 0; i < n; ++i) {
    y[i] = y_values[i];
    area[i] = i / per;
  }
  arma::vec means(m, arma::fill::zeros);
  for (int i = 0; i < n; ++i) means[area[i]] += y[i] / per;
  double ssw = 0, ssb = 0;
  for (int i = 0; i < n; ++i) ssw += std::pow(y[i] - means[area[i]], 2);
  for (int a = 0; a < m; ++a) ssb += per * std::pow(means[a] - arma::mean(y), 2);
  const double msw = ssw / (n - m), msb = ssb / (m - 1);

  const arma::mat Xmean(m, 1, arma::fill::ones);
  const arma::vec Npop(m, arma::fill::value(arma::datum::inf));
  const ModelFit fit = fit_nested_error(X, y, area, m, true, Xmean, Npop);
  expect(std::abs(fit.sigma2_e - msw) < 1e-10 * msw, "REML sigma2_e is the within mean square");
  expect(std::abs(fit.sigma2_u - (msb - msw) / per) < 1e-10 * msb,
         "REML sigma2_u is (MSB - MSW) / n");
  expect(std::abs(fit.beta[0] - arma::mean(y)) < 1e-12, "beta is the grand mean");
  const double gamma = fit.sigma2_u / (fit.sigma2_u + fit.sigma2_e / per);
  expect(std::abs(fit.eblup[1] - (fit.beta[0] + gamma * (means[1] - fit.beta[0]))) < 1e-10,
         "the EBLUP shrinks the area mean towards beta by gamma");

  // Equal error scales c: the same fit with sigma2_e / c^2. Scales of 1 and 2 on alternate units:
  // the balanced closed form no longer holds, but the area effects are then gamma_k times the
  // precision-weighted mean residual, gamma_k = sigma2_u / (sigma2_u + sigma2_e / a_k).
  const arma::vec twos(n, arma::fill::value(2.0));
  const ModelFit scaled = fit_nested_error(X, y, area, m, true, Xmean, Npop, &twos);
  expect(std::abs(scaled.sigma2_e * 4 - fit.sigma2_e) < 1e-10 * fit.sigma2_e &&
             std::abs(scaled.sigma2_u - fit.sigma2_u) < 1e-10 * fit.sigma2_u &&
             arma::approx_equal(scaled.eblup, fit.eblup, "absdiff", 1e-10),
         "equal error scales c divide sigma2_e by c^2 and change no prediction");
  arma::vec k(n);
  for (int i = 0; i < n; ++i) k[i] = 1.0 + i % 2;
  const ModelFit hetero = fit_nested_error(X, y, area, m, true, Xmean, Npop, &k);
  bool effects_ok = true;
  for (int a = 0; a < m; ++a) {
    double sum_a = 0, sum_ay = 0;
    for (int i = 0; i < n; ++i) {
      if (area[i] != a) continue;
      sum_a += 1 / (k[i] * k[i]);
      sum_ay += y[i] / (k[i] * k[i]);
    }
    const double g = hetero.sigma2_u / (hetero.sigma2_u + hetero.sigma2_e / sum_a);
    const double expected = g * (sum_ay / sum_a - hetero.beta[0]);
    effects_ok = effects_ok && std::abs(hetero.u[a] - expected) < 1e-10;
  }
  expect(effects_ok, "scaled errors shrink the precision-weighted area means by gamma(a_k)");
  const arma::vec bad_k = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  bool scale_refused = false;
  try {
    fit_nested_error(X, y, area, m, true, Xmean, Npop, &bad_k);
  } catch (const std::exception&) {
    scale_refused = true;
  }
  expect(scale_refused, "a zero error scale is refused");
  check_precision_groups();
  check_scaled_likelihood();
  check_alpha_model_and_profile();

  TestSource source;
  const MseEstimate mse = bootstrap_mse(X, area, m, Xmean, Npop, fit.beta, fit.sigma2_u,
                                        fit.sigma2_e, 50, true, 2, source);
  expect(mse.B > 40 && mse.mse.is_finite() && arma::all(mse.mse > 0),
         "the bootstrap refits its replicates");

  // With no spread, the simulated census is the linear predictors themselves.
  const arma::vec eta = {1, 2, 3, 4, 5};
  const arma::mat ebp = ebp_point_cpp(eta, arma::Col<int>{0, 5}, arma::vec(), arma::Col<int>{0, 0},
                                      arma::vec{0}, arma::vec{0}, 0, 0, 0, 1, 2.5, 3,
                                      arma::vec{1, 2}, 0, 1);
  expect(std::abs(ebp(0, 0) - 3) < 1e-15 && std::abs(ebp(0, 6) - 0.4) < 1e-15,
         "the EBP of a census without spread is its own mean and head count");
  // Weights 3, 1, 1, 1, 2: the weighted mean and head count of 1, 1, 1, 2, 3, 4, 5, 5.
  const arma::mat weighted = ebp_point_cpp(
      eta, arma::Col<int>{0, 5}, arma::vec(), arma::Col<int>{0, 0}, arma::vec{0}, arma::vec{0}, 0,
      0, 0, 1, 2.5, 3, arma::vec{1, 2}, 0, 1, arma::vec{3, 1, 1, 1, 2}, arma::vec());
  expect(std::abs(weighted(0, 0) - 22.0 / 8) < 1e-15 && std::abs(weighted(0, 6) - 0.5) < 1e-15,
         "population weights weigh the units of the EBP's indicators");

  // exp_log's vectorisable log1p() against libm's, itself within an ulp: from x near -1 to
  // 1e300, and for |x| far below the ulp of 1, where log(1 + x) would lose x's digits.
  double worst_ulps = 0;
  for (int i = 1; i <= 20000; ++i) {
    const double magnitude = std::pow(10.0, -300 + 600.0 * i / 20000);
    const double xs[] = {magnitude, -magnitude, -1 + 0.5 * i / 20000};
    for (double x : xs) {
      if (x <= -1) continue;
      const double reference = std::log1p(x);
      const double ulp = std::nextafter(std::abs(reference), INFINITY) - std::abs(reference);
      worst_ulps = std::max(worst_ulps, std::abs(exp_log::log1p(x) - reference) / ulp);
    }
  }
  expect(worst_ulps <= 4, "exp_log's log1p() is within 4 ulp of libm's");

  bool refused = false;
  try {
    arma::Col<int> bad = area;
    bad[5] = m;
    fit_nested_error(X, y, bad, m, true, Xmean, Npop);
  } catch (const std::out_of_range&) {
    refused = true;
  }
  expect(refused, "an area code out of range is refused");
  refused = false;
  try {
    fit_nested_error(X, y.head(n - 1), area, m, true, Xmean, Npop);
  } catch (const std::out_of_range&) {
    refused = true;
  }
  expect(refused, "a short response is refused");
  refused = false;
  try {
    fit_nested_error(X, y, area, -1, true, Xmean, Npop);
  } catch (const Failure&) {
    refused = true;
  }
  expect(refused, "a negative number of areas is refused");

  // The two-fold likelihood at gamma_v = 0 is the one-fold likelihood, whatever the regions
  // (areas 0, 1 in region 0 and areas 2, 3 in region 1).
  const SampleDesign design = build_sample_design(X, area, m, &y);
  const arma::Col<int> area_region = {0, 0, 1, 1};
  const RegionIndex regions = index_regions(design, area_region, 2);
  bool same = true;
  for (const double g : {0.0, 0.5, 3.0}) {
    for (const bool reml : {true, false}) {
      const TwofoldEval two = evaluate_twofold(design.fit_template, regions, g, 0.0, reml);
      const LikelihoodEval one = evaluate_likelihood(design.fit_template, g, reml);
      same = same && two.valid && std::abs(two.loglik - one.loglik) < 1e-12 &&
             std::abs(two.beta[0] - one.beta[0]) < 1e-12;
    }
  }
  expect(same, "the two-fold likelihood without region variance is the one-fold likelihood");
  const TwofoldModelFit twofold = fit_twofold(X, y, area, m, area_region, 2, true, Xmean, Npop);
  expect(twofold.eblup.is_finite() && twofold.sigma2_e > 0, "the two-fold model fits");
  // With error scales (1 and 2 on alternate units), the two-fold likelihood at gamma_v = 0 is the
  // one-fold scaled likelihood; scales of 1 give the homoscedastic two-fold fit.
  arma::vec alternate(n);
  for (int i = 0; i < n; ++i) alternate[i] = 1 + i % 2;
  const SampleDesign scaled_design = build_sample_design(X, area, m, &y, &alternate);
  const RegionIndex scaled_regions = index_regions(scaled_design, area_region, 2);
  same = true;
  for (const double g : {0.0, 0.5, 3.0}) {
    for (const bool reml : {true, false}) {
      const TwofoldEval two =
          evaluate_twofold(scaled_design.fit_template, scaled_regions, g, 0.0, reml);
      const LikelihoodEval one = evaluate_likelihood(scaled_design.fit_template, g, reml);
      same = same && two.valid && std::abs(two.loglik - one.loglik) < 1e-10 &&
             std::abs(two.beta[0] - one.beta[0]) < 1e-10;
    }
  }
  expect(same, "with scales, the two-fold likelihood without region variance is the one-fold one");
  const arma::vec ones(n, arma::fill::ones);
  const TwofoldModelFit unit_scaled =
      fit_twofold(X, y, area, m, area_region, 2, true, Xmean, Npop, &ones);
  // Within the search's resolution: where the likelihood is flat, a rise in it below its rounding
  // leaves the ratios undetermined beyond about 1e-6 of their size.
  expect(std::abs(unit_scaled.sigma2_u - twofold.sigma2_u) < 1e-6 * twofold.sigma2_u &&
             unit_scaled.sigma2_v == twofold.sigma2_v &&
             std::abs(unit_scaled.sigma2_e - twofold.sigma2_e) < 1e-6 * twofold.sigma2_e &&
             arma::abs(unit_scaled.eblup - twofold.eblup).max() < 1e-6,
         "the two-fold fit with scales of 1 is the homoscedastic one");
  refused = false;
  try {
    fit_twofold(X, y, area, m, arma::Col<int>{0, 0, 1, 2}, 2, true, Xmean, Npop);
  } catch (const Failure&) {
    refused = true;
  }
  expect(refused, "a region code out of range is refused");
  // Survey-weighted sums: weights 1, 2, 3 in every area, the intercept shifted by 0.
  arma::vec w(n);
  for (int i = 0; i < n; ++i) w[i] = 1 + i % per;
  const WeightedSums ws = sum_weighted_by_area(X, y, w, area, m, arma::vec(1, arma::fill::zeros));
  expect(std::abs(ws.w[2] - 6) < 1e-12 && std::abs(ws.w2[2] - 14) < 1e-12,
         "weighted sums add w and w^2 by area");
  expect(std::abs(ws.wy[1] - (6 + 2 * 7 + 3 * 9)) < 1e-12 &&
             std::abs(ws.Xwy[0] - arma::dot(w, y)) < 1e-9 && std::abs(ws.XwX(0, 0) - 24) < 1e-12,
         "weighted sums add w y by area and over the sample");
  refused = false;
  try {
    sum_weighted_by_area(X, y, w.head(n - 1), area, m, arma::vec(1, arma::fill::zeros));
  } catch (const Failure&) {
    refused = true;
  }
  expect(refused, "short weights are refused");
  check_replicate_engine();
  check_chi_squared();
  check_pseudo_and_resampling();

  // Method III on the balanced sample: the ANOVA estimators, which REML's closed form equals when
  // positive; survey weights equal within the sample give the same; with unequal weights it fits.
  const ModelFit h3 = fit_nested_error_henderson(X, y, area, m, Xmean, Npop);
  expect(std::abs(h3.sigma2_e - msw) < 1e-10 * msw &&
             std::abs(h3.sigma2_u - (msb - msw) / per) < 1e-10 * msb,
         "method III of a balanced sample gives MSW and (MSB - MSW) / n");
  const arma::vec threes(n, arma::fill::value(3.0));
  const ModelFit h3_equal = fit_nested_error_henderson(X, y, area, m, Xmean, Npop, &threes);
  expect(std::abs(h3_equal.sigma2_e - h3.sigma2_e) < 1e-12 * h3.sigma2_e &&
             std::abs(h3_equal.sigma2_u - h3.sigma2_u) < 1e-12 * h3.sigma2_u,
         "equal survey weights give the plain method III");
  const ModelFit h3_weighted = fit_nested_error_henderson(X, y, area, m, Xmean, Npop, &w);
  expect(h3_weighted.sigma2_e > 0 && std::abs(h3_weighted.sigma2_e - h3.sigma2_e) > 1e-6,
         "unequal survey weights change the method III estimates");

  // One bootstrap replicate of a method III fit redone by hand from the draws of its stream:
  // area effects, unit errors, then the (here infinite-population, so zero) mean errors outside
  // the sample; refitted by method III and scored against Xmean beta + u. The sample lacks its
  // last unit, so that it is unbalanced and method III differs from REML.
  {
    const int nu = n - 1;
    const arma::mat Xu = X.head_rows(nu);
    const arma::Col<int> area_u = area.head(nu);
    const arma::vec y_u = y.head(nu);
    const ModelFit base = fit_nested_error_henderson(Xu, y_u, area_u, m, Xmean, Npop);
    const ReplicateTotals one =
        bootstrap_unit_replicates(Xu, area_u, m, Xmean, Npop, base.beta, base.sigma2_u,
                                  base.sigma2_e, false, true, nullptr, nullptr, nullptr, nullptr,
                                  77, 0, 1, 1);
    NormalStream hand = replicate_stream(77, 0);
    arma::vec u_star(m), e_star(nu);
    for (int a = 0; a < m; ++a) u_star[a] = std::sqrt(base.sigma2_u) * hand.draw();
    for (int i = 0; i < nu; ++i) e_star[i] = std::sqrt(base.sigma2_e) * hand.draw();
    arma::vec y_star = Xu * base.beta;
    for (int i = 0; i < nu; ++i) y_star[i] += u_star[area_u[i]] + e_star[i];
    const ModelFit refit = fit_nested_error_henderson(Xu, y_star, area_u, m, Xmean, Npop);
    const ModelFit reml_refit = fit_nested_error(Xu, y_star, area_u, m, true, Xmean, Npop);
    const arma::vec truth = Xmean * base.beta + u_star;
    const arma::vec mse = one.sums.col(0);
    expect(one.used.n_elem == 1 && one.used[0] == 1 &&
               arma::approx_equal(mse, arma::square(refit.eblup - truth), "reldiff", 1e-10) &&
               !arma::approx_equal(mse, arma::square(reml_refit.eblup - truth), "reldiff", 1e-6),
           "a method III bootstrap replicate is the method III refit of its draws, not REML's");
  }
  check_variance_function();
  return failures == 0 ? 0 : 1;
}
