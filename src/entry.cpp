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
#include <cstring>
#include <memory>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "alpha.h"
#include "bootstrap.h"
#include "census.h"
#include "direct.h"
#include "ebp.h"
#include "ebp_bootstrap.h"
#include "failure.h"
#include "fit.h"
#include "model.h"
#include "pseudo.h"
#include "replicate.h"
#include "profile.h"
#include "rng.h"
#include "statistics.h"
#include "threads.h"
#include "twofold.h"
#include "varfun.h"

namespace {

// How a call ended, in values without destructors: R's errors and jumps, which end every failed
// call, skip C++ destructors, so the routine hands over to R only once all C++ objects are gone.
enum class Ending { returned, interrupted, jumped, failed, untranslatable };

// Plain data, so the jumps that R makes later in call_entry() pass over it without leaking. The
// struct does not protect `value`: no R allocation may come between taking a result or a condition
// out of the C++ code and returning or protecting it. For the endings `interrupted` and
// `untranslatable` the value is R_NilValue and is not read.
struct CallEnding {
  Ending how;
  SEXP value;  // returned: the result; jumped: the unwind token; failed: the condition
};

// The arguments of make_error_condition(), which R's unwind protection can pass on only as a void
// pointer. The two strings are borrowed, from the exception or from a local string of the caller,
// so the struct must be used up inside the catch handler that filled it.
struct ConditionParts {
  const char* type;     // demangled name of the exception's dynamic type
  const char* message;
  // When false, the condition's `call` is NULL, and R then prints the message without naming the
  // function it came from.
  bool include_call;
};

// The call of the R function that ran .Call(). .Call() itself opens no function frame, so a
// function evaluated from here sees that R function's frame right before its own; at top level
// there is none and the call is NULL.
SEXP find_calling_call() {
  // The text is parsed and evaluated afresh at every call, which costs little since it happens
  // just on the way to an error. The closure needs PROTECT because building the call around it
  // allocates. As an example, when f() runs .Call(), the frames are f() and then the finder, so
  // sys.call(-1L) inside the finder yields `f()`.
  SEXP finder = PROTECT(R_ParseEvalString("function() sys.call(-1L)", R_BaseEnv));
  SEXP expr = PROTECT(Rf_lang1(finder));
  // The result goes back unprotected after UNPROTECT(2). make_error_condition() wraps it in
  // PROTECT at once, and another caller would have to do the same before it allocates anything.
  SEXP call = Rf_eval(expr, R_BaseEnv);
  UNPROTECT(2);
  return call;
}

// list(message =, call =, cppstack = NULL) of class c(<type>, "C++Error", "error", "condition").
// Runs under R's unwind protection: it may only use the R API, never throw.
SEXP make_error_condition(void* data) {
  const ConditionParts& parts = *static_cast<const ConditionParts*>(data);
  // R_NilValue needs no protection, but protecting whichever of the two values is chosen keeps the
  // number of PROTECTs at four on both paths, as the single UNPROTECT(4) at the end assumes.
  SEXP call = PROTECT(parts.include_call ? find_calling_call() : R_NilValue);
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  // A fresh string is stored straight into the protected list, with no allocation between the two
  // steps, so it needs no PROTECT of its own. The positions 0, 1 and 2 must match the order of the
  // names set below, because R code reads the parts of a condition by name.
  SET_VECTOR_ELT(condition, 0, Rf_mkString(parts.message));
  SET_VECTOR_ELT(condition, 1, call);
  SET_VECTOR_ELT(condition, 2, R_NilValue);  // no native stack trace is ever recorded

  // The names vector has to be protected while its three strings are made, since Rf_mkChar() may
  // allocate and so start a garbage collection.
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);

  // S3 handlers match any entry of this vector, so tryCatch() can catch the failure by its C++
  // type, as "C++Error" or simply as "error". The last entry, "condition", is what makes stop()
  // signal the object as it stands in place of pasting it into a message.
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
  // Unlike the list of make_error_condition(), the result is a character string that carries its
  // condition as an attribute. It does not inherit from "condition", so stop() in call_entry()
  // takes its text as the message of a new error.
  static const char kText[] = "c++ exception (unknown reason)";
  SEXP text = PROTECT(Rf_mkString(kText));
  // The function is looked up from the base environment, so that an object called simpleError in
  // the user's workspace cannot take its place. The call built next holds the function itself and
  // not its name, so evaluating it in the global environment does not look the name up again.
  SEXP simple_error = PROTECT(Rf_findFun(Rf_install("simpleError"), R_BaseEnv));
  SEXP expr = PROTECT(Rf_lang2(simple_error, text));
  SEXP condition = PROTECT(Rf_eval(expr, R_GlobalEnv));
  Rf_setAttrib(text, R_ClassSymbol, Rf_mkString("try-error"));
  Rf_setAttrib(text, Rf_install("condition"), condition);
  UNPROTECT(4);
  return text;
}

// Describes an exception by its dynamic type, message and, on request, the calling R function. It
// must run inside the handler that caught `e`, since the message pointer belongs to the exception.
// An R jump during the construction leaves as a LongjumpException, which the outer try of
// translate_failure() catches.
CallEnding fail_with_condition(const std::exception& e, bool include_call) {
  // typeid on a reference to a polymorphic class gives the type that was thrown and not
  // std::exception, so a std::out_of_range appears in R with "std::out_of_range" as its first
  // class. The string needs a name of its own here, because `parts` keeps a pointer into it until
  // the condition is built.
  const std::string type = ::demangle(typeid(e).name());
  ConditionParts parts{type.c_str(), e.what(), include_call};
  // Called directly, an R error in the builder would jump past the destructor of `type`.
  // unwindProtect() stops the jump at the C++ boundary and throws it on as an exception, so the
  // string is released first.
  return {Ending::failed, Rcpp::unwindProtect(make_error_condition, &parts)};
}

