// transform.h: the transformations of the response that a model description carries (none,
// log and Box-Cox, each after a shift) and the forward Box-Cox transformation, shared by the
// profile likelihood of lambda (profile.h) and the back-transformation of the EBP (ebp.h).
#pragma once

// Codes of the transformations, as in R/transform.R.
enum class TransformType { none = 0, log = 1, box_cox = 2 };

// The transformation of the response y: of y + shift; for Box-Cox with parameter `lambda`, or
// with lambda to be estimated (profile.h) when `estimate_lambda` is set.
struct Transformation {
  TransformType type = TransformType::none;
  double shift = 0;
  double lambda = 1;
  bool estimate_lambda = false;
};

// |lambda| below which Box-Cox is the log transformation, as in R/transform.R: there the two agree
// to within rounding, and lambda z could be a subnormal number short of digits.
constexpr double kBoxCoxZero = 1e-20;

// The Box-Cox (1964) transformation of a positive y: (y^lambda - 1) / lambda, log(y) at lambda = 0.
// Computed as expm1(lambda log(y)) / lambda, which keeps its digits as lambda nears 0, where
// y^lambda - 1 cancels; below kBoxCoxZero it is log(y), from which it then differs by a factor
// of about 1 + lambda log(y) / 2, within rounding. The same bits as box_cox() in R/transform.R.
double box_cox(double y, double lambda);
