// bootstrap.cpp: parametric bootstrap of the EBLUPs' mean squared error, drawn unit by unit or
// from the sufficient statistics: the plain one refitting batches of replicates in parallel
// while every random draw stays on R's thread, the others replicate by replicate on the
// replicate engine. Both draw and refit through the same code.
#include "bootstrap.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "failure.h"
#include "fit.h"
#include "henderson.h"
#include "threads.h"
#include "twofold.h"
#include "variance.h"
#include "varfun.h"

#ifdef _OPENMP
#include <omp.h>
#endif

static constexpr int kReplicatesPerThread = 32;  // per batch: an interrupt waits at most this long

// Weights of the sample units (frac_s) and of the units outside the sample (frac_r) in an area's
// population mean, and the standard deviation of the mean error of the latter (sd_r).
struct AreaMeanWeights {
  arma::vec frac_s, frac_r, sd_r;
};

// With heteroscedastic errors, `rest_scale2` (m entries, or none) holds the mean squared scale
// k^2 of each area's units outside the sample, whose mean error then has variance
// sigma2_e mean(k^2) / (N - n).
static AreaMeanWeights weigh_area_means(const SampleDesign& design, const arma::vec& Npop,
                                        double sigma2_e, const arma::vec* rest_scale2 = nullptr) {
  const arma::uword m = design.m;
  if (Npop.n_elem < m || (rest_scale2 != nullptr && rest_scale2->n_elem < m)) {
    fail_out_of_bounds();
  }
  if (rest_scale2 != nullptr && (!rest_scale2->head(m).is_finite() ||
                                 arma::any(rest_scale2->head(m) < 0))) {
    fail("The mean squared error scales outside the sample must be finite and not negative.");
  }
  AreaMeanWeights wt{arma::zeros(m), arma::zeros(m), arma::zeros(m)};
  for (arma::uword d = 0; d < m; ++d) {
    const double N = Npop[d], n_d = design.area_count[d];
    const double var_e = rest_scale2 != nullptr ? sigma2_e * (*rest_scale2)[d] : sigma2_e;
    if (!(std::abs(N) <= std::numeric_limits<double>::max())) continue;  // infinite population
    if (n_d > 0 && N - n_d > 0) {
      wt.frac_s[d] = n_d / N;
      wt.frac_r[d] = (N - n_d) / N;
      wt.sd_r[d] = std::sqrt(var_e / (N - n_d));
    } else if (n_d > 0) {  // the whole area is in the sample
      wt.frac_s[d] = 1;
    } else {
      wt.frac_r[d] = 1;
      wt.sd_r[d] = std::sqrt(var_e / N);
    }
  }
  return wt;
}

// A log-linear variance function re-estimated in every replicate: the sample's covariates X
// (n x p, the caller's parametrisation) and areas, the variance covariates Z (n x q), the
// population means Xmean (the caller's) and the generating coefficients (the caller's).
struct VarianceRefit {
  const arma::mat& X;
  const arma::Col<int>& area;
  const arma::mat& Z;
  const arma::mat& Xmean;
  const arma::vec& beta;
};

// What every replicate reads and none writes: the design, the generating model in the design's
// centred parametrisation, and the weights that make up the true area means.
struct ReplicateModel {
  const SampleDesign& design;
  const arma::mat& Xmean;          // population means of the covariates, centred
  const arma::vec& Npop;           // population sizes; non-finite means infinite
  const arma::vec& beta;           // generating coefficients, centred
  const arma::vec& xmean_beta;     // m fixed parts Xmean beta of the area means
  const AreaMeanWeights& weights;
  bool reml;
  const RegionIndex* regions = nullptr;        // two-fold model: the sampled areas' regions
  const arma::Col<int>* area_region = nullptr;  // and the region code of every area
  bool henderson = false;  // one-fold model refitted by method III instead of REML or ML
  const VarianceRefit* variance = nullptr;      // a variance function to re-estimate, or none
};