// Turns the exception that ended a call into what R should see. A jump of R while the condition
// is being built (an interrupt, say) arrives here as a LongjumpException and is resumed as such.
CallEnding translate_failure(const std::exception_ptr& failure) noexcept {
  // Two nested tries are needed because an exception thrown inside a catch handler is not seen by
  // the handlers next to it. The inner one sorts the original failure by type; the outer one takes
  // what goes wrong while that failure is being described.
  try {
    try {
      // Rethrowing is how the type hidden in an exception_ptr is recovered. The order of the
      // handlers matters: Rcpp::exception derives from std::exception, so if the general handler
      // came first, the exception's own include_call() setting would be ignored.
      std::rethrow_exception(failure);
    } catch (Interrupted&) {
      // No condition is built for an interrupt. call_entry() raises it again as R's own, so a
      // handler such as tryCatch(interrupt =) sees the usual thing.
      return {Ending::interrupted, R_NilValue};
    } catch (Rcpp::internal::InterruptedException&) {
      // This is what Rcpp::checkUserInterrupt() throws, so an interrupt noticed by Rcpp ends in
      // the same way as one noticed by the numeric modules.
      return {Ending::interrupted, R_NilValue};
    } catch (Rcpp::LongjumpException& jump) {
      // The jump already has a destination in R, for instance a tryCatch() that took a coercion
      // warning, so it is not turned into an error. Its token is carried out and the jump goes on
      // once the C++ stack has been unwound.
      return {Ending::jumped, jump.token};
    } catch (Failure& e) {
      // The library's own errors have always reached R as Rcpp's, with the call.
      ConditionParts parts{"Rcpp::exception", e.what(), true};
      return {Ending::failed, Rcpp::unwindProtect(make_error_condition, &parts)};
    } catch (Rcpp::exception& e) {
      // Rcpp errors say for themselves whether the call should be shown, as with the call.
      // argument of R's stop(), and that choice is passed on.
      return fail_with_condition(e, e.include_call());
    } catch (std::exception& e) {
      // Takes the standard library's exceptions, such as std::bad_alloc. For example, a word "xyz"
      // in parse_hex_words() makes std::stoull throw std::invalid_argument, which arrives here and
      // becomes an R error with that type as its first class.
      return fail_with_condition(e, true);
    } catch (...) {
      // The thrown value may be anything, an int for example, so neither a type name nor a message
      // can be read from it and a fixed text is used.
      return {Ending::failed, Rcpp::unwindProtect(make_try_error, nullptr)};
    }
  } catch (Rcpp::LongjumpException& jump) {
    return {Ending::jumped, jump.token};
  } catch (...) {  // out of memory while describing the failure
    // Nothing is allocated on this path. The function is noexcept, so an exception that got past
    // this handler would end the whole R process through std::terminate.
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
  // The types listed are those that R can coerce to a number or a logical without looking into
  // strings or lists. Factors count among them, since they are stored as integers and so pass with
  // their codes.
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
  // A vector that already has the right type passes through without a copy, which matters for
  // large model matrices. With `scalar`, m = 5 is coerced to 5L while m = c(3, 4) is returned as
  // it is, so that Rcpp::as() refuses it for its length and no coercion warning comes first.
  if (TYPEOF(x) == type || (scalar && Rf_xlength(x) != 1)) return Rcpp::RObject(x);
  // R's coercion keeps the attributes, so an integer matrix is still a matrix after it has become
  // double. A value such as 3e9 becomes NA with a warning when integers are wanted, and a handler
  // that jumps at this warning now arrives as an exception. The Shield protects the new vector
  // until the RObject returned below has taken hold of it.
  Rcpp::Shield<SEXP> coerced(Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, type); }));
  return Rcpp::RObject(coerced);
}

// Runs the body and lets no exception out. It is a function apart from call_entry() so that
// `failure`, which owns the exception object, is destroyed on return, before call_entry() makes R
// jump. The same holds for the body's locals, which are gone by the time a CallEnding exists.
template <typename Body>
CallEnding run_body(Body& body) noexcept {
  std::exception_ptr failure;
  try {
    // The body returns a bare SEXP after releasing its own hold on the result, so the value is
    // unprotected from this point until R receives it.
    return {Ending::returned, body()};
  } catch (...) {
    // The exception is kept and translated after this handler has ended, which leaves
    // translate_failure() as the one place that knows the exception types. The exception_ptr keeps
    // the object and its message alive for that long.
    failure = std::current_exception();
  }
  return translate_failure(failure);
}

// The failure bracket of an entry routine: runs `body` and hands its result, or its failure, to R.
template <typename Body>
SEXP call_entry(SEXP stop_sym, Body body) {
  // From here on the frame holds the ending, a symbol and a lambda that captures by reference.
  // None of them has a destructor with work to do, so the jumps below skip nothing.
  const CallEnding ending = run_body(body);
  switch (ending.how) {
    case Ending::returned:
      // No R allocation takes place between the end of the body and this return, so the
      // unprotected result cannot be collected on the way.
      return ending.value;
    case Ending::interrupted:
      // If R is holding interrupts back, the call ends normally and its value is NULL.
      Rf_onintr();  // returns only while R holds interrupts back
      return R_NilValue;
    case Ending::jumped:
      // Continues the jump from where it was stopped, to the target that R had chosen. Rcpp keeps
      // the token preserved up to this call, so it has survived the destructors that ran in
      // between.
      Rcpp::internal::resumeJump(ending.value);  // does not return
      return R_NilValue;
    case Ending::failed: {
      // The condition has to be protected before the call around it is built, because Rf_lang2()
      // allocates.
      SEXP condition = PROTECT(ending.value);
      SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
      // Evaluates stop(condition), with the symbol resolved in base R so that a user's own `stop`
      // is not called. This normally leaves by a jump, upon which R restores its protection stack
      // itself; the two lines after it serve the case in which the evaluation returns.
      Rf_eval(expr, R_BaseEnv);
      UNPROTECT(2);
      return R_NilValue;
    }
    case Ending::untranslatable:
      break;
  }
  // Reached for the ending `untranslatable`, where not even a condition could be built. The
  // message is a constant, so raising it needs nothing from the failed call.
  Rf_error("c++ exception (unknown reason)");
}

// ---- R's side of the numeric modules' interfaces ----------------------------------------

// R's own generator, drawn on R's thread: rnorm(1, 0, sd) and rchisq(1, df).
class RNormalSource : public NormalSource {
 public:
  // Uses the generator state held in memory, so the entry routine must have an RNGScope open,
  // which loads the seed before the first draw and stores it after the last. With sd = 0, R
  // returns the mean, here 0, without consuming a random number, so a zero variance also changes
  // which numbers later draws receive.
  double normal(double sd) override { return R::rnorm(0.0, sd); }
  // Follows the same rules as normal() and shares its random stream, so the order in which the two
  // are called is part of what set.seed() reproduces. R returns NaN for a negative df.
  double chi_squared(double df) override { return R::rchisq(df); }
};

// Has the signature that R_ToplevelExec() asks for. It must not be called directly from C++ code
// that owns objects, since it leaves by a jump when an interrupt is pending.
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt() jumps on an interrupt; R_ToplevelExec() turns that jump into FALSE, and
// the interrupt leaves through the C++ stack, releasing everything on the way, to be raised again
// as R's own interrupt by the entry routine.
bool r_interrupt_pending() { return !R_ToplevelExec(check_user_interrupt, nullptr); }

// R's NA where the numeric code marks a value missing with NaN.
arma::vec with_missing_as_na(arma::vec x) {
  // `x` is a copy, so the caller's estimate keeps its NaN. NA is itself a NaN with a special
  // payload and is simply written again; infinite values stay as they are.
  for (double& value : x) {
    if (std::isnan(value)) value = R_NaReal;
  }
  return x;
}

// Shared by the five bootstrap functions below, so their results have the same shape whichever
// model or input form they use. Missing entries of the MSE are turned into NA here, while B is
// passed on as the bootstrap counted it.
Rcpp::List as_mse_list(const MseEstimate& estimate) {
  return Rcpp::List::create(Rcpp::Named("mse") = with_missing_as_na(estimate.mse),
                            Rcpp::Named("B") = estimate.B);
}

// ---- the exported functions: numeric results as R lists ------------------------------------

