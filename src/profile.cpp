// profile.cpp: the profile likelihood of the Box-Cox parameter and its maximum.
#include "profile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "alpha.h"
#include "failure.h"
#include "model.h"

// The range searched, the grid's step and the tolerance of Brent's search.
static constexpr double kLambdaLower = -2, kLambdaUpper = 2, kGridStep = 0.1;
static constexpr int kGridSteps = 40;
static constexpr double kBrentTolerance = 1e-8;
// The step of the central differences of the Newton step.
static constexpr double kNewtonStep = 1e-4;

// The profile of one model description: the shifted response and its sum of logs computed once.
//
// Under REML the Jacobian is weighted by (n - p) / n. The restricted likelihood is that of n - p
// error contrasts, not of the n values: with the Jacobian of all n, a change of unit y -> k y,
// which scales the transformed response by k^lambda (and shifts it, which the intercept absorbs),
// would add p lambda log(k) to the criterion and move its maximum with the unit. Weighted, the
// criterion is, up to a constant, the restricted log-likelihood of the transformation normalised
// by the geometric mean g of y, (y^lambda - 1) / (lambda g^(lambda - 1)), whose Jacobian is 1 (Box
// and Cox 1964, Section 3): scaling a response by c moves that likelihood by -(n - p) log(c), and
// here c = g^(1 - lambda), so that the term is (n - p) / n (lambda - 1) sum(log y). It does not
// depend on the unit of y. Under ML the weight is 1, for the same reason with n in place of n - p.
// The same holds with regions and known scales, whose likelihoods move by the same -nu log(c)
// under a scaling of the response, and with the alpha model, whose normalised scales do not
// depend on the unit (its residuals all scale by c).
class BoxCoxProfile {
 public:
  explicit BoxCoxProfile(const UnitModel& model) : model_(model), shifted_(model.y.n_elem) {
    const double shift = model.transformation.shift;
    // Summed in long double, in order, as R's sum() adds: the bits of the profile R computed.
    long double sum_log = 0;
    for (arma::uword i = 0; i < shifted_.n_elem; ++i) {
      shifted_[i] = model.y[i] + shift;
      sum_log += std::log(shifted_[i]);
    }
    sum_log_ = static_cast<double>(sum_log);
    const double n = shifted_.n_elem;
    weight_ = model.reml() ? (n - static_cast<double>(model.X.n_cols)) / n : 1;
  }

  double operator()(double lambda) {
    arma::vec z(shifted_.n_elem);
    for (arma::uword i = 0; i < z.n_elem; ++i) z[i] = box_cox(shifted_[i], lambda);
    UnitModel model(model_.X, z, model_.area, model_.m);
    model.estimator = model_.estimator;
    model.scales = model_.scales;
    model.area_region = model_.area_region;
    model.n_regions = model_.n_regions;
    double loglik;
    try {
      arma::vec scales;
      if (model_.alpha_Z != nullptr) {
        // Elbers, Lanjouw and Lanjouw (2003): the alpha model of this lambda's residuals
        // y - x'beta - u (with regions, - v - u: the whole effect of the unit's area).
        const ModelResult homoscedastic = fit_model(model);
        arma::vec e = z - model.X * homoscedastic.beta;
        for (arma::uword i = 0; i < e.n_elem; ++i) e[i] -= homoscedastic.effect_mean[model.area[i]];
        AlphaModelFit alpha;
        double norm = 0;
        scales = alpha_model_scales(e, *model_.alpha_Z, alpha, norm);
        model.scales = &scales;
      }
      loglik = fit_model(model).loglik;
    } catch (const std::exception& e) {
      if (failure_.empty()) failure_ = e.what();
      return -std::numeric_limits<double>::infinity();
    }
    return loglik + weight_ * (lambda - 1) * sum_log_;
  }

  // The message of the first fit that failed, empty if none did.
  const std::string& failure() const { return failure_; }

 private:
  const UnitModel& model_;
  arma::vec shifted_;
  double sum_log_ = 0, weight_ = 1;
  std::string failure_;
};

double box_cox_profile(const UnitModel& model, double lambda) {
  BoxCoxProfile profile(model);
  return profile(lambda);
}