// The squared differences `sq_err` between the EBLUPs `eblup_star` of a replicate and its true
// area means: the fixed part and effect u_star[a] of area a plus the mean of all N_a unit errors,
// those of the sample units (ebar_s, by code) and the drawn mean ebar_r of the others, weighted
// by their shares.
static void square_errors(const ReplicateModel& model, const arma::vec& eblup_star,
                          const arma::vec& u_star, const arma::vec& ebar_s,
                          const arma::vec& ebar_r, arma::vec& sq_err) {
  const AreaMeanWeights& wt = model.weights;
  const arma::vec theta_star = (wt.frac_s % ebar_s + (model.xmean_beta + u_star)) +
                               wt.frac_r % ebar_r;
  sq_err = arma::square(eblup_star - theta_star);
}

// Refits a replicate whose summaries `fit` holds and sets `sq_err` to the squared differences
// between its EBLUPs and its true area means (square_errors()); false when the variance search
// fails.
static bool score_replicate(const ReplicateModel& model, const FitData& fit,
                            const arma::vec& u_star, const arma::vec& ebar_s,
                            const arma::vec& ebar_r, arma::vec& sq_err) {
  arma::vec eblup_star;
  if (model.regions != nullptr) {
    if (!predict_twofold_means(model.design, fit, *model.regions, *model.area_region, model.reml,
                               model.Xmean, model.Npop, eblup_star)) {
      return false;
    }
  } else {
    const VarianceFit vfit = model.henderson ? estimate_henderson_components(fit)
                                             : estimate_variance_components(fit, model.reml);
    if (!vfit.success) return false;
    eblup_star = predict_area_means(model.design, fit, vfit, model.Xmean, model.Npop);
  }
  square_errors(model, eblup_star, u_star, ebar_s, ebar_r, sq_err);
  return true;
}

// Refits a replicate with the unit-level deviations v_star = y* - X beta from the generating
// model as the fit does: the variance function's delta first, then the model at its scales, so
// that the MSE holds the uncertainty of delta too. Scores it as score_replicate(); false when
// either search fails.
static bool score_variance_replicate(const ReplicateModel& model, const arma::vec& v_star,
                                     const arma::vec& u_star, const arma::vec& ebar_s,
                                     const arma::vec& ebar_r, arma::vec& sq_err) {
  const VarianceRefit& refit = *model.variance;
  const int m = model.design.m;
  arma::vec y_star = v_star;
  for (arma::uword l = 0; l < refit.X.n_cols; ++l) {
    const double* x = refit.X.colptr(l);
    for (arma::uword j = 0; j < y_star.n_elem; ++j) y_star[j] += x[j] * refit.beta[l];
  }
  VarianceFunctionFit varfun;
  try {
    varfun = fit_log_linear_variance(refit.X, y_star, refit.area, m, model.reml, refit.Z);
  } catch (const Failure&) {
    return false;  // the fit at delta = 0 failed: a replicate that cannot be refitted
  }
  const SampleDesign design = build_sample_design(refit.X, refit.area, m, &y_star, &varfun.scales);
  const VarianceFit vfit = estimate_variance_components(design.fit_template, model.reml);
  if (!vfit.success) return false;
  const arma::vec eblup_star =
      predict_area_means(design, design.fit_template, vfit,
                         design.centre_population_means(refit.Xmean), model.Npop);
  square_errors(model, eblup_star, u_star, ebar_s, ebar_r, sq_err);
  return true;
}

// Threads and replicates per batch for B replicates on up to `ncores` threads.
struct BatchPlan {
  int nthreads;
  int batch_size;
};

static BatchPlan plan_batches(int B, int ncores) {
  const int nthreads = count_threads(ncores);
  return {nthreads, std::max(1, std::min(B, kReplicatesPerThread * nthreads))};
}

static void rethrow_first_failure(std::vector<std::exception_ptr>& failures, int batch_count) {
  for (int k = 0; k < batch_count; ++k) {
    if (failures[k]) std::rethrow_exception(failures[k]);
  }
}

