// bootstrap.cpp: parametric bootstrap of the EBLUPs' mean squared error, refitting batches of
// replicates in parallel while every random draw stays on R's thread.
#include "bootstrap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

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
                       ReplicateDraws& draws) {
  for (int r = 0; r < batch_count; ++r) {
    for (arma::uword d = 0; d < draws.u_star.n_rows; ++d) {
      draws.u_star.at(d, r) = R::rnorm(0.0, sd_u);
    }
    for (arma::uword j = 0; j < draws.e_star.n_rows; ++j) {
      draws.e_star.at(j, r) = R::rnorm(0.0, sd_e);
    }
    for (arma::uword d = 0; d < draws.ebar_r_star.n_rows; ++d) {
      draws.ebar_r_star.at(d, r) = R::rnorm(0.0, sd_r[d]);
    }
  }
}

// Replicate k: builds its sample, refits the model with the same operations as the fit, and
// stores the squared differences between its EBLUPs and its true area means.
static void refit_replicate(const BootstrapBatch& batch, arma::uword k) {
  const SampleDesign& design = batch.design;
  const arma::mat& u_star = batch.draws.u_star;
  const arma::mat& e_star = batch.draws.e_star;
  arma::vec y_star(design.n);
  for (int j = 0; j < design.n; ++j) {
    y_star[j] = (batch.x_beta[j] + u_star.at(design.area[j], k)) + e_star.at(j, k);
  }
  FitData fit = design.fit_template;
  design.summarise_response(y_star, fit);
  const VarianceFit vfit = estimate_variance_components(fit, batch.reml);
  batch.fit_ok[k] = vfit.success;
  if (!vfit.success) return;

  const arma::vec eblup_star = predict_area_means(design, fit, vfit, batch.Xmean, batch.Npop);

  // The true mean of area d: its fixed part and effect plus the mean of all N_d unit errors,
  // those of the sample units and the drawn mean of the others, weighted by their shares.
  arma::vec ebar_s_star(design.m, arma::fill::zeros);
  for (int j = 0; j < design.n; ++j) ebar_s_star[design.area[j]] += e_star.at(j, k);
  for (int d = 0; d < design.m; ++d) {
    if (design.area_count[d] > 0) ebar_s_star[d] /= design.area_count[d];
  }
  const arma::vec theta_star =
      (batch.frac_s % ebar_s_star + (batch.xmean_beta + batch.draws.u_star.col(k))) +
      batch.frac_r % batch.draws.ebar_r_star.col(k);
  batch.sq_err.col(k) = arma::square(eblup_star - theta_star);
}

// Refits replicates of `batch` on `nthreads` threads, each taking the next replicate that no
// thread has taken yet, until none is left; other calls may take replicates of the same batch at
// the same time. The refits always run in a parallel region, even on one thread, which is what
// marks them as worker code (see factorise_cross_product() in variance.cpp). A worker thread must
// not let an exception escape, so the error of a replicate is kept for the driver, which reports
// it after the batch.
static void refit_batch(const BootstrapBatch& batch, int nthreads) {
#pragma omp parallel num_threads(nthreads)
  for (int k = batch.next_replicate++; k < batch.batch_count; k = batch.next_replicate++) {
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

// A thread of its own that refits the batches handed to it on `nthreads` threads, so that R's
// thread can draw the next batch meanwhile; it never calls R. It lives for the whole bootstrap:
// starting a thread, and the OpenMP team it leads, anew for every batch would cost more than a
// small batch's refits.
class RefitThread {
 public:
  explicit RefitThread(int nthreads) : nthreads_(nthreads), thread_([this] { serve(); }) {}

  ~RefitThread() {
    finish();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts refitting `batch`, which must stay alive until finish() returns.
  void start(const BootstrapBatch& batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_ = &batch;
    }
    changed_.notify_all();
  }

  // Waits until the batch last started has been refitted.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return batch_ == nullptr; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return batch_ != nullptr || stopping_; });
      if (batch_ == nullptr) return;
      lock.unlock();
      refit_batch(*batch_, nthreads_);
      lock.lock();
      batch_ = nullptr;
      changed_.notify_all();
    }
  }

  const int nthreads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const BootstrapBatch* batch_ = nullptr;  // the batch being refitted, if any
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the members above are set
};

// Refits `batch` while `draw_next` draws the next batch on R's thread: the refits do not depend
// on those draws, and neither touches what the other writes. `helper`, if any, refits from the
// start; R's thread joins in once it has drawn, so that ncores threads are busy throughout,
// whether the draws or the refits take longer.
template <typename Draw>
static void refit_while_drawing(RefitThread* helper, const BootstrapBatch& batch,
                                Draw draw_next) {
  if (helper != nullptr) helper->start(batch);
  try {
    draw_next();
    refit_batch(batch, 1);
  } catch (...) {
    if (helper != nullptr) helper->finish();  // `batch` must outlive its refits
    throw;
  }
  if (helper != nullptr) helper->finish();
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
  const arma::vec x_beta = X * beta;
  const arma::vec xmean_beta = Xmean * beta;
  const double sd_u = std::sqrt(sigma2_u), sd_e = std::sqrt(sigma2_e);
  const AreaMeanWeights weights = weigh_area_means(design, Npop, sigma2_e);

  const int nthreads = count_threads(ncores);
  const int batch_size = std::max(1, std::min(B, kReplicatesPerThread * nthreads));
  // Two sets of draws: one batch is refitted while the next is drawn.
  ReplicateDraws draws[2];
  for (ReplicateDraws& set : draws) {
    set.u_star.zeros(m, batch_size);
    set.e_star.zeros(design.n, batch_size);
    set.ebar_r_star.zeros(m, batch_size);
  }
  arma::mat sq_err(m, batch_size, arma::fill::zeros);
  arma::Col<int> fit_ok(batch_size, arma::fill::zeros);
  std::vector<std::exception_ptr> failures(batch_size);
  arma::vec mse_sum(m, arma::fill::zeros);
  int succeeded = 0;

  std::unique_ptr<RefitThread> helper;
  if (nthreads > 1) helper.reset(new RefitThread(nthreads - 1));

  int current = 0;
  draw_batch(std::min(B, batch_size), sd_u, sd_e, weights.sd_r, draws[current]);
  for (int done = 0; done < B;) {
    const int batch_count = std::min(B - done, batch_size);
    const int next_count = std::min(B - done - batch_count, batch_size);
    std::atomic<int> next_replicate(0);
    const BootstrapBatch batch{Xmean,          Npop,           design,         x_beta,
                               xmean_beta,     weights.frac_s, weights.frac_r, draws[current],
                               sq_err,         fit_ok,         failures,       next_replicate,
                               batch_count,    reml};
    refit_while_drawing(helper.get(), batch, [&] {
      draw_batch(next_count, sd_u, sd_e, weights.sd_r, draws[1 - current]);
    });
    rethrow_first_failure(failures, batch_count);

    for (int k = 0; k < batch_count; ++k) {  // in replicate order, whatever the threads did
      if (fit_ok[k]) {
        mse_sum += sq_err.col(k);
        ++succeeded;
      }
    }
    stop_if_interrupted();
    done += batch_count;
    current = 1 - current;
  }

  if (succeeded > 0) {
    mse_sum /= static_cast<double>(succeeded);
  } else {
    mse_sum.fill(R_NaReal);
  }
  return Rcpp::List::create(Rcpp::Named("mse") = mse_sum, Rcpp::Named("B") = succeeded);
}