// Brent's (1973) minimiser of f on [ax, bx] to tolerance tol, golden sections and parabolic
// steps, as Brent_fmin() in R's stats/src/optimize.c (which optimize() calls): the same steps,
// so that the same profile gives the same estimate as optimize() did.
template <class F>
static double brent_minimum(double ax, double bx, F f, double tol) {
  // The squared inverse of the golden ratio.
  const double c = (3. - std::sqrt(5.)) * .5;
  const double eps = std::sqrt(DBL_EPSILON);
  double a = ax, b = bx;
  double v = a + c * (b - a), w = v, x = v;
  double d = 0., e = 0.;
  double fx = f(x), fv = fx, fw = fx;
  const double tol3 = tol / 3.;
  for (;;) {
    const double xm = (a + b) * .5;
    const double tol1 = eps * std::fabs(x) + tol3;
    const double t2 = tol1 * 2.;
    if (std::fabs(x - xm) <= t2 - (b - a) * .5) break;
    double p = 0., q = 0., r = 0.;
    if (std::fabs(e) > tol1) {  // fit a parabola
      r = (x - w) * (fx - fv);
      q = (x - v) * (fx - fw);
      p = (x - v) * q - (x - w) * r;
      q = (q - r) * 2.;
      if (q > 0.) p = -p; else q = -q;
      r = e;
      e = d;
    }
    double u;
    if (std::fabs(p) >= std::fabs(q * .5 * r) || p <= q * (a - x) || p >= q * (b - x)) {
      e = x < xm ? b - x : a - x;  // a golden-section step
      d = c * e;
    } else {  // a parabolic step, not too close to the ends
      d = p / q;
      u = x + d;
      if (u - a < t2 || b - u < t2) {
        d = tol1;
        if (x >= xm) d = -d;
      }
    }
    // Not too close to x either.
    if (std::fabs(d) >= tol1) {
      u = x + d;
    } else if (d > 0.) {
      u = x + tol1;
    } else {
      u = x - tol1;
    }
    const double fu = f(u);
    if (fu <= fx) {
      if (u < x) b = x; else a = x;
      v = w; w = x; x = u;
      fv = fw; fw = fx; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  return x;
}

// One Newton step towards the maximum of a smooth `profile` from `lambda`, with the derivatives by
// central differences of step h: the vertex of the parabola through lambda - h, lambda and
// lambda + h. A search that compares profile values stops where rounding blurs them, about
// sqrt(2 * rounding / curvature) from the maximum (a few 1e-8 for a profile near 1e3 in size);
// differences over h are far above that rounding and put the vertex within about 1e-11 of the
// maximum (plus h^2 times the profile's third derivative over its second, the same for any unit
// of y), so that the estimate does not move with the unit of y. Kept only where the profile is
// concave and the vertex inside [lower, upper].
static double refine_maximum(BoxCoxProfile& profile, double lambda, double lower, double upper) {
  const double h = kNewtonStep;
  const double f1 = profile(lambda + -h), f2 = profile(lambda + 0), f3 = profile(lambda + h);
  const double curvature = f1 - 2 * f2 + f3;
  const double vertex = lambda - h / 2 * (f3 - f1) / curvature;
  if (std::isfinite(vertex) && curvature < 0 && vertex >= lower && vertex <= upper) return vertex;
  return lambda;
}

double estimate_box_cox_lambda(const UnitModel& model) {
  BoxCoxProfile profile(model);
  // The grid of R's seq(-2, 2, by = 0.1): from + i * by, capped at the end.
  std::vector<double> grid(kGridSteps + 1), values(kGridSteps + 1);
  // The first best point, NaN values aside, as R's which.max() finds it.
  int best = -1;
  for (int i = 0; i <= kGridSteps; ++i) {
    grid[i] = std::min(kLambdaLower + i * kGridStep, kLambdaUpper);
    values[i] = profile(grid[i]);
    if (!std::isnan(values[i]) && (best < 0 || values[i] > values[best])) best = i;
  }
  if (best < 0 || !std::isfinite(values[best])) {
    // A model description the core cannot fit (or data no lambda fits) fails here, with the reason.
    fail(profile.failure().empty() ? "The profile likelihood of lambda is nowhere finite."
                                   : profile.failure().c_str());
  }
  const double lower = grid[std::max(best - 1, 0)];
  const double upper = grid[std::min(best + 1, kGridSteps)];
  // optimize(maximum = TRUE) minimises -profile, a non-finite value taken as the largest double.
  const double lambda = brent_minimum(lower, upper, [&](double l) {
    const double value = -profile(l);
    return std::isfinite(value) ? value : DBL_MAX;
  }, kBrentTolerance);
  if (profile(lambda) < values[best]) return grid[best];
  return refine_maximum(profile, lambda, lower, upper);
}