// The driver of both bootstraps: B replicates in batches of plan.batch_size. draw(count, slot)
// draws a batch's random numbers on R's thread into buffer `slot`; then refit(k, slot, sq_err),
// called once per replicate k of the batch on plan.nthreads threads, returns whether the
// replicate's refit succeeded and sets its m squared errors. refit must touch no R API. With two
// slots, R's thread draws the next batch into the other buffer while the other threads refit the
// current one, and joins the refits once it has drawn: where draws and refits cost alike, as for
// replicates drawn from summaries, a second thread then hides the refits behind the draws. The
// draws keep their order, so the random stream is the same either way. A worker thread must not
// let an exception escape, so the error of a replicate is kept and the first one, in replicate
// order, is raised after the region. Sums run in replicate order, so the result does not depend on
// the threads. The draws on R's thread may fail too: their failure is kept and raised after the
// region in the same way. Returns the MSEs (NaN when no replicate succeeded) and the replicates
// used.
template <typename Draw, typename Refit>
static MseEstimate average_replicates(int m, int B, const BatchPlan& plan, int slots, Draw draw,
                                     Refit refit) {
  arma::mat sq_err(m, plan.batch_size, arma::fill::zeros);
  arma::Col<int> fit_ok(plan.batch_size, arma::fill::zeros);
  std::vector<std::exception_ptr> failures(plan.batch_size);
  arma::vec mse_sum(m, arma::fill::zeros);
  int succeeded = 0;

  int slot = 0;
  int batch_count = std::min(B, plan.batch_size);
  draw(batch_count, slot);
  for (int done = 0; done < B;) {
    const int next_count = std::min(B - done - batch_count, plan.batch_size);
    const int next_slot = (slot + 1) % slots;
    const bool draw_alongside = slots > 1 && next_count > 0;
    std::exception_ptr draw_failure;
#pragma omp parallel num_threads(plan.nthreads)
    {
#pragma omp master
      if (draw_alongside) {
        try {
          draw(next_count, next_slot);
        } catch (...) {
          draw_failure = std::current_exception();
        }
      }
#pragma omp for schedule(dynamic, 1)
      for (int k = 0; k < batch_count; ++k) {
        try {
          arma::vec errors;
          fit_ok[k] = refit(k, slot, errors);
          if (fit_ok[k]) sq_err.col(k) = errors;
        } catch (...) {
          fit_ok[k] = 0;
          failures[k] = std::current_exception();
        }
      }
    }
    rethrow_first_failure(failures, batch_count);
    if (draw_failure) std::rethrow_exception(draw_failure);

    for (int k = 0; k < batch_count; ++k) {  // in replicate order, whatever the threads did
      if (fit_ok[k]) {
        mse_sum += sq_err.col(k);
        ++succeeded;
      }
    }
    stop_if_interrupted();
    done += batch_count;
    if (next_count > 0 && !draw_alongside) draw(next_count, next_slot);
    batch_count = next_count;
    slot = next_slot;
  }

  if (succeeded > 0) {
    mse_sum /= static_cast<double>(succeeded);
  } else {
    mse_sum.fill(std::numeric_limits<double>::quiet_NaN());
  }
  return {mse_sum, succeeded};
}

// The region effects of a two-fold replicate: n_regions of them, with standard deviation sd_v,
// added to the effects of the areas of each region (`area_region`, one code per area).
struct RegionDraws {
  const arma::Col<int>* area_region = nullptr;  // none for the one-fold model
  int n_regions = 0;
  double sd_v = 0;
};

// Column r of u_star (m rows): the whole effects v + u of the areas of replicate r. The region
// effects (two-fold model only) are drawn first, then the m area effects N(0, sd_u^2).
static void draw_area_effects(int r, double sd_u, const RegionDraws& regions,
                              NormalSource& source, arma::mat& u_star) {
  arma::vec v_star(regions.n_regions);
  source.normals(regions.sd_v, v_star.memptr(), regions.n_regions);
  source.normals(sd_u, u_star.colptr(r), static_cast<int>(u_star.n_rows));
  if (regions.area_region == nullptr) return;
  for (arma::uword a = 0; a < u_star.n_rows; ++a) u_star(a, r) += v_star[(*regions.area_region)[a]];
}

// ---- unit-level replicates -----------------------------------------------------------------

// The random numbers of a batch of unit-level replicates; column r belongs to replicate r.
struct UnitDraws {
  arma::mat u_star;       // m x batch area effects
  arma::mat e_star;       // n x batch unit errors
  arma::mat ebar_r_star;  // m x batch mean errors of the units outside the sample
};

