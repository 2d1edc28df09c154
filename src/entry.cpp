// entry.cpp: the binding layer, the only code that knows R. Registration of the .Call entry
// routines, conversion of their arguments and results, R's generator and interrupt check handed
// to the numeric modules through their interfaces, and the translation of every C++ failure into
// an R error condition, interrupt or resumed jump.
#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>
#include <Rinterface.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "bootstrap.h"
#include "census.h"
#include "ebp.h"
#include "failure.h"
#include "fit.h"
#include "rng.h"
#include "statistics.h"
#include "threads.h"
#include "twofold.h"
#include "varfun.h"
#include "weights.h"

namespace {

// How a call ended, in values without destructors: R's errors and jumps, which end every failed
// call, skip C++ destructors, so the routine hands over to R only once all C++ objects are gone.
enum class Ending { returned, interrupted, jumped, failed, untranslatable };

struct CallEnding {
  Ending how;
  SEXP value;  // returned: the result; jumped: the unwind token; failed: the condition
};

struct ConditionParts {
  const char* type;     // demangled name of the exception's dynamic type
  const char* message;
  bool include_call;
};

// The call of the R function that ran .Call(). .Call() itself opens no function frame, so a
// function evaluated from here sees that R function's frame right before its own; at top level
// there is none and the call is NULL.
SEXP find_calling_call() {
  SEXP finder = PROTECT(R_ParseEvalString("function() sys.call(-1L)", R_BaseEnv));
  SEXP expr = PROTECT(Rf_lang1(finder));
  SEXP call = Rf_eval(expr, R_BaseEnv);
  UNPROTECT(2);
  return call;
}

// list(message =, call =, cppstack = NULL) of class c(<type>, "C++Error", "error", "condition").
// Runs under R's unwind protection: it may only use the R API, never throw.
SEXP make_error_condition(void* data) {
  const ConditionParts& parts = *static_cast<const ConditionParts*>(data);
  SEXP call = PROTECT(parts.include_call ? find_calling_call() : R_NilValue);
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(parts.message));
  SET_VECTOR_ELT(condition, 1, call);
  SET_VECTOR_ELT(condition, 2, R_NilValue);  // no native stack trace is ever recorded

  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);

  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(parts.type));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(4);
  return condition;
}

// A "try-error" string with a simpleError() condition, for exceptions outside std::exception.
SEXP make_try_error(void*) {
  static const char kText[] = "c++ exception (unknown reason)";
  SEXP text = PROTECT(Rf_mkString(kText));
  SEXP simple_error = PROTECT(Rf_findFun(Rf_install("simpleError"), R_BaseEnv));
  SEXP expr = PROTECT(Rf_lang2(simple_error, text));
  SEXP condition = PROTECT(Rf_eval(expr, R_GlobalEnv));
  Rf_setAttrib(text, R_ClassSymbol, Rf_mkString("try-error"));
  Rf_setAttrib(text, Rf_install("condition"), condition);
  UNPROTECT(4);
  return text;
}

CallEnding fail_with_condition(const std::exception& e, bool include_call) {
  const std::string type = ::demangle(typeid(e).name());
  ConditionParts parts{type.c_str(), e.what(), include_call};
  return {Ending::failed, Rcpp::unwindProtect(make_error_condition, &parts)};
}

// Turns the exception that ended a call into what R should see. A jump of R while the condition
// is being built (an interrupt, say) arrives here as a LongjumpException and is resumed as such.
CallEnding translate_failure(const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (Interrupted&) {
      return {Ending::interrupted, R_NilValue};
    } catch (Rcpp::internal::InterruptedException&) {
      return {Ending::interrupted, R_NilValue};
    } catch (Rcpp::LongjumpException& jump) {
      return {Ending::jumped, jump.token};
    } catch (Failure& e) {
      // The library's own errors have always reached R as Rcpp's, with the call.
      ConditionParts parts{"Rcpp::exception", e.what(), true};
      return {Ending::failed, Rcpp::unwindProtect(make_error_condition, &parts)};
    } catch (Rcpp::exception& e) {
      return fail_with_condition(e, e.include_call());
    } catch (std::exception& e) {
      return fail_with_condition(e, true);
    } catch (...) {
      return {Ending::failed, Rcpp::unwindProtect(make_try_error, nullptr)};
    }
  } catch (Rcpp::LongjumpException& jump) {
    return {Ending::jumped, jump.token};
  } catch (...) {  // out of memory while describing the failure
    return {Ending::untranslatable, R_NilValue};
  }
}