// The list "beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence" of a fit.
Rcpp::List as_fit_list(const ModelFit& fit) {
  // Both one-fold fits go through here and so return the same list. Among the fields just `u` has
  // its NaN turned into NA; a NaN in any other field would show up in R as NaN.
  return Rcpp::List::create(Rcpp::Named("beta") = fit.beta, Rcpp::Named("vcov") = fit.vcov,
                            Rcpp::Named("sigma2_u") = fit.sigma2_u,
                            Rcpp::Named("sigma2_e") = fit.sigma2_e,
                            Rcpp::Named("u") = with_missing_as_na(fit.u),
                            Rcpp::Named("eblup") = fit.eblup,
                            Rcpp::Named("convergence") = fit.converged);
}

// ---- the model description: R's list (R/model.R) read in place as a UnitModel -------------

// The estimator that R's `method` names.
Estimator estimator_of(const std::string& method) {
  if (method == "REML") return Estimator::reml;
  if (method == "ML") return Estimator::ml;
  if (method == "H3") return Estimator::henderson;
  fail("The estimator of a model must be \"REML\", \"ML\" or \"H3\".");
}

// The element `name` of the named list `list`, or NULL.
SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) {
    fail("A model description is a named list.");
  }
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// The vectors and matrices of a model description list as Armadillo objects over R's memory (R's
// coercion first where the storage type differs, kept alive here), and the UnitModel over them.
// Lives for the call; absent optional elements stay null.
class ModelArguments {
 public:
  explicit ModelArguments(SEXP list) {
    X_ = matrix(list_element(list, "X"), "X");
    y_ = vector(list_element(list, "y"), "y");
    area_ = codes(list_element(list, "area"), "area");
    m_ = Rcpp::as<int>(coerce_numeric(list_element(list, "m"), INTSXP, true));
    estimator_ = estimator_of(Rcpp::as<std::string>(list_element(list, "method")));
    scales_ = optional_vector(list_element(list, "scales"), "scales");
    weights_ = optional_vector(list_element(list, "weights"), "weights");
    SEXP pseudo = list_element(list, "pseudo");
    pseudo_ = !Rf_isNull(pseudo) && Rcpp::as<bool>(coerce_numeric(pseudo, LGLSXP, true));
    SEXP intercept = list_element(list, "intercept");
    if (!Rf_isNull(intercept)) intercept_ = Rcpp::as<int>(coerce_numeric(intercept, INTSXP, true));
    area_region_ = optional_codes(list_element(list, "area_region"), "area_region");
    if (area_region_) {
      n_regions_ = Rcpp::as<int>(coerce_numeric(list_element(list, "n_regions"), INTSXP, true));
    }
    SEXP variance_Z = list_element(list, "variance_Z");
    if (!Rf_isNull(variance_Z)) variance_Z_ = matrix(variance_Z, "variance_Z");
    SEXP Xmean = list_element(list, "Xmean");
    if (!Rf_isNull(Xmean)) Xmean_ = matrix(Xmean, "Xmean");
    Npop_ = optional_vector(list_element(list, "Npop"), "Npop");
    if (static_cast<bool>(Xmean_) != static_cast<bool>(Npop_)) {
      fail("A model description has population means and sizes, or neither.");
    }
    transformation_ = read_transformation(list_element(list, "transformation"));
    SEXP alpha_Z = list_element(list, "alpha_Z");
    if (!Rf_isNull(alpha_Z)) alpha_Z_ = matrix(alpha_Z, "alpha_Z");
  }

  UnitModel model() const {
    UnitModel model(*X_, *y_, *area_, m_);
    model.estimator = estimator_;
    model.scales = scales_.get();
    model.weights = weights_.get();
    model.variance_Z = variance_Z_.get();
    model.pseudo = pseudo_;
    model.intercept = intercept_;
    model.area_region = area_region_.get();
    model.n_regions = n_regions_;
    model.Xmean = Xmean_.get();
    model.Npop = Npop_.get();
    model.transformation = transformation_;
    model.alpha_Z = alpha_Z_.get();
    return model;
  }

 private:
  // The list "type" (a name of transform_codes in R/transform.R), "shift", "lambda" (NULL: to be
  // estimated), or NULL for none.
  static Transformation read_transformation(SEXP x) {
    Transformation tr;
    if (Rf_isNull(x)) return tr;
    const std::string type = Rcpp::as<std::string>(list_element(x, "type"));
    if (type == "none") {
      return tr;
    } else if (type == "log") {
      tr.type = TransformType::log;
      tr.lambda = 0;
    } else if (type == "box_cox") {
      tr.type = TransformType::box_cox;
    } else {
      fail("The transformation of a model description is \"none\", \"log\" or \"box_cox\".");
    }
    tr.shift = Rcpp::as<double>(coerce_numeric(list_element(x, "shift"), REALSXP, true));
    SEXP lambda = list_element(x, "lambda");
    tr.estimate_lambda = tr.type == TransformType::box_cox && Rf_isNull(lambda);
    if (tr.type == TransformType::box_cox && !tr.estimate_lambda) {
      tr.lambda = Rcpp::as<double>(coerce_numeric(lambda, REALSXP, true));
    }
    return tr;
  }

  SEXP keep(SEXP x, SEXPTYPE type) {
    kept_.push_back(coerce_numeric(x, type));
    SEXP kept = kept_.back();
    if (TYPEOF(kept) != type) fail("A model description holds numeric vectors and matrices.");
    return kept;
  }
  std::unique_ptr<arma::mat> matrix(SEXP x, const char*) {
    SEXP v = keep(x, REALSXP);
    if (!Rf_isMatrix(v)) fail("The covariates and population means of a model are matrices.");
    return std::unique_ptr<arma::mat>(
        new arma::mat(REAL(v), Rf_nrows(v), Rf_ncols(v), false, true));
  }
  std::unique_ptr<arma::vec> vector(SEXP x, const char*) {
    SEXP v = keep(x, REALSXP);
    return std::unique_ptr<arma::vec>(new arma::vec(REAL(v), Rf_xlength(v), false, true));
  }
  std::unique_ptr<arma::Col<int>> codes(SEXP x, const char*) {
    SEXP v = keep(x, INTSXP);
    return std::unique_ptr<arma::Col<int>>(
        new arma::Col<int>(INTEGER(v), Rf_xlength(v), false, true));
  }
  std::unique_ptr<arma::vec> optional_vector(SEXP x, const char* name) {
    return Rf_isNull(x) ? nullptr : vector(x, name);
  }
  std::unique_ptr<arma::Col<int>> optional_codes(SEXP x, const char* name) {
    return Rf_isNull(x) ? nullptr : codes(x, name);
  }

  std::vector<Rcpp::RObject> kept_;
  std::unique_ptr<arma::mat> X_, Xmean_, alpha_Z_, variance_Z_;
  std::unique_ptr<arma::vec> y_, scales_, weights_, Npop_;
  std::unique_ptr<arma::Col<int>> area_, area_region_;
  int m_ = 0, n_regions_ = 0, intercept_ = -1;
  bool pseudo_ = false;
  Estimator estimator_ = Estimator::reml;
  Transformation transformation_;
};

