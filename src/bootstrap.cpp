// bootstrap.cpp: parametric bootstrap of the EBLUPs' mean squared error, refitting batches of
// replicates in parallel while every random draw stays on R's thread.
#include "bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "variance.h"

#ifdef _OPENMP
#include <omp.h>
#endif

static constexpr int kReplicatesPerThread = 32;  // per batch: an interrupt waits at most this long

// Threads for the refits: at least 1, and never more than the processors or OpenMP's limit.
// The result does not depend on it, only the speed and the batch memory do.
static int count_threads(int ncores) {
  int limit = 1;
#ifdef _OPENMP
  limit = std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
#endif
  return std::max(1, std::min(ncores, limit));
}

// Weights of the sample units (frac_s) and of the units outside the sample (frac_r) in an area's
// population mean, and the standard deviation of the mean error of the latter (sd_r).
struct AreaMeanWeights {
  arma::vec frac_s, frac_r, sd_r;
};

static AreaMeanWeights weigh_area_means(const SampleDesign& design, const arma::vec& Npop,
                                        double sigma2_e) {
  const arma::uword m = design.m;
  AreaMeanWeights wt{arma::zeros(m), arma::zeros(m), arma::zeros(m)};
  for (arma::uword d = 0; d < m; ++d) {
    const double N = Npop(d), n_d = design.area_count(d);
    if (!(std::abs(N) <= std::numeric_limits<double>::max())) continue;  // infinite population
    if (n_d > 0 && N - n_d > 0) {
      wt.frac_s[d] = n_d / N;
      wt.frac_r[d] = (N - n_d) / N;
      wt.sd_r[d] = std::sqrt(sigma2_e / (N - n_d));
    } else if (n_d > 0) {  // the whole area is in the sample
      wt.frac_s[d] = 1;
    } else {
      wt.frac_r[d] = 1;
      wt.sd_r[d] = std::sqrt(sigma2_e / N);
    }
  }
  return wt;
}

// Draws the batch replicate by replicate, so that the random stream does not depend on the batch
// size: the m area effects, the n unit errors, then the m mean errors outside the sample. R's
// generator returns the mean without drawing for a standard deviation of 0 and NaN for an invalid
// one, exactly as rnorm() does.
static void draw_batch(int batch_count, double sd_u, double sd_e, const arma::vec& sd_r,
                       arma::mat& u_star, arma::mat& e_star, arma::mat& ebar_r_star) {
  for (int r = 0; r < batch_count; ++r) {
    for (arma::uword d = 0; d < u_star.n_rows; ++d) u_star(d, r) = R::rnorm(0.0, sd_u);
    for (arma::uword j = 0; j < e_star.n_rows; ++j) e_star(j, r) = R::rnorm(0.0, sd_e);
    for (arma::uword d = 0; d < ebar_r_star.n_rows; ++d) {
      ebar_r_star(d, r) = R::rnorm(0.0, sd_r(d));
    }
  }
}

// Replicate k: builds its sample, refits the model with the same operations as the fit, and
// stores the squared differences between its EBLUPs and its true area means. The replicate's
// response is y* = X beta + v with v = u* + e*, summarised through v around the generating
// beta, so that its sums hold the drawn errors themselves and not a difference of large numbers.
static void refit_replicate(const BootstrapBatch& batch, arma::uword k) {
  const SampleDesign& design = batch.design;
  arma::vec v_star(batch.n);
  for (int j = 0; j < batch.n; ++j) v_star[j] = batch.u_star(batch.area[j], k) + batch.e_star(j, k);
  FitData fit = design.fit_template;
  design.summarise_residuals(v_star, batch.beta, fit);
  const VarianceFit vfit = estimate_variance_components(fit, batch.reml);
  batch.fit_ok[k] = vfit.success;
  if (!vfit.success) return;

  const arma::vec eblup_star = predict_area_means(design, fit, vfit, batch.Xmean, batch.Npop);

  // The true mean of area d: its fixed part and effect plus the mean of all N_d unit errors,
  // those of the sample units and the drawn mean of the others, weighted by their shares.
  arma::vec ebar_s_star(batch.m, arma::fill::zeros);
  for (int j = 0; j < batch.n; ++j) ebar_s_star[batch.area[j]] += batch.e_star(j, k);
  for (int d = 0; d < batch.m; ++d) {
    if (design.area_count[d] > 0) ebar_s_star[d] /= design.area_count[d];
  }
  const arma::vec theta_star = (batch.frac_s % ebar_s_star + (batch.xmean_beta + batch.u_star.col(k))) +
                               batch.frac_r % batch.ebar_r_star.col(k);
  batch.sq_err.col(k) = arma::square(eblup_star - theta_star);
}

