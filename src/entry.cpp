// entry.cpp: registration of the .Call entry routines, conversion of their arguments, and the
// translation of every C++ failure into an R error condition, interrupt or resumed jump.
#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>
#include <Rinterface.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "bootstrap.h"
#include "chunk.h"
#include "design.h"
#include "ebp.h"
#include "rng.h"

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
    } catch (Rcpp::internal::InterruptedException&) {
      return {Ending::interrupted, R_NilValue};
    } catch (Rcpp::LongjumpException& jump) {
      return {Ending::jumped, jump.token};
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
        sum_by_area_cpp(x, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true))));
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

extern "C" SEXP _tavren_ebp_point_cpp(SEXP etaSEXP, SEXP startSEXP, SEXP mu_uSEXP, SEXP sd_uSEXP,
                                      SEXP sd_eSEXP, SEXP typeSEXP, SEXP shiftSEXP,
                                      SEXP lambdaSEXP, SEXP lineSEXP, SEXP LSEXP, SEXP seedSEXP,
                                      SEXP first_areaSEXP, SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::vec&>::type eta(coerce_numeric(etaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type mu_u(coerce_numeric(mu_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_u(coerce_numeric(sd_uSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    result = Rcpp::wrap(ebp_point_cpp(
        eta, start, mu_u, sd_u, Rcpp::as<double>(coerce_numeric(sd_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(typeSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(shiftSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(LSEXP, INTSXP, true)), seed,
        Rcpp::as<int>(coerce_numeric(first_areaSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_ebp_draw_area_cpp(SEXP etaSEXP, SEXP mu_uSEXP, SEXP sd_uSEXP,
                                          SEXP sd_eSEXP, SEXP typeSEXP, SEXP shiftSEXP,
                                          SEXP lambdaSEXP, SEXP LSEXP, SEXP seedSEXP,
                                          SEXP area_indexSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::vec&>::type eta(coerce_numeric(etaSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    const arma::mat draws = ebp_draw_area_cpp(
        eta, Rcpp::as<double>(coerce_numeric(mu_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sd_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sd_eSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(typeSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(shiftSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true)),
        Rcpp::as<int>(coerce_numeric(LSEXP, INTSXP, true)), seed,
        Rcpp::as<int>(coerce_numeric(area_indexSEXP, INTSXP, true)));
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

// Four 64-bit words written as hexadecimal text, as published known-answer vectors give them.
static std::vector<uint64_t> parse_hex_words(SEXP text) {
  const std::vector<std::string> words = Rcpp::as<std::vector<std::string>>(text);
  if (words.size() != 4) Rcpp::stop("Four hexadecimal words are needed.");
  std::vector<uint64_t> values;
  for (const std::string& word : words) {
    std::size_t used = 0;
    values.push_back(std::stoull(word, &used, 16));
    if (used != word.size()) Rcpp::stop("Four hexadecimal words are needed.");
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

static const R_CallMethodDef call_methods[] = {
    {"_tavren_bhf_fit_cpp", (DL_FUNC)&_tavren_bhf_fit_cpp, 7},
    {"_tavren_pbmse_bhf_cpp", (DL_FUNC)&_tavren_pbmse_bhf_cpp, 11},
    {"_tavren_pbmse_summaries_cpp", (DL_FUNC)&_tavren_pbmse_summaries_cpp, 13},
    {"_tavren_bhf_design_summaries_cpp", (DL_FUNC)&_tavren_bhf_design_summaries_cpp, 3},
    {"_tavren_sum_by_area_cpp", (DL_FUNC)&_tavren_sum_by_area_cpp, 3},
    {"_tavren_chunk_summary_cpp", (DL_FUNC)&_tavren_chunk_summary_cpp, 6},
    {"_tavren_ebp_point_cpp", (DL_FUNC)&_tavren_ebp_point_cpp, 13},
    {"_tavren_ebp_draw_area_cpp", (DL_FUNC)&_tavren_ebp_draw_area_cpp, 10},
    {"_tavren_ebp_steps_cpp", (DL_FUNC)&_tavren_ebp_steps_cpp, 12},
    {"_tavren_indicators_cpp", (DL_FUNC)&_tavren_indicators_cpp, 2},
    {"_tavren_threefry4x64_cpp", (DL_FUNC)&_tavren_threefry4x64_cpp, 2},
    {nullptr, nullptr, 0}};

extern "C" void R_init_tavren(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