// The list "beta", "vcov", "sigma2_u", "sigma2_e", "u", "eblup", "convergence" of every fit,
// then "effect_mean", "effect_sd", "loglik", and with regions "sigma2_v", "v",
// "region_precision", "standardised_u" and "standardised_v".
Rcpp::List as_model_list(const ModelResult& fit, bool regions) {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("beta") = fit.beta, Rcpp::Named("vcov") = fit.vcov,
      Rcpp::Named("sigma2_u") = fit.sigma2_u, Rcpp::Named("sigma2_e") = fit.sigma2_e,
      Rcpp::Named("u") = with_missing_as_na(fit.u), Rcpp::Named("eblup") = fit.eblup,
      Rcpp::Named("convergence") = fit.converged, Rcpp::Named("effect_mean") = fit.effect_mean,
      Rcpp::Named("effect_sd") = fit.effect_sd, Rcpp::Named("loglik") = fit.loglik);
  if (regions) {
    out["sigma2_v"] = fit.sigma2_v;
    out["v"] = with_missing_as_na(fit.v);
    out["region_precision"] = with_missing_as_na(fit.region_precision);
    out["standardised_u"] = with_missing_as_na(fit.standardised_u);
    out["standardised_v"] = with_missing_as_na(fit.standardised_v);
  }
  return out;
}

// The fit of the model that the model description list describes.
Rcpp::List model_fit_cpp(SEXP model_list) {
  const ModelArguments arguments(model_list);
  const UnitModel model = arguments.model();
  return as_model_list(fit_model(model), model.has_regions());
}

// The bootstrap MSE of the plain model description's EBLUPs from R's generator
// (bootstrap_model_mse()), with the parameters `params` (list "beta", "sigma2_u", "sigma2_e",
// and "sigma2_v" with regions). The model description may carry `summaries` (the list of
// bhf_design_summaries_cpp()) to draw from them. Returns the list "mse", "B".
// The parameters of a bootstrap, the list "beta", "sigma2_u", "sigma2_e", and "sigma2_v" with
// regions.
ModelParameters parameters_of(SEXP params_list, bool regions) {
  ModelParameters params;
  params.beta = Rcpp::as<arma::vec>(coerce_numeric(list_element(params_list, "beta"), REALSXP));
  params.sigma2_u = Rcpp::as<double>(list_element(params_list, "sigma2_u"));
  params.sigma2_e = Rcpp::as<double>(list_element(params_list, "sigma2_e"));
  if (regions) params.sigma2_v = Rcpp::as<double>(list_element(params_list, "sigma2_v"));
  return params;
}

// The summaries that a model description list may carry (the list of bhf_design_summaries_cpp()),
// or none.
std::unique_ptr<DesignSummaries> summaries_of(SEXP model_list) {
  SEXP s = list_element(model_list, "summaries");
  if (Rf_isNull(s)) return nullptr;
  return std::unique_ptr<DesignSummaries>(new DesignSummaries{
      Rcpp::as<arma::mat>(list_element(s, "XtX")),
      Rcpp::as<arma::mat>(list_element(s, "area_means")),
      Rcpp::as<arma::vec>(coerce_numeric(list_element(s, "counts"), REALSXP)),
      Rcpp::as<arma::mat>(list_element(s, "to_user")),
      Rcpp::as<arma::mat>(list_element(s, "from_user"))});
}

Rcpp::List model_bootstrap_cpp(SEXP model_list, SEXP params_list, int B, int ncores) {
  const ModelArguments arguments(model_list);
  const UnitModel model = arguments.model();
  const ModelParameters params = parameters_of(params_list, model.has_regions());
  const std::unique_ptr<DesignSummaries> summaries = summaries_of(model_list);
  RNormalSource source;
  return as_mse_list(bootstrap_model_mse(model, params, B, ncores, source, summaries.get()));
}

// The Box-Cox parameter of the model description's transformation, estimated by the profile
// likelihood of its whole model (profile.h).
double box_cox_lambda_cpp(SEXP model_list) {
  const ModelArguments arguments(model_list);
  return estimate_box_cox_lambda(arguments.model());
}

// The Box-Cox transformation of every (positive) y at `lambda`.
Rcpp::NumericVector box_cox_cpp(const arma::vec& y, double lambda) {
  Rcpp::NumericVector out(y.n_elem);
  for (arma::uword i = 0; i < y.n_elem; ++i) out[i] = box_cox(y[i], lambda);
  return out;
}

// The profile log-likelihood of the model description's Box-Cox parameter at each of `lambdas`.
Rcpp::NumericVector box_cox_profile_cpp(SEXP model_list, const arma::vec& lambdas) {
  const ModelArguments arguments(model_list);
  const UnitModel model = arguments.model();
  Rcpp::NumericVector out(lambdas.n_elem);
  for (arma::uword i = 0; i < lambdas.n_elem; ++i) out[i] = box_cox_profile(model, lambdas[i]);
  return out;
}

// The alpha model (alpha.h) fitted to the unit `residuals` with covariates Z: the list "alpha",
// "A", "sigma2_r", "rank", and when Z has full rank on the units used, the mean variance "norm"
// of the units and their normalised error "scales" (alpha_model_scales()).
Rcpp::List alpha_model_cpp(const arma::vec& residuals, const arma::mat& Z) {
  const AlphaModelFit fit = fit_alpha_model(residuals, Z);
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("alpha") = Rcpp::NumericVector(fit.alpha.begin(), fit.alpha.end()),
      Rcpp::Named("A") = fit.A, Rcpp::Named("sigma2_r") = fit.sigma2_r,
      Rcpp::Named("rank") = static_cast<int>(fit.rank));
  if (fit.rank == Z.n_cols) {
    AlphaModelFit refit;
    double norm = 0;
    const arma::vec scales = alpha_model_scales(residuals, Z, refit, norm);
    out["norm"] = norm;
    out["scales"] = Rcpp::NumericVector(scales.begin(), scales.end());
  }
  return out;
}

// The variances of units with covariates Z under the alpha model "alpha", "A", "sigma2_r".
Rcpp::NumericVector alpha_model_variance_cpp(SEXP model, const arma::mat& Z) {
  AlphaModelFit fit;
  fit.alpha = Rcpp::as<arma::vec>(coerce_numeric(list_element(model, "alpha"), REALSXP));
  fit.A = Rcpp::as<double>(coerce_numeric(list_element(model, "A"), REALSXP, true));
  fit.sigma2_r = Rcpp::as<double>(coerce_numeric(list_element(model, "sigma2_r"), REALSXP, true));
  const arma::vec v = alpha_model_variance(fit, Z);
  return Rcpp::NumericVector(v.begin(), v.end());
}

// The two-fold (restricted) log-likelihood with sigma2_e profiled out at (gamma_u, gamma_v), for
// the test against a dense computation: the list "loglik", "score" (2 entries), "qform", "beta"
// (centred parametrisation) and "valid".
Rcpp::List twofold_loglik_cpp(const arma::mat& X, const arma::vec& y, const arma::Col<int>& area,
                              int m, const arma::Col<int>& area_region, int n_regions,
                              double gamma_u, double gamma_v, bool reml) {
  // The steps build on each other: the design groups the sample by area, the region index is
  // derived from that design, and the evaluation reads both. The response goes in by address, so
  // `y` has to stay alive for the call.
  const SampleDesign design = build_sample_design(X, area, m, &y);
  const RegionIndex regions = index_regions(design, area_region, n_regions);
  const TwofoldEval ev = evaluate_twofold(design.fit_template, regions, gamma_u, gamma_v, reml);
  // The coefficients are multiplied by `to_user` just when their number equals its columns. An
  // evaluation that left them empty, 0 entries against 3 columns say, gives an empty vector and
  // not a size error from Armadillo. Both branches are written as arma::vec because the product by
  // itself is an expression of another type, and the conditional operator needs a common one.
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
  // The source has no state of its own: its draws advance R's generator, so two calls after the
  // same set.seed() start from the same random numbers.
  RNormalSource source;
  return as_mse_list(bootstrap_mse(X, area, m, Xmean, Npop, beta, sigma2_u, sigma2_e, B, reml,
                                   ncores, source));
}

