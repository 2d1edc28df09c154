// failure.h: how the numeric modules report what stops a call. The binding layer turns each into
// what R shows the user: a Failure into an error condition with its message, an Interrupted into
// R's own interrupt. Armadillo's exceptions (bounds, sizes, allocation) pass through as they are.
#pragma once
#include <stdexcept>

// The library's own error, with a one-sentence message for the user.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const char* message) { throw Failure(message); }

// The user interrupted a long computation; thrown between parallel regions only.
struct Interrupted {};

// The message and exception type of Armadillo's own bounds checks, which explicit checks of
// indices at the boundary of the numeric code keep, so that an out-of-range input fails the same
// way whether or not Armadillo's debug checks are compiled in (ARMA_NO_DEBUG).
[[noreturn]] inline void fail_out_of_bounds() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}
