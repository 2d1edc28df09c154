// rng.h: independent random streams of the Monte Carlo work, one per (area, replicate).
//
// The generator is xoshiro256+ (Blackman and Vigna 2021) from dqrng: its output is defined by its
// integer recurrence alone, so a seed gives the same numbers on every platform and compiler, and
// its jump polynomials split one sequence into provably disjoint blocks. Area a (0-based index
// in the census order) owns the block that starts a + 1 long jumps (2^192 steps each) after the
// seeded state, and replicate l of that area the block l jumps (2^128 steps each) into the area's
// block. A stream therefore depends only on the seed, the area's index and the replicate, never
// on the number of threads or on which process handles the area. Normal deviates come from
// Boost's ziggurat (Marsaglia and Tsang 2000), header code whose result is fixed by the
// generator's output.
#pragma once
#include <cstdint>
#include <vector>

#include <xoshiro.h>

using StreamState = dqrng::xoshiro256plus;

// The starting states of the areas first_area, ..., first_area + count - 1, computed on the
// calling thread in O(first_area + count) long jumps from the state seeded by `seed`.
std::vector<StreamState> area_streams(uint64_t seed, int first_area, int count);

// The seed that R hands over as two whole numbers in [0, 2^32).
uint64_t combine_seed(double high, double low);

// Draws standard normal deviates from one stream. Any thread may use its own.
class NormalStream {
 public:
  explicit NormalStream(const StreamState& state) : engine_(state) {}
  double draw();

 private:
  StreamState engine_;
};