// The list "XtX", "area_means", "counts", "to_user", "from_user" of summarise_design().
Rcpp::List bhf_design_summaries_cpp(const arma::mat& X, const arma::Col<int>& area, int m) {
  // The five elements have the names and order that the summary-based bootstraps take as their
  // first arguments, so R can keep this list and hand its parts back later without the unit data.
  const DesignSummaries s = summarise_design(X, area, m);
  return Rcpp::List::create(Rcpp::Named("XtX") = s.XtX, Rcpp::Named("area_means") = s.area_means,
                            Rcpp::Named("counts") = s.counts, Rcpp::Named("to_user") = s.to_user,
                            Rcpp::Named("from_user") = s.from_user);
}

// The view of a numeric R vector, or a throw.
ColumnView view_of(SEXP column) {
  ColumnView view;
  // The summary code does not know R, so R's integer code for a missing value has to travel with
  // the view. Doubles need no such code, because their NA is a NaN.
  view.missing_integer = NA_INTEGER;
  // One of the two pointers is set and its type tells the reader how to interpret the column. The
  // data stay in R's memory, so the view is valid for as long as the column is. A factor passes as
  // its integer codes, while a logical column is refused.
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
  // The order of the views is the order of the coefficients: the intercept first if there is one,
  // then the columns as given.
  std::vector<ColumnView> columns;
  R_xlen_t length = 0;  // rows in every column
  // A data frame has no dim attribute of its own and so takes the list branch. A list or an
  // integer vector with two dimensions does count as a matrix here and is refused by the type test
  // below, since the views of this branch read doubles.
  if (Rf_isMatrix(data)) {
    if (TYPEOF(data) != REALSXP || intercept || !Rf_isNull(rows) || offset != 0) {
      fail("A model matrix must be double and read whole.");
    }
    length = Rf_nrows(data);
    for (int j = 0; j < Rf_ncols(data); ++j) {
      // R stores matrices column by column, so with 4 rows column 2 starts at element 8. `length`
      // is of type R_xlen_t, which makes the product wide enough for matrices with more elements
      // than an int can count.
      columns.push_back(ColumnView{REAL(data) + length * j, nullptr});
    }
  } else if (TYPEOF(data) == VECSXP) {
    // A view with neither pointer set stands for the column of ones; no memory is filled for it.
    // It has to be added before the data columns so that the first coefficient belongs to it.
    if (intercept) columns.push_back(ColumnView{});
    // The first column sets the length that the others are compared with. An empty list has no
    // first element to look at and gets length 0.
    length = Rf_xlength(data) ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;
    for (R_xlen_t j = 0; j < Rf_xlength(data); ++j) {
      SEXP column = VECTOR_ELT(data, j);
      // The row numbers are later checked against this one length, so a shorter column would be
      // read past its end if it were let through.
      if (Rf_xlength(column) != length) fail("The census columns must have equal lengths.");
      columns.push_back(view_of(column));
    }
  } else {
    fail("A chunk is a numeric matrix or a list of numeric columns.");
  }
  // The count includes the intercept: a list of 3 columns with `intercept` needs 4 coefficients.
  if (beta.n_elem != columns.size()) {
    fail("Inconsistent sizes of the chunk, its areas or the coefficients.");
  }
  std::vector<int> row_index;  // 0-based
  if (!Rf_isNull(rows)) {
    // Row numbers are not coerced, so doubles such as c(1, 2) are refused here and must arrive as
    // integers.
    if (TYPEOF(rows) != INTSXP) fail("A chunk needs one integer row for each of its units.");
    row_index.reserve(Rf_xlength(rows));
    for (R_xlen_t i = 0; i < Rf_xlength(rows); ++i) {
      const int row = INTEGER(rows)[i];
      // NA_INTEGER is the smallest int, and subtracting 1 from it would overflow. It is mapped to
      // -1, which lies outside the rows 0 to length - 1 just as an R row of 0 does; R row 1
      // becomes 0.
      row_index.push_back(row == NA_INTEGER ? -1 : row - 1);
    }
  }
  // Kept as a flag because `row_index` is empty both when `rows` is NULL and when it has no
  // entries, and the two mean different things.
  const bool given = !Rf_isNull(rows);
  // Has to come before the summary, which reads the columns through bare pointers that know
  // nothing of their length. The length is passed as a double, which holds whole numbers beyond
  // the int range exactly.
  check_chunk_rows(given ? &row_index : nullptr, offset, sizes, static_cast<double>(length));
  // Adding the sizes as ints could overflow, with two sizes of 1.5e9 for example, so they are
  // added as doubles. The cast back needs a total within the int range.
  const int n = static_cast<int>(arma::accu(arma::conv_to<arma::vec>::from(sizes)));
  const ChunkSummary summary = summarise_chunk(columns, given ? row_index.data() : nullptr, offset,
                                               n, sizes, beta);
  // `eta` is built from an iterator range, which yields an ordinary R vector without dimensions.
  // The three elements are copies, so nothing in the list refers to the census columns.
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
  // Looked up at the first call and kept: R never collects symbols, so the pointer stays valid
  // without protection. It is created outside the bracket, before any C++ object of the call
  // exists.
  static SEXP stop_sym = Rf_install("stop");
  // The explicit return type matters: without it the lambda would return an RObject, whose
  // destructor would then have to run outside the body. Capturing by reference suffices because
  // the lambda does not outlive this routine, and R protects the arguments of .Call() for its
  // duration.
  return call_entry(stop_sym, [&]() -> SEXP {
    // Declared first so that it is destroyed last. When the RNGScope below ends it writes R's seed
    // back, which allocates and may trigger a garbage collection; at that moment this object still
    // protects the finished result.
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    // The parameter object keeps the coerced vector preserved, and the Armadillo matrix it yields
    // lies directly on R's memory without a copy. The numeric code must therefore treat it as
    // read-only, since writing to it would change the caller's R object.
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    // Area codes given as doubles are accepted and coerced. R truncates a fraction without a
    // warning, so a code of 1.5 would arrive as 1.
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    // The scalars are converted while the arguments are being evaluated. C++ leaves that order
    // open, so when several are invalid, which one is reported is not fixed.
    result = Rcpp::wrap(bhf_fit_cpp(X, y, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
                                    Rcpp::as<bool>(coerce_numeric(remlSEXP, LGLSXP, true)), Xmean,
                                    Npop));
    return result;
  });
}

extern "C" SEXP _tavren_model_fit_cpp(SEXP modelSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    result = Rcpp::wrap(model_fit_cpp(modelSEXP));
    return result;
  });
}