// Draws the batch replicate by replicate, so that the random stream does not depend on the batch
// size: the region effects (two-fold model only), the m area effects, the n unit errors (sd
// sd_e, or unit_sd_j = sd_e k_j with scales k), then the m mean errors outside the sample. An
// area's column of u_star holds its whole effect v + u.
static void draw_unit_batch(int batch_count, double sd_u, double sd_e, const arma::vec& sd_r,
                            const arma::vec* unit_sd, NormalSource& source, UnitDraws& draws,
                            const RegionDraws& regions = RegionDraws()) {
  const int n = static_cast<int>(draws.e_star.n_rows), m = static_cast<int>(sd_r.n_elem);
  for (int r = 0; r < batch_count; ++r) {
    draw_area_effects(r, sd_u, regions, source, draws.u_star);
    if (unit_sd != nullptr) {
      source.normals(unit_sd->memptr(), draws.e_star.colptr(r), n);
    } else {
      source.normals(sd_e, draws.e_star.colptr(r), n);
    }
    source.normals(sd_r.memptr(), draws.ebar_r_star.colptr(r), m);
  }
}

// Replicate k: builds its sample, refits the model with the same operations as the fit, and
// scores it. The replicate's response is y* = X beta + v with v = u* + e*, summarised through v
// around the generating beta, so that its sums hold the drawn errors themselves and not a
// difference of large numbers.
static bool refit_unit_replicate(const ReplicateModel& model, const arma::Col<int>& area,
                                 const UnitDraws& draws, arma::uword k, arma::vec& sq_err) {
  const SampleDesign& design = model.design;
  arma::vec v_star(design.n);
  for (int j = 0; j < design.n; ++j) v_star[j] = draws.u_star(area[j], k) + draws.e_star(j, k);
  FitData fit = design.fit_template;
  design.summarise_residuals(v_star, model.beta, fit);

  arma::vec ebar_s_star(design.m, arma::fill::zeros);
  for (int j = 0; j < design.n; ++j) ebar_s_star[area[j]] += draws.e_star(j, k);
  for (int a = 0; a < design.m; ++a) {
    if (design.area_count[a] > 0) ebar_s_star[a] /= design.area_count[a];
  }
  if (model.variance != nullptr) {
    return score_variance_replicate(model, v_star, draws.u_star.col(k), ebar_s_star,
                                    draws.ebar_r_star.col(k), sq_err);
  }
  return score_replicate(model, fit, draws.u_star.col(k), ebar_s_star, draws.ebar_r_star.col(k),
                         sq_err);
}

// `b`, once its size is checked for the product A b, with the error Armadillo's debug checks give.
static const arma::vec& checked_factor(const arma::mat& A, const arma::vec& b) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, b.n_rows, b.n_cols, "matrix multiplication");
  return b;
}

// The true area means of a replicate add its m area effects to Xmean beta: Xmean needs one row
// per area, and every sampled area its population size. Checked before any replicate, with the
// errors that the replicates' own operations would raise.
static void check_population(const SampleDesign& design, const arma::mat& Xmean,
                             const arma::vec& Npop) {
  for (const int a : design.sampled_areas) {
    if (static_cast<arma::uword>(a) >= Xmean.n_rows || static_cast<arma::uword>(a) >= Npop.n_elem) {
      fail_out_of_bounds();
    }
  }
  arma::arma_assert_same_size(Xmean.n_rows, arma::uword(1), static_cast<arma::uword>(design.m),
                              arma::uword(1), "addition");
}

// The draws of a replicate from its own stream of the replicate engine (replicate.h), in the
// order in which the bootstraps on R's generator take theirs: N(0, sd^2) as sd times the
// stream's next deviate, NaN for an invalid sd as rnorm() gives, and chi-squared deviates by
// chi_squared() of rng.h.
class StreamSource : public NormalSource {
 public:
  explicit StreamSource(NormalStream& stream) : stream_(stream) {}
  double normal(double sd) override {
    double x;
    normals(sd, &x, 1);
    return x;
  }
  double chi_squared(double df) override { return ::chi_squared(stream_, df); }
  // The stream draws a batch of deviates at the cost of a few single ones.
  void normals(double sd, double* out, int n) override {
    stream_.draw(out, n);
    for (int i = 0; i < n; ++i) out[i] = scaled(sd, out[i]);
  }
  void normals(const double* sd, double* out, int n) override {
    stream_.draw(out, n);
    for (int i = 0; i < n; ++i) out[i] = scaled(sd[i], out[i]);
  }

