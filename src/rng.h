// rng.h: independent random streams of the Monte Carlo work, one per (area, replicate), and their
// standard normal deviates.
//
// The generator is counter-based: Threefry-4x64-20 (Salmon, Moraes, Dror and Shaw 2011,
// "Parallel random numbers: as easy as 1, 2, 3"), a keyed bijection of 256-bit counters whose
// outputs, for counters that differ in any pattern, passed the authors' TestU01 BigCrush runs
// with fewer rounds than the 20 used here (their default, kept for its safety margin). The key
// is the 64-bit seed and the domain below (key words 2 and 3 are 0); the counter of block k of a stream is (k,
// replicate, area, lane), so that any (area, replicate) stream starts in constant time at its
// first block, and depends only on the seed, the area's index (0-based, in census order) and the
// replicate, never on the number of threads or on which process handles the area. Block k gives
// words 4k to 4k + 3 of a lane, its four 64-bit outputs in order. All arithmetic is on 64-bit integers, so a
// seed gives the same words on every platform and compiler.
//
// Deviate j of a stream (j = 0, 1, ...) is drawn by the ziggurat of Marsaglia and Tsang (2000),
// with 256 layers, from word j of lane 0: its bits 0 to 7 choose the layer, bit 8 the sign and
// bits 12 to 63 the uniform on [0, 1) (in steps of 2^-52). Bits 9 to 11 are unused, so layer,
// sign and uniform come from disjoint bits of one well-mixed word: unlike a generator whose low
// bits are weak (xoshiro256+), no bit of Threefry's output is worse than another. About 1 % of
// the draws fall outside the layer's inner rectangle; these continue the ziggurat (wedge test,
// tail, or new attempts) with the next unused words of lane 1 of the same stream. The tables and
// the wedge and tail tests use exp_log.h's exp() and log() and sqrt(), so the deviates too are
// the same on every IEEE-754 platform that does not contract multiplications and additions.
#pragma once
#include <cstdint>

// The four output words of Threefry-4x64-20 with `key` for each of `count` counters (c0 + i, c1,
// c2, c3), i < count, into out[4 i], ..., out[4 i + 3]. Safe on any thread.
void threefry4x64_20(const uint64_t key[4], uint64_t c0, uint64_t c1, uint64_t c2, uint64_t c3,
                     int count, uint64_t* out);

// The seed that R hands over as two whole numbers in [0, 2^32).
uint64_t combine_seed(double high, double low);

// Streams of different purposes under one seed are told apart by key word 1, their `domain`: 0
// for the EBP's (area, replicate) streams, whose words are those above, kReplicateDomain for the
// bootstrap replicates of replicate.h. Threefry keyed differently is a different bijection, so
// the two families cannot share a block whatever their counters.
//
// Uniform j of a stream (uniform(), j = 0, 1, ...) is bits 12 to 63 of word j of lane 2, on
// [0, 1) in steps of 2^-52: lanes 0 and 1 are the normal deviates', so a stream's uniforms and
// normal deviates are independent and neither changes the other's sequence.
constexpr uint64_t kReplicateDomain = 1;

// The standard normal deviates and uniforms of the stream of (area, replicate) under `seed` and
// `domain`, in order. Any thread may use its own; creating one costs nothing beyond its key.
class NormalStream {
 public:
  NormalStream(uint64_t seed, uint64_t area, uint64_t replicate, uint64_t domain = 0);
  // The next deviate.
  double draw();
  // The next n deviates, into out[0..n-1].
  void draw(double* out, int n);
  // The next uniform on [0, 1).
  double uniform();

 private:
  // The next word of lane 1, which only the rare draws outside a layer's rectangle use.
  uint64_t next_spare_word();
  // The deviate whose first attempt, word w of lane 0, fell outside its layer's rectangle.
  double finish_draw(uint64_t w);

  // Words of lane 1 computed at a time: one vector iteration of eight blocks, which covers the
  // few draws outside a rectangle of most areas' replicates.
  static constexpr int kSpareWords = 32;

  uint64_t key_[4];
  uint64_t area_, replicate_;
  uint64_t next_ = 0;         // word of lane 0 of the next deviate
  uint64_t spare_block_ = 0;  // next block of lane 1 to compute
  uint64_t spare_[kSpareWords];
  int spare_next_ = kSpareWords;  // next unused word of spare_, kSpareWords when none is left
  uint64_t uniform_block_ = 0;      // next block of lane 2 to compute
  uint64_t uniform_words_[kSpareWords];
  int uniform_next_ = kSpareWords;  // next unused word of uniform_words_
};

// A chi-squared deviate with `df` degrees of freedom from `stream`: 2 G, G ~ Gamma(df / 2, 1) by
// the squeeze-free rejection method of Marsaglia and Tsang (2000, "A simple method for generating
// gamma variables", ACM TOMS 26(3), 363-372), each attempt reading one normal deviate (draw())
// and, when 1 + c x > 0, one uniform (uniform()); a shape a < 1 takes Gamma(a + 1) U^(1/a)
// (their Section 6) with one more uniform. The logs and powers are exp_log.h's, so the deviate is
// the same on every platform. NaN (after no draw) for df that is not finite and positive.
double chi_squared(NormalStream& stream, double df);