extern "C" SEXP _tavren_model_bootstrap_cpp(SEXP modelSEXP, SEXP paramsSEXP, SEXP BSEXP,
                                            SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(model_bootstrap_cpp(
        modelSEXP, paramsSEXP, Rcpp::as<int>(coerce_numeric(BSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_box_cox_lambda_cpp(SEXP modelSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    return Rcpp::wrap(box_cox_lambda_cpp(modelSEXP));
  });
}

extern "C" SEXP _tavren_box_cox_cpp(SEXP ySEXP, SEXP lambdaSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    return Rcpp::wrap(box_cox_cpp(y, Rcpp::as<double>(coerce_numeric(lambdaSEXP, REALSXP, true))));
  });
}

extern "C" SEXP _tavren_box_cox_profile_cpp(SEXP modelSEXP, SEXP lambdasSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::traits::input_parameter<const arma::vec&>::type lambdas(
        coerce_numeric(lambdasSEXP, REALSXP));
    return Rcpp::wrap(box_cox_profile_cpp(modelSEXP, lambdas));
  });
}

extern "C" SEXP _tavren_alpha_model_cpp(SEXP residualsSEXP, SEXP ZSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::traits::input_parameter<const arma::vec&>::type residuals(
        coerce_numeric(residualsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Z(coerce_numeric(ZSEXP, REALSXP));
    return Rcpp::wrap(alpha_model_cpp(residuals, Z));
  });
}

extern "C" SEXP _tavren_alpha_model_variance_cpp(SEXP modelSEXP, SEXP ZSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::traits::input_parameter<const arma::mat&>::type Z(coerce_numeric(ZSEXP, REALSXP));
    return Rcpp::wrap(alpha_model_variance_cpp(modelSEXP, Z));
  });
}

// Evaluates the likelihood at one given point and fits nothing. The two variance ratios are
// coerced to double, so an integer 0L from R is accepted as well, and no RNGScope is opened
// because nothing is drawn.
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
    // Essential here, since the bootstrap draws through RNormalSource. Without it the draws would
    // not start from the seed set by set.seed(), and the advanced state would not be stored for
    // the next call.
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type Npop(coerce_numeric(NpopSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type beta(coerce_numeric(betaSEXP, REALSXP));
    // `beta` and the two variances are the parameters the bootstrap is given; they are handed on
    // as they come and no fit is made in this layer beforehand.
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

// Prepares the input of the two summary-based bootstraps. It is deterministic, so it opens no
// RNGScope and leaves R's seed alone.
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
    // sum_by_area() is called directly from the numeric code, without a function in between,
    // because its result is a single object and needs no list with names.
    result = Rcpp::wrap(
        sum_by_area(x, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true))));
    return result;
  });
}

// `data` and `rows` are handed on as bare R objects and not through coerce_numeric(). A coercion
// would copy the census columns; chunk_summary_cpp() reads them in place and refuses the types it
// cannot view.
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

// The random numbers of this routine follow from the `seed` argument. The optional inputs
// `weights`, `observed_weights` and `sd_units` are always passed from R, with an empty numeric
// vector meaning that they are not used.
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
    // The seeds are read as doubles because they may go up to 4294967295, while R's integers end
    // at 2147483647. Coercion to integer would turn the upper half of the range into NA.
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    // Empty weights lead to the unweighted indicators, and `observed_weights` must then be empty
    // too; ebp_point_cpp() checks that the sizes fit together.
    Rcpp::traits::input_parameter<const arma::vec&>::type weights(
        coerce_numeric(weightsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type observed_weights(
        coerce_numeric(observed_weightsSEXP, REALSXP));
    // sd_units: the error spread of every unit of eta (heteroscedastic errors), or empty for
    // the common spread sd_e.
    Rcpp::traits::input_parameter<const arma::vec&>::type sd_units_in(
        coerce_numeric(sd_unitsSEXP, REALSXP));
    // Binding a reference converts the parameter object to the vector inside it, so that
    // is_empty() can be asked and an address taken. The vector belongs to `sd_units_in`, which
    // outlives the call.
    const arma::vec& sd_units = sd_units_in;
    // An empty vector becomes a null pointer, which is how ebp_point_cpp() is told to use the
    // common sd_e. Passing the address of the empty vector would instead announce spreads for zero
    // units.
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

// Here `mu_u` and `sd_u` are scalars, since a single area is drawn, whereas ebp_point_cpp() takes
// one entry per area. The area's census index has to be given so that the draws come from the same
// random streams as in that function.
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
    // The full matrix exists beside the list built from it, so for a moment the draws take about
    // twice their own memory. With 1000 units and 100 replicates that is 100000 doubles in each of
    // the two.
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
      // Armadillo stores columns contiguously, so the pointer range from the start of column l
      // over n_rows values is one replicate. Storing the new vector in the list protects it from
      // then on.
      replicates[l] = Rcpp::NumericVector(draws.colptr(l), draws.colptr(l) + draws.n_rows);
    }
    // Handing the list to `result` keeps it protected after `replicates` has been destroyed, while
    // the RNGScope is still to write the seed back.
    result = replicates;
    return result;
  });
}

// Opens no RNGScope, so timing runs do not disturb the user's random numbers; the draws depend on
// `seed`. The sum it returns gives the computed values a use.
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
    // `line` is the poverty line of the FGT measures. The result is a vector of kIndicatorCount
    // values in the order documented at that constant.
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
    // The weights are checked in the numeric code and not here; its Failure becomes an ordinary R
    // error by way of translate_failure().
    result = Rcpp::wrap(weighted_indicators_cpp(
        y, w, Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true))));
    return result;
  });
}

// Four 64-bit words written as hexadecimal text, as published known-answer vectors give them.
static std::vector<uint64_t> parse_hex_words(SEXP text) {
  const std::vector<std::string> words = Rcpp::as<std::vector<std::string>>(text);
  // Checked before parsing, because the generator reads four words through a pointer to the key
  // and the routine takes counter[0] to counter[3] without looking at the size again.
  if (words.size() != 4) fail("Four hexadecimal words are needed.");
  std::vector<uint64_t> values;
  for (const std::string& word : words) {
    // std::stoull stops at the first character that is not a hexadecimal digit and reports how
    // many it used. For "12g" it returns 18 with used = 2, which differs from the length 3 and is
    // refused. An empty word or one beyond 64 bits makes it throw by itself, and that exception
    // also ends as an R error.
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
    // The key is passed as a pointer to its four words and the counter as four separate values, in
    // the order in which they were given.
    threefry4x64_20(key.data(), counter[0], counter[1], counter[2], counter[3], 1, out);
    // Text is used in both directions because R has no 64-bit integer type, and a double holds
    // whole numbers exactly only up to 2^53.
    Rcpp::CharacterVector result(4);
    for (int k = 0; k < 4; ++k) {
      // Sixteen digits and the terminating zero. The format pads with zeros, so 255 is written as
      // 00000000000000ff, and the words can be compared as strings with lower-case reference
      // values. PRIx64 supplies the right length modifier for uint64_t on every platform.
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
    // `counts` is a vector read as doubles, while `ratio` must be a single number: one of another
    // length is left uncoerced and then refused by Rcpp::as().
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
    // The values are expected to be sorted within each area already, and nothing is sorted here.
    // With offsets 0, 2, 2, 5 the areas hold 2, 0 and 3 values, and the second row of the result
    // is NaN.
    result = Rcpp::wrap(sorted_indicators_by_area(
        y, start, Rcpp::as<double>(coerce_numeric(lineSEXP, REALSXP, true)), w));
    return result;
  });
}