 private:
  static double scaled(double sd, double z) {
    return sd >= 0 && std::isfinite(sd) ? sd * z : std::numeric_limits<double>::quiet_NaN();
  }

  NormalStream& stream_;
};

// The region effects that a two-fold bootstrap draws, or none.
static RegionDraws region_draws_of(const RegionModel* regions) {
  if (regions == nullptr) return RegionDraws();
  return RegionDraws{&regions->area_region, regions->n_regions, std::sqrt(regions->sigma2_v)};
}

// What a bootstrap of both models sets up once before its replicates, drawn unit by unit or from
// the summaries: the design and its regions (none for the one-fold model), the generating model
// in the design's centred parametrisation and the weights of the true area means.
struct GeneratingModel {
  GeneratingModel(SampleDesign sample_design, const RegionModel* two_fold, const arma::mat& Xmean,
                  const arma::vec& population_sizes, const arma::vec& beta, double sigma2_e,
                  const arma::vec* rest_scale2)
      : design(std::move(sample_design)),
        regions(two_fold != nullptr
                    ? index_regions(design, two_fold->area_region, two_fold->n_regions)
                    : RegionIndex()),
        region_draws(region_draws_of(two_fold)),
        Npop(population_sizes),
        xmean_beta(Xmean * checked_factor(Xmean, beta)),
        beta_centred(design.from_user * checked_factor(design.from_user, beta)),
        Xmean_centred(design.centre_population_means(Xmean)),
        weights(weigh_area_means(design, population_sizes, sigma2_e, rest_scale2)) {
    check_population(design, Xmean, population_sizes);
  }
  GeneratingModel(const GeneratingModel&) = delete;  // replicate_model() points into it

  // What the refits read: the model fitted by REML or ML (`reml`) or by method III
  // (`henderson`), with a variance function to re-estimate or none.
  ReplicateModel replicate_model(bool reml, bool henderson,
                                 const VarianceRefit* variance = nullptr) const {
    return ReplicateModel{design,
                          Xmean_centred,
                          Npop,
                          beta_centred,
                          xmean_beta,
                          weights,
                          reml,
                          region_draws.area_region != nullptr ? &regions : nullptr,
                          region_draws.area_region,
                          henderson,
                          variance};
  }

  SampleDesign design;
  RegionIndex regions;
  RegionDraws region_draws;
  const arma::vec& Npop;
  arma::vec xmean_beta, beta_centred;
  arma::mat Xmean_centred;
  AreaMeanWeights weights;
};

// The design of the sample X with scales k, once beta is checked against it: the replicates'
// fixed parts X beta are never formed (the refits read y* - X beta only), but a beta of the
// wrong length fails as that product would.
static SampleDesign unit_design(const arma::mat& X, const arma::Col<int>& area, int m,
                                const arma::vec* scales, const arma::vec& beta) {
  SampleDesign design = build_sample_design(X, area, m, nullptr, scales);
  arma::arma_assert_mul_size(X.n_rows, X.n_cols, beta.n_rows, beta.n_cols,
                             "matrix multiplication");
  return design;
}

// The standard deviations sd_e k_j of the n unit errors with scales k, or none (empty).
static arma::vec unit_sds(double sd_e, const arma::vec* scales, int n) {
  if (scales == nullptr) return arma::vec();
  arma::vec sd(n);
  for (int j = 0; j < n; ++j) sd[j] = sd_e * (*scales)[j];
  return sd;
}

// A unit-level bootstrap of both models; `scales` and `rest_scale2` are none for homoscedastic
// errors. Its replicates are drawn by draw() from any source, in batches (the plain bootstrap,
// from R's generator: average_from_source()) or one at a time from a replicate's stream (run(),
// on the replicate engine: run_from_stream()), and refit() scores them alike.
class UnitBootstrap : public ReplicateTask {
 public:
  UnitBootstrap(const arma::mat& X, const arma::Col<int>& area, int m, const arma::mat& Xmean,
                const arma::vec& Npop, const arma::vec& beta, double sigma2_u, double sigma2_e,
                bool reml, bool henderson, const RegionModel* regions, const arma::vec* scales,
                const arma::vec* rest_scale2, const arma::mat* variance_covariates)
      : gen_(unit_design(X, area, m, scales, beta), regions, Xmean, Npop, beta, sigma2_e,
             rest_scale2),
        area_(area),
        sd_u_(std::sqrt(sigma2_u)),
        sd_e_(std::sqrt(sigma2_e)),
        unit_sd_(unit_sds(sd_e_, scales, gen_.design.n)),
        refit_{X, area, variance_covariates != nullptr ? *variance_covariates : X, Xmean, beta},
        model_(gen_.replicate_model(reml, henderson,
                                    variance_covariates != nullptr ? &refit_ : nullptr)) {}

