// rng.cpp: seeding and splitting of the xoshiro256+ streams, and their normal deviates.
#include "rng.h"

#include <boost/random/normal_distribution.hpp>

std::vector<StreamState> area_streams(uint64_t seed, int first_area, int count) {
  StreamState state(seed);
  for (int a = 0; a < first_area; ++a) state.long_jump();
  std::vector<StreamState> starts;
  starts.reserve(count);
  for (int a = 0; a < count; ++a) {
    state.long_jump();
    starts.push_back(state);
  }
  return starts;
}

uint64_t combine_seed(double high, double low) {
  return (static_cast<uint64_t>(high) << 32) | static_cast<uint64_t>(low);
}

double NormalStream::draw() {
  // The ziggurat keeps no state between draws, so a fresh distribution object per draw is
  // equivalent to one kept alive and costs nothing.
  return boost::random::normal_distribution<double>(0.0, 1.0)(engine_);
}