// ---- the replicate engine's bootstraps and the pseudo-EBLUP ---------------------------------

// The seed of the replicate streams, two whole numbers below 2^32 from R's generator.
static uint64_t replicate_seed(const arma::vec& seed) {
  if (seed.n_elem != 2) fail("The seed must be two whole numbers.");
  return combine_seed(seed[0], seed[1]);
}

// The list "sums", "used" of a range of replicates' block totals.
static Rcpp::List as_totals_list(const ReplicateTotals& totals) {
  return Rcpp::List::create(Rcpp::Named("sums") = totals.sums,
                            Rcpp::Named("used") = Rcpp::IntegerVector(totals.used.begin(),
                                                                      totals.used.end()));
}

// An empty vector of scales means none.
static const arma::vec* optional_scales(const arma::vec& scales) {
  return scales.is_empty() ? nullptr : &scales;
}

// An empty vector of region codes means no regions.
static const PseudoRegions* optional_pseudo_regions(const arma::Col<int>& area_region,
                                                    SEXP n_regionsSEXP, SEXP sigma2_vSEXP,
                                                    PseudoRegions& storage) {
  if (area_region.is_empty()) return nullptr;
  storage.n_regions = Rcpp::as<int>(coerce_numeric(n_regionsSEXP, INTSXP, true));
  storage.sigma2_v = Rcpp::as<double>(coerce_numeric(sigma2_vSEXP, REALSXP, true));
  return &storage;
}