  int width() const override { return gen_.design.m; }

  // Buffers for the draws of `count` replicates.
  UnitDraws buffers(int count) const {
    const SampleDesign& design = gen_.design;
    return UnitDraws{arma::zeros(design.m, count), arma::zeros(design.n, count),
                     arma::zeros(design.m, count)};
  }
  void draw(int batch_count, NormalSource& source, UnitDraws& draws) const {
    draw_unit_batch(batch_count, sd_u_, sd_e_, gen_.weights.sd_r,
                    unit_sd_.is_empty() ? nullptr : &unit_sd_, source, draws, gen_.region_draws);
  }
  bool refit(const UnitDraws& draws, arma::uword k, arma::vec& sq_err) const {
    return refit_unit_replicate(model_, area_, draws, k, sq_err);
  }
  bool run(int, NormalStream& stream, double* out) const override;

 private:
  GeneratingModel gen_;
  const arma::Col<int>& area_;
  double sd_u_, sd_e_;
  arma::vec unit_sd_;  // sd_e k of every unit with scales k, empty without
  VarianceRefit refit_;
  ReplicateModel model_;
};

// The plain bootstrap of `boot` from the caller's generator: B replicates drawn in batches on the
// calling thread into `slots` buffers and refitted on up to `ncores` threads
// (average_replicates()).
template <typename Bootstrap>
static MseEstimate average_from_source(const Bootstrap& boot, int B, int ncores, int slots,
                                       NormalSource& source) {
  const BatchPlan plan = plan_batches(B, ncores);
  std::vector<decltype(boot.buffers(0))> draws(slots, boot.buffers(plan.batch_size));
  return average_replicates(
      boot.width(), B, plan, slots,
      [&](int batch_count, int slot) { boot.draw(batch_count, source, draws[slot]); },
      [&](int k, int slot, arma::vec& sq_err) { return boot.refit(draws[slot], k, sq_err); });
}

// One replicate of `boot` on the replicate engine: its draws from its own stream, in the order
// of the plain bootstrap's, then its refit, whose m squared errors go to out.
template <typename Bootstrap>
static bool run_from_stream(const Bootstrap& boot, NormalStream& stream, double* out) {
  StreamSource source(stream);
  auto draws = boot.buffers(1);
  boot.draw(1, source, draws);
  arma::vec sq_err;
  if (!boot.refit(draws, 0, sq_err)) return false;
  std::copy(sq_err.begin(), sq_err.end(), out);
  return true;
}

bool UnitBootstrap::run(int, NormalStream& stream, double* out) const {
  return run_from_stream(*this, stream, out);
}

// Without the scales outside the sample, their mean errors would be drawn homoscedastic.
static void check_rest_scales(const arma::vec* scales, const arma::vec* rest_scale2) {
  if ((scales == nullptr) != (rest_scale2 == nullptr)) {
    fail("Error scales of the sample need the mean squared scales outside it, and vice versa.");
  }
}

MseEstimate bootstrap_mse(const arma::mat& X, const arma::Col<int>& area, int m,
                          const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                          double sigma2_u, double sigma2_e, int B, bool reml, int ncores,
                          NormalSource& source) {
  const UnitBootstrap boot(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, reml, false,
                           nullptr, nullptr, nullptr, nullptr);
  // One buffer: the unit-level draws are n x batch, and the draws outweigh the refits anyway.
  return average_from_source(boot, B, ncores, 1, source);
}