// The parallel region of one batch. A worker thread must not let an exception escape, so the
// error of a replicate is kept for the driver, which reports it after the region.
static void refit_batch(const BootstrapBatch& batch, int nthreads) {
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
  for (int k = 0; k < batch.batch_count; ++k) {
    try {
      refit_replicate(batch, k);
    } catch (...) {
      batch.fit_ok[k] = 0;
      batch.failures[k] = std::current_exception();
    }
  }
}

static void rethrow_first_failure(std::vector<std::exception_ptr>& failures, int batch_count) {
  for (int k = 0; k < batch_count; ++k) {
    if (failures[k]) std::rethrow_exception(failures[k]);
  }
}

static void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt() jumps on an interrupt; R_ToplevelExec() turns that jump into FALSE, and
// the interrupt leaves through the C++ stack, releasing everything on the way, to be raised again
// as R's own interrupt by the entry routine.
static void stop_if_interrupted() {
  if (!R_ToplevelExec(check_user_interrupt, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

Rcpp::List pbmse_bhf_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                         const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                         double sigma2_u, double sigma2_e, int B, bool reml, int ncores) {
  const SampleDesign design = build_sample_design(X, area, m);
  // The replicates' fixed parts X beta are never formed (the refits read y* - X beta only), but
  // a beta of the wrong length fails as that product would.
  arma::arma_assert_mul_size(X.n_rows, X.n_cols, beta.n_rows, beta.n_cols, "matrix multiplication");
  const arma::vec xmean_beta = Xmean * beta;
  const arma::vec beta_centred = design.from_user * beta;
  const arma::mat Xmean_centred = design.centre_population_means(Xmean);
  const double sd_u = std::sqrt(sigma2_u), sd_e = std::sqrt(sigma2_e);
  const AreaMeanWeights weights = weigh_area_means(design, Npop, sigma2_e);

  const int nthreads = count_threads(ncores);
  const int batch_size = std::max(1, std::min(B, kReplicatesPerThread * nthreads));
  arma::mat u_star(m, batch_size, arma::fill::zeros);
  arma::mat e_star(design.n, batch_size, arma::fill::zeros);
  arma::mat ebar_r_star(m, batch_size, arma::fill::zeros);
  arma::mat sq_err(m, batch_size, arma::fill::zeros);
  arma::Col<int> fit_ok(batch_size, arma::fill::zeros);
  std::vector<std::exception_ptr> failures(batch_size);
  arma::vec mse_sum(m, arma::fill::zeros);
  int succeeded = 0;

  for (int done = 0; done < B;) {
    const int batch_count = std::min(B - done, batch_size);
    draw_batch(batch_count, sd_u, sd_e, weights.sd_r, u_star, e_star, ebar_r_star);
    const BootstrapBatch batch{area,   Xmean_centred,  Npop, design,        beta_centred, xmean_beta,
                               weights.frac_s, weights.frac_r, u_star, e_star, ebar_r_star,
                               sq_err, fit_ok, failures,    m,              design.n,
                               batch_count,    reml};
    refit_batch(batch, nthreads);
    rethrow_first_failure(failures, batch_count);

    for (int k = 0; k < batch_count; ++k) {  // in replicate order, whatever the threads did
      if (fit_ok[k]) {
        mse_sum += sq_err.col(k);
        ++succeeded;
      }
    }
    stop_if_interrupted();
    done += batch_count;
  }

  if (succeeded > 0) {
    mse_sum /= static_cast<double>(succeeded);
  } else {
    mse_sum.fill(R_NaReal);
  }
  return Rcpp::List::create(Rcpp::Named("mse") = mse_sum, Rcpp::Named("B") = succeeded);
}