// R's coercion of a numeric argument to the storage type that its conversion reads, done here
// under unwind protection. Coercion may warn (a double beyond the integer range, a complex number
// with an imaginary part), and a handler that leaves at the warning, such as tryCatch(warning =)
// or options(warn = 2), would otherwise jump over the C++ objects of the call and keep the
// arguments converted so far allocated for good. Other types, and scalars of a length other than
// 1, are left to Rcpp, which refuses them with its usual message.
Rcpp::RObject coerce_numeric(SEXP x, SEXPTYPE type, bool scalar = false) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      break;
    default:
      return Rcpp::RObject(x);
  }
  if (TYPEOF(x) == type || (scalar && Rf_xlength(x) != 1)) return Rcpp::RObject(x);
  Rcpp::Shield<SEXP> coerced(Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, type); }));
  return Rcpp::RObject(coerced);
}

template <typename Body>
CallEnding run_body(Body& body) noexcept {
  std::exception_ptr failure;
  try {
    return {Ending::returned, body()};
  } catch (...) {
    failure = std::current_exception();
  }
  return translate_failure(failure);
}

// The failure bracket of an entry routine: runs `body` and hands its result, or its failure, to R.
template <typename Body>
SEXP call_entry(SEXP stop_sym, Body body) {
  const CallEnding ending = run_body(body);
  switch (ending.how) {
    case Ending::returned:
      return ending.value;
    case Ending::interrupted:
      Rf_onintr();  // returns only while R holds interrupts back
      return R_NilValue;
    case Ending::jumped:
      Rcpp::internal::resumeJump(ending.value);  // does not return
      return R_NilValue;
    case Ending::failed: {
      SEXP condition = PROTECT(ending.value);
      SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
      Rf_eval(expr, R_BaseEnv);
      UNPROTECT(2);
      return R_NilValue;
    }
    case Ending::untranslatable:
      break;
  }
  Rf_error("c++ exception (unknown reason)");
}

// ---- R's side of the numeric modules' interfaces ----------------------------------------

// R's own generator, drawn on R's thread: rnorm(1, 0, sd) and rchisq(1, df).
class RNormalSource : public NormalSource {
 public:
  double normal(double sd) override { return R::rnorm(0.0, sd); }
  double chi_squared(double df) override { return R::rchisq(df); }
};

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt() jumps on an interrupt; R_ToplevelExec() turns that jump into FALSE, and
// the interrupt leaves through the C++ stack, releasing everything on the way, to be raised again
// as R's own interrupt by the entry routine.
bool r_interrupt_pending() { return !R_ToplevelExec(check_user_interrupt, nullptr); }

// R's NA where the numeric code marks a value missing with NaN.
arma::vec with_missing_as_na(arma::vec x) {
  for (double& value : x) {
    if (std::isnan(value)) value = R_NaReal;
  }
  return x;
}

Rcpp::List as_mse_list(const MseEstimate& estimate) {
  return Rcpp::List::create(Rcpp::Named("mse") = with_missing_as_na(estimate.mse),
                            Rcpp::Named("B") = estimate.B);
}

// ---- the exported functions: numeric results as R lists ------------------------------------

// The list "beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence" of a fit.
Rcpp::List as_fit_list(const ModelFit& fit) {
  return Rcpp::List::create(Rcpp::Named("beta") = fit.beta, Rcpp::Named("vcov") = fit.vcov,
                            Rcpp::Named("sigma2_u") = fit.sigma2_u,
                            Rcpp::Named("sigma2_e") = fit.sigma2_e,
                            Rcpp::Named("u") = with_missing_as_na(fit.u),
                            Rcpp::Named("eblup") = fit.eblup,
                            Rcpp::Named("convergence") = fit.converged);
}

// Fits the two-fold model (areas in the regions `area_region`) and returns the list "beta",
// "vcov", "sigma2_u", "sigma2_v", "sigma2_e", "u", "v", "effect_mean", "effect_sd", "eblup",
// "convergence".
Rcpp::List twofold_fit_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                           int m, const arma::Col<int>& area_region, int n_regions, bool reml,
                           const arma::mat& Xmean, const arma::vec& Npop) {
  const TwofoldModelFit fit =
      fit_twofold(X, y, area, m, area_region, n_regions, reml, Xmean, Npop);
  return Rcpp::List::create(
      Rcpp::Named("beta") = fit.beta, Rcpp::Named("vcov") = fit.vcov,
      Rcpp::Named("sigma2_u") = fit.sigma2_u, Rcpp::Named("sigma2_v") = fit.sigma2_v,
      Rcpp::Named("sigma2_e") = fit.sigma2_e, Rcpp::Named("u") = with_missing_as_na(fit.u),
      Rcpp::Named("v") = with_missing_as_na(fit.v), Rcpp::Named("effect_mean") = fit.effect_mean,
      Rcpp::Named("effect_sd") = fit.effect_sd, Rcpp::Named("eblup") = fit.eblup,
      Rcpp::Named("convergence") = fit.converged);
}