ReplicateTotals bootstrap_unit_replicates(const arma::mat& X, const arma::Col<int>& area, int m,
                                          const arma::mat& Xmean, const arma::vec& Npop,
                                          const arma::vec& beta, double sigma2_u,
                                          double sigma2_e, bool reml, bool henderson,
                                          const RegionModel* regions, const arma::vec* scales,
                                          const arma::vec* rest_scale2,
                                          const arma::mat* variance_covariates, uint64_t seed,
                                          int first, int count, int ncores) {
  check_rest_scales(scales, rest_scale2);
  if (variance_covariates != nullptr &&
      (scales == nullptr || variance_covariates->n_rows != X.n_rows)) {
    fail("A variance function needs the scales of the sample and one row of covariates per unit.");
  }
  const UnitBootstrap task(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, reml, henderson,
                           regions, scales, rest_scale2, variance_covariates);
  return run_replicates(task, seed, first, count, ncores);
}

// ---- replicates drawn from the sufficient statistics ---------------------------------------
//
// A refit reads its sample only through the area means of y* - X beta, r_k = u*_k + ebar*_k, the
// within-area cross-product Xc'e* and the within-area sum of squares of e* (design.h). Under the
// model these are independent: ebar*_k ~ N(0, sigma2_e / n_k); Xc'e* ~ N(0, sigma2_e XtX), drawn
// as L w with L L' = XtX (L p x r, r the rank of XtX) and w ~ N(0, sigma2_e I_r); and the
// within-area sum of squares is w'w + q*, w'w being the part of e* in the column space of Xc and
// q* ~ sigma2_e chi2(n - d - r) the rest, orthogonal to Xc and to the area means (Cochran's
// theorem). Drawing them reproduces the joint distribution of the unit-level refit's summaries
// exactly, with O(m + r) draws per replicate whatever n.

// A p x r factor L with L L' = XtX: the eigenvectors of XtX whose eigenvalues exceed p eps times
// the largest (the columns of Xc that are 0, the intercept's, give none), scaled by the square
// roots of their eigenvalues. Then w'w = z'XtX^+ z for z = L w. Throws for a non-finite XtX.
static arma::mat factor_cross_product(const arma::mat& XtX) {
  arma::vec eigval;
  arma::mat eigvec;
  if (!XtX.is_finite() || !arma::eig_sym(eigval, eigvec, arma::symmatu(XtX))) {
    fail("The within-area cross-product of the design summaries is not finite.");
  }
  const double tol = XtX.n_rows * std::numeric_limits<double>::epsilon() *
                     (eigval.is_empty() ? 0.0 : eigval.max());
  const arma::uvec kept = arma::find(eigval > tol);
  return eigvec.cols(kept) * arma::diagmat(arma::sqrt(eigval(kept)));
}

// The random numbers of a batch of summary replicates; column (entry) r belongs to replicate r.
struct SummaryDraws {
  arma::mat u_star;       // m x batch area effects
  arma::mat ebar_s_star;  // d x batch mean errors of the sampled areas' units, by k
  arma::mat w_star;       // r x batch: Xc'e* = L w
  arma::vec q_star;       // batch: the rest of the within-area sum of squares of e*
  arma::mat ebar_r_star;  // m x batch mean errors of the units outside the sample
};

// Draws the batch replicate by replicate: the region effects (two-fold model only), the m area
// effects, the d sampled areas' mean errors, the r entries of w, q* (when n - d - r > 0) and the
// m mean errors outside the sample.
static void draw_summary_batch(int batch_count, double sd_u, double sigma2_e,
                               const arma::vec& sd_s, const arma::vec& sd_r, double df_q,
                               NormalSource& source, SummaryDraws& draws,
                               const RegionDraws& regions) {
  const double sd_e = std::sqrt(sigma2_e);
  for (int r = 0; r < batch_count; ++r) {
    draw_area_effects(r, sd_u, regions, source, draws.u_star);
    source.normals(sd_s.memptr(), draws.ebar_s_star.colptr(r), static_cast<int>(sd_s.n_elem));
    source.normals(sd_e, draws.w_star.colptr(r), static_cast<int>(draws.w_star.n_rows));
    draws.q_star[r] = df_q > 0 ? sigma2_e * source.chi_squared(df_q) : 0.0;
    source.normals(sd_r.memptr(), draws.ebar_r_star.colptr(r),
                   static_cast<int>(draws.ebar_r_star.n_rows));
  }
}