extern "C" SEXP _tavren_pseudo_eblup_cpp(SEXP XSEXP, SEXP ySEXP, SEXP wSEXP, SEXP areaSEXP,
                                         SEXP mSEXP, SEXP interceptSEXP, SEXP sigma2_uSEXP,
                                         SEXP sigma2_eSEXP, SEXP XmeanSEXP, SEXP scalesSEXP,
                                         SEXP area_regionSEXP, SEXP n_regionsSEXP,
                                         SEXP sigma2_vSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::mat&>::type X(coerce_numeric(XSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type w(coerce_numeric(wSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area(
        coerce_numeric(areaSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type Xmean(coerce_numeric(XmeanSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type scales(
        coerce_numeric(scalesSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type area_region(
        coerce_numeric(area_regionSEXP, INTSXP));
    PseudoRegions storage{area_region, 0, 0.0};
    const PseudoRegions* regions =
        optional_pseudo_regions(area_region, n_regionsSEXP, sigma2_vSEXP, storage);
    const PseudoEblup fit = fit_pseudo_eblup(
        X, y, w, area, Rcpp::as<int>(coerce_numeric(mSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(interceptSEXP, INTSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
        Rcpp::as<double>(coerce_numeric(sigma2_eSEXP, REALSXP, true)), Xmean,
        optional_scales(scales), regions);
    Rcpp::List parts = Rcpp::List::create(
        Rcpp::Named("beta") = Rcpp::NumericVector(fit.beta.begin(), fit.beta.end()),
        Rcpp::Named("vcov") = fit.vcov,
        Rcpp::Named("u") = Rcpp::NumericVector(fit.u.begin(), fit.u.end()),
        Rcpp::Named("gamma") = Rcpp::NumericVector(fit.gamma.begin(), fit.gamma.end()),
        Rcpp::Named("delta") = Rcpp::NumericVector(fit.delta.begin(), fit.delta.end()),
        Rcpp::Named("n_eff") = Rcpp::NumericVector(fit.n_eff.begin(), fit.n_eff.end()),
        Rcpp::Named("xbar") = fit.xbar,
        Rcpp::Named("eblup") = Rcpp::NumericVector(fit.eblup.begin(), fit.eblup.end()));
    if (regions != nullptr) {
      parts["v"] = Rcpp::NumericVector(fit.v.begin(), fit.v.end());
      parts["effect_mean"] = Rcpp::NumericVector(fit.effect_mean.begin(), fit.effect_mean.end());
      parts["effect_sd"] = Rcpp::NumericVector(fit.effect_sd.begin(), fit.effect_sd.end());
      parts["standardised_u"] =
          Rcpp::NumericVector(fit.standardised_u.begin(), fit.standardised_u.end());
      parts["standardised_v"] =
          Rcpp::NumericVector(fit.standardised_v.begin(), fit.standardised_v.end());
    } else {
      arma::vec mean, sd;
      pseudo_effect_distributions(fit, Rcpp::as<double>(coerce_numeric(sigma2_uSEXP, REALSXP, true)),
                                  mean, sd);
      parts["effect_mean"] = Rcpp::NumericVector(mean.begin(), mean.end());
      parts["effect_sd"] = Rcpp::NumericVector(sd.begin(), sd.end());
    }
    result = parts;
    return result;
  });
}

extern "C" SEXP _tavren_model_bootstrap_replicates_cpp(SEXP modelSEXP, SEXP paramsSEXP,
                                                       SEXP seedSEXP, SEXP firstSEXP,
                                                       SEXP countSEXP, SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    const ModelArguments arguments(modelSEXP);
    const UnitModel model = arguments.model();
    const ModelParameters params = parameters_of(paramsSEXP, model.has_regions());
    const std::unique_ptr<DesignSummaries> summaries = summaries_of(modelSEXP);
    SEXP rest = list_element(modelSEXP, "rest_scale2");
    const arma::vec rest_scale2 =
        Rf_isNull(rest) ? arma::vec() : Rcpp::as<arma::vec>(coerce_numeric(rest, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    result = as_totals_list(bootstrap_model_replicates(
        model, params, summaries.get(), Rf_isNull(rest) ? nullptr : &rest_scale2,
        replicate_seed(seed), Rcpp::as<int>(coerce_numeric(firstSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(countSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

extern "C" SEXP _tavren_direct_bootstrap_cpp(SEXP ySEXP, SEXP startSEXP, SEXP wSEXP,
                                             SEXP shiftSEXP, SEXP seedSEXP, SEXP firstSEXP,
                                             SEXP countSEXP, SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::vec&>::type y(coerce_numeric(ySEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type w(coerce_numeric(wSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::mat&>::type shift(coerce_numeric(shiftSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    result = as_totals_list(bootstrap_direct_indicators(
        y, start, w, shift, replicate_seed(seed),
        Rcpp::as<int>(coerce_numeric(firstSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(countSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true))));
    return result;
  });
}

// The 1-based units of replicate `replicate` of the direct bootstrap (resample_within_areas()).
extern "C" SEXP _tavren_resample_units_cpp(SEXP startSEXP, SEXP seedSEXP, SEXP replicateSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type start_parameter(
        coerce_numeric(startSEXP, INTSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    const arma::Col<int>& start = start_parameter;
    bool offsets = start.n_elem >= 1 && start[0] == 0;
    for (arma::uword a = 1; offsets && a < start.n_elem; ++a) offsets = start[a] >= start[a - 1];
    if (!offsets) {
      fail("The offsets of the areas must run from 0 to the number of units, never decreasing.");
    }
    NormalStream stream = replicate_stream(
        replicate_seed(seed), Rcpp::as<int>(coerce_numeric(replicateSEXP, INTSXP, true)));
    const arma::uvec drawn = resample_within_areas(start, stream);
    Rcpp::IntegerVector units(drawn.n_elem);
    for (arma::uword i = 0; i < drawn.n_elem; ++i) units[i] = static_cast<int>(drawn[i]) + 1;
    result = units;
    return result;
  });
}

// Replicates first, ..., first + count - 1 of the EBP's bootstrap (bootstrap_ebp_refits()) of
// the model's list with the parameters `params` (as model_bootstrap_cpp() reads them), the
// 0-based `linked` sample units, and the pseudo-EBP's design weights (empty for none) with its
// intercept column: the list "values" (width x count, NaN columns for the failed replicates)
// and "ok" (count logicals).
extern "C" SEXP _tavren_ebp_bootstrap_cpp(SEXP modelSEXP, SEXP paramsSEXP, SEXP linkedSEXP,
                                          SEXP pseudo_weightsSEXP, SEXP interceptSEXP,
                                          SEXP seedSEXP, SEXP firstSEXP, SEXP countSEXP,
                                          SEXP ncoresSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    const ModelArguments arguments(modelSEXP);
    const UnitModel model = arguments.model();
    const ModelParameters params = parameters_of(paramsSEXP, model.has_regions());
    Rcpp::traits::input_parameter<const arma::Col<int>&>::type linked_codes(
        coerce_numeric(linkedSEXP, INTSXP));
    const arma::Col<int>& codes = linked_codes;
    if (arma::any(codes < 0)) fail("Linked sample units must be among the sample's units.");
    const arma::uvec linked = arma::conv_to<arma::uvec>::from(codes);
    Rcpp::traits::input_parameter<const arma::vec&>::type pseudo_weights(
        coerce_numeric(pseudo_weightsSEXP, REALSXP));
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    const arma::vec& w = pseudo_weights;
    const ReplicateValues values = bootstrap_ebp_refits(
        model, params, linked, w.is_empty() ? nullptr : &w,
        Rcpp::as<int>(coerce_numeric(interceptSEXP, INTSXP, true)), replicate_seed(seed),
        Rcpp::as<int>(coerce_numeric(firstSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(countSEXP, INTSXP, true)),
        Rcpp::as<int>(coerce_numeric(ncoresSEXP, INTSXP, true)));
    result = Rcpp::List::create(
        Rcpp::Named("values") = values.values,
        Rcpp::Named("ok") = Rcpp::LogicalVector(values.ok.begin(), values.ok.end()));
    return result;
  });
}

// The draws of replicate `replicate` of the EBP's bootstrap under `seed` (draw_ebp_bootstrap()):
// the list "u" (m), "e" (n), "seeds" (4).
extern "C" SEXP _tavren_ebp_bootstrap_draws_cpp(SEXP modelSEXP, SEXP paramsSEXP, SEXP seedSEXP,
                                                SEXP replicateSEXP) {
  static SEXP stop_sym = Rf_install("stop");
  return call_entry(stop_sym, [&]() -> SEXP {
    Rcpp::RObject result;
    const ModelArguments arguments(modelSEXP);
    const UnitModel model = arguments.model();
    const ModelParameters params = parameters_of(paramsSEXP, model.has_regions());
    Rcpp::traits::input_parameter<const arma::vec&>::type seed(coerce_numeric(seedSEXP, REALSXP));
    NormalStream stream = replicate_stream(
        replicate_seed(seed), Rcpp::as<int>(coerce_numeric(replicateSEXP, INTSXP, true)));
    const EbpBootstrapDraws draws = draw_ebp_bootstrap(model, params, stream);
    result = Rcpp::List::create(
        Rcpp::Named("u") = Rcpp::NumericVector(draws.u.begin(), draws.u.end()),
        Rcpp::Named("e") = Rcpp::NumericVector(draws.e.begin(), draws.e.end()),
        Rcpp::Named("seeds") = Rcpp::NumericVector(draws.seeds.begin(), draws.seeds.end()));
    return result;
  });
}

static const R_CallMethodDef call_methods[] = {
    {"_tavren_bhf_fit_cpp", (DL_FUNC)&_tavren_bhf_fit_cpp, 7},
    {"_tavren_pbmse_bhf_cpp", (DL_FUNC)&_tavren_pbmse_bhf_cpp, 11},
    {"_tavren_model_fit_cpp", (DL_FUNC)&_tavren_model_fit_cpp, 1},
    {"_tavren_model_bootstrap_cpp", (DL_FUNC)&_tavren_model_bootstrap_cpp, 4},
    {"_tavren_twofold_loglik_cpp", (DL_FUNC)&_tavren_twofold_loglik_cpp, 9},
    {"_tavren_box_cox_lambda_cpp", (DL_FUNC)&_tavren_box_cox_lambda_cpp, 1},
    {"_tavren_box_cox_profile_cpp", (DL_FUNC)&_tavren_box_cox_profile_cpp, 2},
    {"_tavren_box_cox_cpp", (DL_FUNC)&_tavren_box_cox_cpp, 2},
    {"_tavren_alpha_model_cpp", (DL_FUNC)&_tavren_alpha_model_cpp, 2},
    {"_tavren_alpha_model_variance_cpp", (DL_FUNC)&_tavren_alpha_model_variance_cpp, 2},
    {"_tavren_bhf_fit_varexp_cpp", (DL_FUNC)&_tavren_bhf_fit_varexp_cpp, 6},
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
    {"_tavren_pseudo_eblup_cpp", (DL_FUNC)&_tavren_pseudo_eblup_cpp, 13},
    {"_tavren_direct_bootstrap_cpp", (DL_FUNC)&_tavren_direct_bootstrap_cpp, 8},
    {"_tavren_resample_units_cpp", (DL_FUNC)&_tavren_resample_units_cpp, 3},
    {"_tavren_ebp_bootstrap_cpp", (DL_FUNC)&_tavren_ebp_bootstrap_cpp, 9},
    {"_tavren_ebp_bootstrap_draws_cpp", (DL_FUNC)&_tavren_ebp_bootstrap_draws_cpp, 4},
    {"_tavren_model_bootstrap_replicates_cpp", (DL_FUNC)&_tavren_model_bootstrap_replicates_cpp,
     6},
    {nullptr, nullptr, 0}};

// R runs this once when it loads the package's library, finding it by the name R_init_ followed by
// the library's name, so a renamed package needs a renamed function.
extern "C" void R_init_tavren(DllInfo* dll) {
  // Gives the numeric modules their way to ask R for a pending interrupt. It is set before the
  // routines are registered, so it is in place when the first of them runs. The check calls R's
  // API and belongs on R's thread.
  set_interrupt_check(r_interrupt_pending);
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  // Turns off the search for unregistered symbols, so .Call() finds the routines listed in the
  // table and no others. A new routine without an entry there would fail at its first call,
  // although it compiles.
  R_useDynamicSymbols(dll, FALSE);
}
