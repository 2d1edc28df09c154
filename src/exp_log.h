// exp_log.h: exp(), log() and log1p() as straight-line arithmetic, without branches or calls, so
// that a loop over an array of them compiles to vector instructions (two doubles at a time on any
// x86-64, more where the target has wider registers) under `#pragma omp simd`; libm's scalar
// calls cannot be vectorised without -ffast-math. They take most of the time of the Monte Carlo
// EBP, which back-transforms every simulated unit.
//
// exp() and log() are exact to within 2 ulp, log1p() to within 3, on the range each states, and
// meaningless outside it: callers test the range in a separate pass and use libm there (a branch in
// the loop would keep it from being vectorised). exp() and log() follow the argument reductions of
// Cody and Waite (1980) and fdlibm: exp(x) = 2^k exp(r) with |r| <= log(2) / 2, log(x) = e log(2) +
// log(f) with f in [sqrt(1/2), sqrt(2)). The kernels are Taylor series: exp(r) to degree 13
// (truncation below 4e-18 relative), log(f) = 2 atanh(s) with s = (f - 1) / (f + 1), |s| <= 0.1716,
// to s^23 (below 1e-18). The integer steps work on the bits of doubles (memcpy is the defined way
// to read them and compiles to a register move) and round with the "add 1.5 * 2^52" trick, because
// SSE2 has no vector conversion between doubles and 64-bit integers.
#pragma once
#include <cstdint>
#include <cstring>

namespace exp_log {

inline uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double from_bits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Adding 1.5 * 2^52 to a double of magnitude below 2^51 rounds it to the nearest whole number k
// and leaves 2^51 + k in the low bits of the significand.
constexpr double kRounder = 6755399441055744.0;  // 1.5 * 2^52

// log(2) split so that k * kLog2High is exact for |k| < 2^21 (fdlibm's ln2_hi and ln2_lo).
constexpr double kLog2High = 6.93147180369123816490e-01;
constexpr double kLog2Low = 1.90821492927058770002e-10;

// The range of exp(): its results there are normal doubles.
constexpr double kExpLowest = -708.0;
constexpr double kExpHighest = 709.0;

// exp(x) for x in [kExpLowest, kExpHighest].
inline double exp(double x) {
  constexpr double kLog2e = 1.4426950408889634074;
  const double k = (x * kLog2e + kRounder) - kRounder;  // the nearest whole number to x / log(2)
  const double r = (x - k * kLog2High) - k * kLog2Low;
  // Taylor series of exp(r) to degree 13, by Estrin's scheme: pairs of terms, combined in a
  // tree with r^2, r^4 and r^8, so that the chain of dependent operations is 6 long instead of
  // Horner's 26 and the vector units are kept busy.
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double q0 = 1.0 + r, q1 = 1.0 / 2 + r * (1.0 / 6), q2 = 1.0 / 24 + r * (1.0 / 120),
               q3 = 1.0 / 720 + r * (1.0 / 5040), q4 = 1.0 / 40320 + r * (1.0 / 362880),
               q5 = 1.0 / 3628800 + r * (1.0 / 39916800),
               q6 = 1.0 / 479001600 + r * (1.0 / 6227020800);
  const double p = (q0 + r2 * q1 + r4 * (q2 + r2 * q3)) + r8 * (q4 + r2 * q5 + r4 * q6);
  // 2^k, for k in [-1021, 1023]: its exponent field is k + 1023.
  const uint64_t k_bits = bits_of(k + kRounder) - bits_of(kRounder);  // k, two's complement
  return p * from_bits((k_bits + 1023) << 52);
}

// The range of log(): the positive normal doubles, [2^-1022, DBL_MAX].
constexpr double kLogLowest = 2.2250738585072014e-308;
constexpr double kLogHighest = 1.7976931348623157e308;

// log(x) for x in [kLogLowest, kLogHighest].
inline double log(double x) {
  // fdlibm's reduction in integer arithmetic: adding the bits of 1 - sqrt(1/2) to the
  // significand carries into the exponent exactly when the significand is at least sqrt(2), so
  // the exponent field of `shifted` is e + 1023 and its low bits, put back on the exponent of
  // sqrt(1/2), give f in [sqrt(1/2), sqrt(2)).
  constexpr uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;
  constexpr uint64_t kOneBits = 0x3ff0000000000000ULL;
  constexpr uint64_t kSignificand = 0x000fffffffffffffULL;
  const uint64_t shifted = bits_of(x) + (kOneBits - kSqrtHalfBits);
  const double f = from_bits((shifted & kSignificand) + kSqrtHalfBits);
  // The exponent field (below 2^11) as a double: ORed into the significand of 2^52.
  constexpr double kTwo52 = 4503599627370496.0;
  const double e = (from_bits(bits_of(kTwo52) | (shifted >> 52)) - kTwo52) - 1023.0;
  const double s = (f - 1.0) / (f + 1.0);
  const double s2 = s * s;
  // log(f) = 2 s + s^3 sum_j 2 / (2 j + 3) s^(2 j), to j = 10, by Estrin's scheme in s^2 (see
  // exp()).
  const double t = s * s, t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  const double q0 = 2.0 / 3 + t * (2.0 / 5), q1 = 2.0 / 7 + t * (2.0 / 9),
               q2 = 2.0 / 11 + t * (2.0 / 13), q3 = 2.0 / 15 + t * (2.0 / 17),
               q4 = 2.0 / 19 + t * (2.0 / 21), q5 = 2.0 / 23;
  const double series = (q0 + t2 * q1 + t4 * (q2 + t2 * q3)) + t8 * (q4 + t2 * q5);
  const double log_f = 2.0 * s + s * t * series;
  return e * kLog2High + (log_f + e * kLog2Low);
}

// log(1 + x) for 1 + x in [kLogLowest, kLogHighest], that is for x > -1 up to near DBL_MAX. 1 + x
// rounds to u = 1 + x - c, and c = x - (u - 1) is that rounding error exactly wherever it matters
// (u < 2^53: Fast2Sum of Dekker 1971); log(1 + x) = log(u) + log(1 + c / u), and c / u is below
// the ulp of 1, so that log(u) + c / u is within a few ulp of log1p(x), also for |x| far below the
// ulp of 1, where log(1 + x) alone loses x's digits: there u = 1, log(u) = 0 and the result is x
// (fdlibm's log1p corrects its reduction the same way). Unlike Goldberg's log(u) x / (u - 1), it
// needs no select for u = 1: GCC compiles a select around a division to a branch (a division
// that might trap is not executed speculatively), which keeps the loop from being vectorised.
inline double log1p(double x) {
  const double u = 1.0 + x;
  const double c = x - (u - 1.0);
  return log(u) + c / u;
}

}  // namespace exp_log