// Replicate k: its summaries from the draws, set around the generating beta, then the refit.
static bool refit_summary_replicate(const ReplicateModel& model, const arma::mat& L,
                                    const SummaryDraws& draws, arma::uword k, arma::vec& sq_err) {
  const SampleDesign& design = model.design;
  const arma::uword d = design.sampled_areas.size();
  arma::vec rbar(d);
  arma::vec ebar_s_star(design.m, arma::fill::zeros);
  for (arma::uword i = 0; i < d; ++i) {
    const int a = design.sampled_areas[i];
    ebar_s_star[a] = draws.ebar_s_star(i, k);
    rbar[i] = draws.u_star(a, k) + ebar_s_star[a];
  }
  const arma::vec w = draws.w_star.col(k);
  FitData fit = design.fit_template;
  design.set_response(model.beta, rbar, L * w, arma::dot(w, w) + draws.q_star[k], fit);
  return score_replicate(model, fit, draws.u_star.col(k), ebar_s_star, draws.ebar_r_star.col(k),
                         sq_err);
}

static SampleDesign rebuild_design(const DesignSummaries& summaries) {
  return build_design_from_summaries(summaries.XtX, summaries.area_means, summaries.counts,
                                     summaries.to_user, summaries.from_user);
}

// The bootstrap of both models from the summaries, drawn and refitted as UnitBootstrap's are.
class SummaryBootstrap : public ReplicateTask {
 public:
  SummaryBootstrap(const DesignSummaries& summaries, const arma::mat& Xmean,
                   const arma::vec& Npop, const arma::vec& beta, double sigma2_u,
                   double sigma2_e, bool reml, bool henderson, const RegionModel* regions)
      : gen_(rebuild_design(summaries), regions, Xmean, Npop, beta, sigma2_e, nullptr),
        model_(gen_.replicate_model(reml, henderson)),
        L_(factor_cross_product(gen_.design.fit_template.XtX)),
        sd_s_(arma::sqrt(sigma2_e / gen_.design.fit_template.nd)),
        df_q_(gen_.design.n - static_cast<double>(sd_s_.n_elem) - L_.n_cols),
        sd_u_(std::sqrt(sigma2_u)),
        sigma2_e_(sigma2_e) {}

  int width() const override { return gen_.design.m; }

  SummaryDraws buffers(int count) const {
    const int m = gen_.design.m;
    return SummaryDraws{arma::zeros(m, count), arma::zeros(sd_s_.n_elem, count),
                        arma::zeros(L_.n_cols, count), arma::zeros(count), arma::zeros(m, count)};
  }
  void draw(int batch_count, NormalSource& source, SummaryDraws& draws) const {
    draw_summary_batch(batch_count, sd_u_, sigma2_e_, sd_s_, gen_.weights.sd_r, df_q_, source,
                       draws, gen_.region_draws);
  }
  bool refit(const SummaryDraws& draws, arma::uword k, arma::vec& sq_err) const {
    return refit_summary_replicate(model_, L_, draws, k, sq_err);
  }
  bool run(int, NormalStream& stream, double* out) const override {
    return run_from_stream(*this, stream, out);
  }

 private:
  GeneratingModel gen_;
  ReplicateModel model_;
  arma::mat L_;
  arma::vec sd_s_;
  double df_q_, sd_u_, sigma2_e_;
};

MseEstimate bootstrap_mse_from_summaries(const DesignSummaries& summaries, const arma::mat& Xmean,
                                         const arma::vec& Npop, const arma::vec& beta,
                                         double sigma2_u, double sigma2_e, int B, bool reml,
                                         int ncores, NormalSource& source) {
  const SummaryBootstrap boot(summaries, Xmean, Npop, beta, sigma2_u, sigma2_e, reml, false,
                              nullptr);
  // Two buffers: one batch drawn while the other is refitted.
  return average_from_source(boot, B, ncores, 2, source);
}

ReplicateTotals bootstrap_summary_replicates(const DesignSummaries& summaries,
                                             const arma::mat& Xmean, const arma::vec& Npop,
                                             const arma::vec& beta, double sigma2_u,
                                             double sigma2_e, bool reml, bool henderson,
                                             const RegionModel* regions, uint64_t seed, int first,
                                             int count, int ncores) {
  const SummaryBootstrap task(summaries, Xmean, Npop, beta, sigma2_u, sigma2_e, reml, henderson,
                              regions);
  return run_replicates(task, seed, first, count, ncores);
}