// The two-fold (restricted) log-likelihood with sigma2_e profiled out at (gamma_u, gamma_v), for
// the test against a dense computation: the list "loglik", "score" (2 entries), "qform", "beta"
// (centred parametrisation) and "valid".
Rcpp::List twofold_loglik_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                              int m, const arma::Col<int>& area_region, int n_regions,
                              double gamma_u, double gamma_v, bool reml) {
  const SampleDesign design = build_sample_design(X, area, m, &y);
  const RegionIndex regions = index_regions(design, area_region, n_regions);
  const TwofoldEval ev = evaluate_twofold(design.fit_template, regions, gamma_u, gamma_v, reml);
  return Rcpp::List::create(Rcpp::Named("loglik") = ev.loglik, Rcpp::Named("score") = ev.score,
                            Rcpp::Named("qform") = ev.qform,
                            Rcpp::Named("beta") = ev.beta.n_elem == design.to_user.n_cols
                                                      ? arma::vec(design.to_user * ev.beta)
                                                      : arma::vec(),
                            Rcpp::Named("valid") = ev.valid);
}

// Fits the nested-error model by REML (`reml`) or ML and returns the list of as_fit_list().
Rcpp::List bhf_fit_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area, int m,
                       bool reml, const arma::mat& Xmean, const arma::vec& Npop) {
  return as_fit_list(fit_nested_error(X, y, area, m, reml, Xmean, Npop));
}

// The same fit with heteroscedastic unit errors N(0, sigma2_e k^2), k the known `scales`.
Rcpp::List bhf_fit_scaled_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                              int m, bool reml, const arma::mat& Xmean, const arma::vec& Npop,
                              const arma::vec& scales) {
  return as_fit_list(fit_nested_error(X, y, area, m, reml, Xmean, Npop, &scales));
}

// The joint fit of the log-linear variance function exp(z'delta) of the unit errors, Z the n x q
// covariates: the list "delta", "scales" (n), "loglik", "gradient", "iterations", "convergence".
Rcpp::List bhf_fit_varexp_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                              int m, bool reml, const arma::mat& Z) {
  const VarianceFunctionFit fit = fit_log_linear_variance(X, y, area, m, reml, Z);
  return Rcpp::List::create(Rcpp::Named("delta") = fit.delta, Rcpp::Named("scales") = fit.scales,
                            Rcpp::Named("loglik") = fit.loglik,
                            Rcpp::Named("gradient") = fit.gradient,
                            Rcpp::Named("iterations") = fit.iterations,
                            Rcpp::Named("convergence") = fit.converged);
}

// Bootstrap MSE from R's generator: the list "mse" (m x 1; NA when no replicate could be fitted)
// and "B", the number of replicates used.
Rcpp::List pbmse_bhf_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                         const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                         double sigma2_u, double sigma2_e, int B, bool reml, int ncores) {
  RNormalSource source;
  return as_mse_list(bootstrap_mse(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml,
                                   ncores, source));
}

// Bootstrap MSE of the two-fold EBLUPs from R's generator, as pbmse_bhf_cpp().
Rcpp::List pbmse_twofold_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                             const arma::Col<int>& area_region, int n_regions,
                             const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                             double sigma2_u, double sigma2_v, double sigma2_e, int B, bool reml,
                             int ncores) {
  RNormalSource source;
  return as_mse_list(bootstrap_twofold_mse(X, area, m, area_region, n_regions, Xmean, Npop, beta,
                                           sigma2_u, sigma2_v, sigma2_e, B, reml, ncores,
                                           source));
}

// The two-fold bootstrap drawn from the design summaries, as pbmse_summaries_cpp().
Rcpp::List pbmse_twofold_summaries_cpp(const arma::mat& XtX, const arma::mat& area_means,
                                       const arma::vec& counts, const arma::mat& to_user,
                                       const arma::mat& from_user,
                                       const arma::Col<int>& area_region, int n_regions,
                                       const arma::mat& Xmean, const arma::vec& Npop,
                                       const arma::vec& beta, double sigma2_u, double sigma2_v,
                                       double sigma2_e, int B, bool reml, int ncores) {
  RNormalSource source;
  const DesignSummaries summaries{XtX, area_means, counts, to_user, from_user};
  return as_mse_list(bootstrap_twofold_mse_from_summaries(summaries, area_region, n_regions,
                                                          Xmean, Npop, beta, sigma2_u, sigma2_v,
                                                          sigma2_e, B, reml, ncores, source));
}

// The bootstrap of pbmse_bhf_cpp() with heteroscedastic unit errors: `scales` the n known k,
// `rest_scale2` the mean k^2 of each area's units outside the sample (m entries).
Rcpp::List pbmse_scaled_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                            const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                            double sigma2_u, double sigma2_e, int B, bool reml, int ncores,
                            const arma::vec& scales, const arma::vec& rest_scale2) {
  RNormalSource source;
  return as_mse_list(bootstrap_mse(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml,
                                   ncores, source, &scales, &rest_scale2));
}

