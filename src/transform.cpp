// transform.cpp: the forward Box-Cox transformation.
#include "transform.h"

#include <cmath>

double box_cox(double y, double lambda) {
  if (std::abs(lambda) < kBoxCoxZero) return std::log(y);
  return std::expm1(lambda * std::log(y)) / lambda;
}