// The bootstrap of pbmse_scaled_cpp() whose replicates re-estimate the log-linear variance
// function of the covariates Z (n x q) that gave `scales`.
Rcpp::List pbmse_varexp_cpp(const arma::mat& X, const arma::Col<int>& area, int m,
                            const arma::mat& Xmean, const arma::vec& Npop, const arma::vec& beta,
                            double sigma2_u, double sigma2_e, int B, bool reml, int ncores,
                            const arma::vec& scales, const arma::vec& rest_scale2,
                            const arma::mat& Z) {
  RNormalSource source;
  return as_mse_list(bootstrap_mse(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml,
                                   ncores, source, &scales, &rest_scale2, &Z));
}

Rcpp::List pbmse_summaries_cpp(const arma::mat& XtX, const arma::mat& area_means,
                               const arma::vec& counts, const arma::mat& to_user,
                               const arma::mat& from_user, const arma::mat& Xmean,
                               const arma::vec& Npop, const arma::vec& beta, double sigma2_u,
                               double sigma2_e, int B, bool reml, int ncores) {
  RNormalSource source;
  const DesignSummaries summaries{XtX, area_means, counts, to_user, from_user};
  return as_mse_list(bootstrap_mse_from_summaries(summaries, Xmean, Npop, beta, sigma2_u,
                                                  sigma2_e, B, reml, ncores, source));
}

// The list "XtX", "area_means", "counts", "to_user", "from_user" of summarise_design().
Rcpp::List bhf_design_summaries_cpp(const arma::mat& X, const arma::Col<int>& area, int m) {
  const DesignSummaries s = summarise_design(X, area, m);
  return Rcpp::List::create(Rcpp::Named("XtX") = s.XtX, Rcpp::Named("area_means") = s.area_means,
                            Rcpp::Named("counts") = s.counts, Rcpp::Named("to_user") = s.to_user,
                            Rcpp::Named("from_user") = s.from_user);
}

// The list "w", "w2", "wx", "wy", "w2x", "XwX", "Xwy", "Xw2X" of sum_weighted_by_area().
Rcpp::List weighted_sums_cpp(const arma::mat& X, const arma::vec& y, const arma::vec& w,
                             const arma::Col<int>& area, int m, const arma::vec& centre) {
  const WeightedSums s = sum_weighted_by_area(X, y, w, area, m, centre);
  return Rcpp::List::create(Rcpp::Named("w") = s.w, Rcpp::Named("w2") = s.w2,
                            Rcpp::Named("wx") = s.wx, Rcpp::Named("wy") = s.wy,
                            Rcpp::Named("w2x") = s.w2x, Rcpp::Named("XwX") = s.XwX,
                            Rcpp::Named("Xwy") = s.Xwy, Rcpp::Named("Xw2X") = s.Xw2X);
}

// The view of a numeric R vector, or a throw.
ColumnView view_of(SEXP column) {
  ColumnView view;
  view.missing_integer = NA_INTEGER;
  if (TYPEOF(column) == REALSXP) {
    view.doubles = REAL(column);
  } else if (TYPEOF(column) == INTSXP) {
    view.integers = INTEGER(column);
  } else {
    fail("The census columns of a chunk must be numeric.");
  }
  return view;
}

// summarise_chunk() of `data`, a numeric matrix (its columns, rows 0, ..., nrow - 1; `rows` NULL,
// `offset` 0, `intercept` false) or a list of numeric vectors (the census columns, with the
// 1-based rows `rows`, or NULL for rows offset + 1, ..., offset + sum(sizes); `intercept`
// prepends a column of ones). Returns a list with `sums`, `eta` and `finite`.
Rcpp::List chunk_summary_cpp(SEXP data, SEXP rows, int offset, const arma::Col<int>& sizes,
                             const arma::vec& beta, bool intercept) {
  std::vector<ColumnView> columns;
  R_xlen_t length = 0;  // rows in every column
  if (Rf_isMatrix(data)) {
    if (TYPEOF(data) != REALSXP || intercept || !Rf_isNull(rows) || offset != 0) {
      fail("A model matrix must be double and read whole.");
    }
    length = Rf_nrows(data);
    for (int j = 0; j < Rf_ncols(data); ++j) {
      columns.push_back(ColumnView{REAL(data) + length * j, nullptr});
    }
  } else if (TYPEOF(data) == VECSXP) {
    if (intercept) columns.push_back(ColumnView{});
    length = Rf_xlength(data) ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;
    for (R_xlen_t j = 0; j < Rf_xlength(data); ++j) {
      SEXP column = VECTOR_ELT(data, j);
      if (Rf_xlength(column) != length) fail("The census columns must have equal lengths.");
      columns.push_back(view_of(column));
    }
  } else {
    fail("A chunk is a numeric matrix or a list of numeric columns.");
  }
  if (beta.n_elem != columns.size()) {
    fail("Inconsistent sizes of the chunk, its areas or the coefficients.");
  }
  std::vector<int> row_index;  // 0-based
  if (!Rf_isNull(rows)) {
    if (TYPEOF(rows) != INTSXP) fail("A chunk needs one integer row for each of its units.");
    row_index.reserve(Rf_xlength(rows));
    for (R_xlen_t i = 0; i < Rf_xlength(rows); ++i) {
      const int row = INTEGER(rows)[i];
      row_index.push_back(row == NA_INTEGER ? -1 : row - 1);
    }
  }
  const bool given = !Rf_isNull(rows);
  check_chunk_rows(given ? &row_index : nullptr, offset, sizes, static_cast<double>(length));
  const int n = static_cast<int>(arma::accu(arma::conv_to<arma::vec>::from(sizes)));
  const ChunkSummary summary = summarise_chunk(columns, given ? row_index.data() : nullptr, offset,
                                               n, sizes, beta);
  return Rcpp::List::create(Rcpp::Named("sums") = summary.sums,
                            Rcpp::Named("eta") = Rcpp::NumericVector(summary.eta.begin(),
                                                                     summary.eta.end()),
                            Rcpp::Named("finite") = summary.finite);
}

}  // namespace

// The routines below have the form Rcpp generates for exported functions: the converted
// arguments live until the result has been taken, and the RNG scope spans the whole call.

extern "C" SEXP _tavren_bhf_fit_cpp(SEXP XSEXP, SEXP ySEXP, SEXP areaSEXP, SEXP mSEXP,
                                    SEXP remlSEXP, SEXP XmeanSEXP, SEXP NpopSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    result = Rcpp::wrap(bhf_fit_cpp(X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
                                    Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)), Xmean,
                                    Npop));
    return result;
  });
}

extern "C" SEXP _tavren_twofold_fit_cpp(SEXP XSEXP, SEXP ySEXP, SEXP areaSEXP, SEXP mSEXP,
                                        SEXP area_regionSEXP, SEXP n_regionsSEXP,
                                        SEXP remlSEXP, SEXP XmeanSEXP, SEXP NpopSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area_region(
        coerce_numeric(area_regionSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    result = Rcpp::wrap(twofold_fit_cpp(
        X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), area_region,
        Rcpp::as<int>(coerce_numeric(n_regionsSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)), Xmean, Npop));
    return result;
  });
}

extern "C" SEXP _tavren_twofold_loglik_cpp(SEXP XSEXP, SEXP ySEXP, SEXP areaSEXP, SEXP mSEXP,
                                           SEXP area_regionSEXP, SEXP n_regionsSEXP,
                                           SEXP gamma_uSEXP, SEXP gamma_vSEXP, SEXP remlSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area_region(
        coerce_numeric(area_regionSEXP, INTSXP));
    result = Rcpp::wrap(twofold_loglik_cpp(
        X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), area_region,
        Rcpp::as<int>(coerce_numeric(n_regionsSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(gamma_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(gamma_vSEXP, REALSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_bhf_cpp(SEXP XSEXP, SEXP areaSEXP, SEXP mSEXP, SEXP XmeanSEXP,
                                      SEXP NpopSEXP, SEXP betaSEXP, SEXP sigma2_uSEXP,
                                      SEXP sigma2_eSEXP, SEXP BSEXP, SEXP remlSEXP,
                                      SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    result = Rcpp::wrap(pbmse_bhf_cpp(
        X, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_twofold_cpp(SEXP XSEXP, SEXP areaSEXP, SEXP mSEXP,
                                          SEXP area_regionSEXP, SEXP n_regionsSEXP,
                                          SEXP XmeanSEXP, SEXP NpopSEXP, SEXP betaSEXP,
                                          SEXP sigma2_uSEXP, SEXP sigma2_vSEXP,
                                          SEXP sigma2_eSEXP, SEXP BSEXP, SEXP remlSEXP,
                                          SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area_region(
        coerce_numeric(area_regionSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    result = Rcpp::wrap(pbmse_twofold_cpp(
        X, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), area_region,
        Rcpp::as<int>(coerce_numeric(n_regionsSEXP, INTSXP, true)), Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_vSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_twofold_summaries_cpp(
    SEXP XtXSEXP, SEXP area_meansSEXP, SEXP countsSEXP, SEXP to_userSEXP, SEXP from_userSEXP,
    SEXP area_regionSEXP, SEXP n_regionsSEXP, SEXP XmeanSEXP, SEXP NpopSEXP, SEXP betaSEXP,
    SEXP sigma2_uSEXP, SEXP sigma2_vSEXP, SEXP sigma2_eSEXP, SEXP BSEXP, SEXP remlSEXP,
    SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type XtX(coerce_numeric(XtXSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type area_means(
        coerce_numeric(area_meansSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type counts(
        coerce_numeric(countsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type to_user(
        coerce_numeric(to_userSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type from_user(
        coerce_numeric(from_userSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area_region(
        coerce_numeric(area_regionSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    result = Rcpp::wrap(pbmse_twofold_summaries_cpp(
        XtX, area_means, counts, to_user, from_user, area_region,
        Rcpp::as<int>(coerce_numeric(n_regionsSEXP, INTSXP, true)), Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_vSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_bhf_fit_scaled_cpp(SEXP XSEXP, SEXP ySEXP, SEXP areaSEXP, SEXP mSEXP,
                                           SEXP remlSEXP, SEXP XmeanSEXP, SEXP NpopSEXP,
                                           SEXP scalesSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type scales(
        coerce_numeric(scalesSEXP, REALSXP));
    result = Rcpp::wrap(bhf_fit_scaled_cpp(
        X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)), Xmean, Npop, scales));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_varexp_cpp(SEXP XSEXP, SEXP areaSEXP, SEXP mSEXP, SEXP XmeanSEXP,
                                         SEXP NpopSEXP, SEXP betaSEXP, SEXP sigma2_uSEXP,
                                         SEXP sigma2_eSEXP, SEXP BSEXP, SEXP remlSEXP,
                                         SEXP ncoresSEXP, SEXP scalesSEXP, SEXP rest_scale2SEXP,
                                         SEXP ZSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type scales(
        coerce_numeric(scalesSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type rest_scale2(
        coerce_numeric(rest_scale2SEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Z(coerce_numeric(ZSEXP, REALSXP));
    result = Rcpp::wrap(pbmse_varexp_cpp(
        X, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true)), scales, rest_scale2, Z));
    return result;
  });
}

extern "C" SEXP _tavren_bhf_fit_varexp_cpp(SEXP XSEXP, SEXP ySEXP, SEXP areaSEXP, SEXP mSEXP,
                                           SEXP remlSEXP, SEXP ZSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Z(coerce_numeric(ZSEXP, REALSXP));
    result = Rcpp::wrap(bhf_fit_varexp_cpp(
        X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)), Z));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_scaled_cpp(SEXP XSEXP, SEXP areaSEXP, SEXP mSEXP, SEXP XmeanSEXP,
                                         SEXP NpopSEXP, SEXP betaSEXP, SEXP sigma2_uSEXP,
                                         SEXP sigma2_eSEXP, SEXP BSEXP, SEXP remlSEXP,
                                         SEXP ncoresSEXP, SEXP scalesSEXP, SEXP rest_scale2SEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type scales(
        coerce_numeric(scalesSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type rest_scale2(
        coerce_numeric(rest_scale2SEXP, REALSXP));
    result = Rcpp::wrap(pbmse_scaled_cpp(
        X, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)), Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true)), scales, rest_scale2));
    return result;
  });
}

extern "C" SEXP _tavren_pbmse_summaries_cpp(SEXP XtXSEXP, SEXP area_meansSEXP, SEXP countsSEXP,
                                            SEXP to_userSEXP, SEXP from_userSEXP,
                                            SEXP XmeanSEXP, SEXP NpopSEXP, SEXP betaSEXP,
                                            SEXP sigma2_uSEXP, SEXP sigma2_eSEXP, SEXP BSEXP,
                                            SEXP remlSEXP, SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type XtX(coerce_numeric(XtXSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type area_means(
        coerce_numeric(area_meansSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type counts(
        coerce_numeric(countsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type to_user(
        coerce_numeric(to_userSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type from_user(
        coerce_numeric(from_userSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    result = Rcpp::wrap(pbmse_summaries_cpp(
        XtX, area_means, counts, to_user, from_user, Xmean, Npop, beta,
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_bhf_design_summaries_cpp(SEXP XSEXP, SEXP areaSEXP, SEXP mSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    result = Rcpp::wrap(
        bhf_design_summaries_cpp(X, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_sum_by_area_cpp(SEXP xSEXP, SEXP areaSEXP, SEXP mSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type x(coerce_numeric(xSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    result = Rcpp::wrap(
        sum_by_area(x, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_weighted_sums_cpp(SEXP XSEXP, SEXP ySEXP, SEXP wSEXP, SEXP areaSEXP,
                                          SEXP mSEXP, SEXP centreSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type w(coerce_numeric(wSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type centre(
        coerce_numeric(centreSEXP, REALSXP));
    result = weighted_sums_cpp(X, y, w, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
                               centre);
    return result;
  });
}

extern "C" SEXP _tavren_chunk_summary_cpp(SEXP dataSEXP, SEXP rowsSEXP, SEXP offsetSEXP,
                                          SEXP sizesSEXP, SEXP betaSEXP, SEXP interceptSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type sizes(
        coerce_numeric(sizesSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    result = chunk_summary_cpp(dataSEXP, rowsSEXP,
                               Rcpp::as<int>(coerce_numeric(offsetSEXP, INTSXP, true)), sizes, beta,
                               Rcpp::as<bool>(interceptSEXP));
    return result;
  });
}

extern "C" SEXP _tavren_ebp_point_cpp(SEXP etaSEXP, SEXP startSEXP, SEXP observedSEXP,
                                      SEXP observed_startSEXP, SEXP mu_uSEXP, SEXP sd_uSEXP,
                                      SEXP sd_eSEXP, SEXP typeSEXP, SEXP shiftSEXP,
                                      SEXP lambdaSEXP, SEXP lineSEXP, SEXP LSEXP, SEXP seedSEXP,
                                      SEXP first_areaSEXP, SEXP ncoresSEXP, SEXP weightsSEXP,
                                      SEXP observed_weightsSEXP, SEXP sd_unitsSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::vec&>::type eta(coerce_numeric(etaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type observed(
        coerce_numeric(observedSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type observed_start(
        coerce_numeric(observed_startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type mu_u(coerce_numeric(mu_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_u(coerce_numeric(sd_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type weights(
        coerce_numeric(weightsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type observed_weights(
        coerce_numeric(observed_weightsSEXP, REALSXP));
    // sd_units: the error spread of every unit of eta (heteroscedastic errors), or empty for
    // the common spread sd_e.
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_units_in(
        coerce_numeric(sd_unitsSEXP, REALSXP));
    const arma::vec& sd_units = sd_units_in;
    result = Rcpp::wrap(ebp_point_cpp(
        eta, start, observed, observed_start, mu_u, sd_u,
        Rcpp::as<double>(coerce_numeric(sd_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(typeSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(shiftSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(LSEXP, INTSXP, true)), seed,
        Rcpp::as<int>(coerce_numeric(first_areaSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true)), weights, observed_weights,
        sd_units.is_empty() ? nullptr : &sd_units));
    return result;
  });
}

extern "C" SEXP _tavren_ebp_draw_area_cpp(SEXP etaSEXP, SEXP observedSEXP, SEXP mu_uSEXP,
                                          SEXP sd_uSEXP,
                                          SEXP sd_eSEXP, SEXP typeSEXP, SEXP shiftSEXP,
                                          SEXP lambdaSEXP, SEXP LSEXP, SEXP seedSEXP,
                                          SEXP area_indexSEXP, SEXP sd_unitsSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::vec&>::type eta(coerce_numeric(etaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type observed(
        coerce_numeric(observedSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    // sd_units: the spread of every unit of eta, or empty, as for ebp_point_cpp().
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_units_in(
        coerce_numeric(sd_unitsSEXP, REALSXP));
    const arma::vec& sd_units = sd_units_in;
    const arma::mat draws = ebp_draw_area_cpp(
        eta, observed, Rcpp::as<double>(coerce_numeric(mu_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sd_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sd_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(typeSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(shiftSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(LSEXP, INTSXP, true)), seed,
        Rcpp::as<int>(coerce_numeric(area_indexSEXP, INTSXP, true)),
        sd_units.is_empty() ? nullptr : &sd_units);
    // A list of the replicates' vectors, which R hands to the custom indicators one by one:
    // taking the columns of a matrix apart in R cost more than a simple indicator.
    Rcpp::List replicates(draws.n_cols);
    for (arma::uword l = 0; l < draws.n_cols; ++l) {
      replicates[l] = Rcpp::NumericVector(draws.colptr(l), draws.colptr(l) + draws.n_rows);
    }
    result = replicates;
    return result;
  });
}

extern "C" SEXP _tavren_ebp_steps_cpp(SEXP etaSEXP, SEXP startSEXP, SEXP mu_uSEXP, SEXP sd_uSEXP,
                                      SEXP sd_eSEXP, SEXP typeSEXP, SEXP shiftSEXP,
                                      SEXP lambdaSEXP, SEXP lineSEXP, SEXP LSEXP, SEXP seedSEXP,
                                      SEXP stepsSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type eta(coerce_numeric(etaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type mu_u(coerce_numeric(mu_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_u(coerce_numeric(sd_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    result = Rcpp::wrap(ebp_steps_cpp(
        eta, start, mu_u, sd_u, Rcpp::as<double>(coerce_numeric(sd_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(typeSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(shiftSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(LSEXP, INTSXP, true)), seed,
        Rcpp::as<int>(coerce_numeric(stepsSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_indicators_cpp(SEXP ySEXP, SEXP lineSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    result = Rcpp::wrap(
        indicators_cpp(y, Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_weighted_indicators_cpp(SEXP ySEXP, SEXP wSEXP, SEXP lineSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type w(coerce_numeric(wSEXP, REALSXP));
    result = Rcpp::wrap(weighted_indicators_cpp(
        y, w, Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true))));
    return result;
  });
}

// Four 64-bit words written as hexadecimal text, as published known-answer vectors give them.
static std::vector<uint64_t> parse_hex_words(SEXP text) {
  const std::vector<std::string> words = Rcpp::as<std::vector<std::string>>(text);
  if (words.size() != 4) fail("Four hexadecimal words are needed.");
  std::vector<uint64_t> values;
  for (const std::string& word : words) {
    std::size_t used = 0;
    values.push_back(std::stoull(word, &used, 16));
    if (used != word.size()) fail("Four hexadecimal words are needed.");
  }
  return values;
}

// Threefry-4x64-20 of one counter under one key, each four words in hexadecimal, for the test of
// the generator against its published answers.
extern "C" SEXP _tavren_threefry4x64_cpp(SEXP keySEXP, SEXP counterSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    const std::vector<uint64_t> key = parse_hex_words(keySEXP);
    const std::vector<uint64_t> counter = parse_hex_words(counterSEXP);
    uint64_t out[4];
    threefry4x64_20(key.data(), counter[0], counter[1], counter[2], counter[3], 1, out);
    Rcpp::CharacterVector result(4);
    for (int k = 0; k < 4; ++k) {
      char text[17];
      std::snprintf(text, sizeof text, "%016" PRIx64, out[k]);
      result[k] = text;
    }
    return result;
  });
}

extern "C" SEXP _tavren_shrinkage_cpp(SEXP countsSEXP, SEXP ratioSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type counts(
        coerce_numeric(countsSEXP, REALSXP));
    result = Rcpp::NumericVector(Rcpp::wrap(shrinkage_factors(
        counts, Rcpp::as<double>(coerce_numeric(ratioSEXP, REALSXP, true)))));
    return result;
  });
}

extern "C" SEXP _tavren_sorted_indicators_by_area_cpp(SEXP ySEXP, SEXP startSEXP,
                                                      SEXP lineSEXP, SEXP wSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type w(coerce_numeric(wSEXP, REALSXP));
    result = Rcpp::wrap(sorted_indicators_by_area(
        y, start, Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true)), w));
    return result;
  });
}

static const R_CallMethodDef call_methods[] = {
    {"_tavren_bhf_fit_cpp", (DL_FUNC)&_tavren_bhf_fit_cpp, 7},
    {"_tavren_pbmse_bhf_cpp", (DL_FUNC)&_tavren_pbmse_bhf_cpp, 11},
    {"_tavren_twofold_fit_cpp", (DL_FUNC)&_tavren_twofold_fit_cpp, 9},
    {"_tavren_twofold_loglik_cpp", (DL_FUNC)&_tavren_twofold_loglik_cpp, 9},
    {"_tavren_pbmse_twofold_cpp", (DL_FUNC)&_tavren_pbmse_twofold_cpp, 14},
    {"_tavren_pbmse_twofold_summaries_cpp", (DL_FUNC)&_tavren_pbmse_twofold_summaries_cpp, 16},
    {"_tavren_pbmse_summaries_cpp", (DL_FUNC)&_tavren_pbmse_summaries_cpp, 13},
    {"_tavren_bhf_fit_scaled_cpp", (DL_FUNC)&_tavren_bhf_fit_scaled_cpp, 8},
    {"_tavren_pbmse_scaled_cpp", (DL_FUNC)&_tavren_pbmse_scaled_cpp, 13},
    {"_tavren_bhf_fit_varexp_cpp", (DL_FUNC)&_tavren_bhf_fit_varexp_cpp, 6},
    {"_tavren_pbmse_varexp_cpp", (DL_FUNC)&_tavren_pbmse_varexp_cpp, 14},
    {"_tavren_bhf_design_summaries_cpp", (DL_FUNC)&_tavren_bhf_design_summaries_cpp, 3},
    {"_tavren_sum_by_area_cpp", (DL_FUNC)&_tavren_sum_by_area_cpp, 3},
    {"_tavren_chunk_summary_cpp", (DL_FUNC)&_tavren_chunk_summary_cpp, 6},
    {"_tavren_ebp_point_cpp", (DL_FUNC)&_tavren_ebp_point_cpp, 18},
    {"_tavren_ebp_draw_area_cpp", (DL_FUNC)&_tavren_ebp_draw_area_cpp, 12},
    {"_tavren_ebp_steps_cpp", (DL_FUNC)&_tavren_ebp_steps_cpp, 12},
    {"_tavren_indicators_cpp", (DL_FUNC)&_tavren_indicators_cpp, 2},
    {"_tavren_weighted_indicators_cpp", (DL_FUNC)&_tavren_weighted_indicators_cpp, 3},
    {"_tavren_sorted_indicators_by_area_cpp", (DL_FUNC)&_tavren_sorted_indicators_by_area_cpp, 4},
    {"_tavren_shrinkage_cpp", (DL_FUNC)&_tavren_shrinkage_cpp, 2},
    {"_tavren_threefry4x64_cpp", (DL_FUNC)&_tavren_threefry4x64_cpp, 2},
    {"_tavren_weighted_sums_cpp", (DL_FUNC)&_tavren_weighted_sums_cpp, 6},
    {nullptr, nullptr, 0}};

extern "C" void R_init_tavren(DllInfo* dll) {
  set_interrupt_check(r_interrupt_pending);
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
