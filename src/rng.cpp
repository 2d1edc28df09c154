// rng.cpp: Threefry-4x64-20 streams keyed by the seed and counted by (area, replicate), and the
// ziggurat that turns their words into normal deviates.
#include "rng.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exp_log.h"

// Functions with vectorised loops. On x86-64 Linux with GCC they are compiled for AVX-512 (eight
// 64-bit lanes and a rotate instruction: Threefry runs three times as fast as with AVX2), AVX2
// and the baseline, and the loader picks the one the CPU runs. Their integer arithmetic, and
// the exact or correctly rounded double operations of the ziggurat's inner test, give the same
// bits in every version.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define STREAM_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define STREAM_CLONES
#endif

// Deviates drawn from one batch of Threefry blocks: enough to fill the vector units, few enough
// that the words stay in the first-level cache.
static constexpr int kBatch = 1024;
// A batch is a whole number of vector iterations of threefry4x64_20() (eight blocks with
// AVX-512): the blocks beyond the last needed cost less than a loop remainder done one block at
// a time, whose rounds form a chain of dependent operations.
static constexpr int kBlockMultiple = 8;
static constexpr int kBatchBlocks =
    (kBatch / 4 + 1 + kBlockMultiple - 1) / kBlockMultiple * kBlockMultiple;

// The injection constant of Threefry's key schedule (Salmon et al. 2011, Table 2, after the
// Threefish cipher of Ferguson et al. 2010): the extra key word is its XOR with the four key words.
static constexpr uint64_t kKeyParity = 0x1BD11BDAA9FC1A22ULL;

// The rotation constants of Threefry-4x64 (Salmon et al. 2011, Table 4), by round modulo 8 and
// word pair.
constexpr int kRotation[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37},
                                 {25, 33}, {46, 12}, {58, 22}, {32, 32}};

static inline uint64_t rotate_left(uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// Threefish's MIX step.
static inline void mix(uint64_t& a, uint64_t& b, int rotation) {
  a += b;
  b = rotate_left(b, rotation) ^ a;
}

// Rounds 4 (S - 1) to 4 S - 1, then key injection S: each round mixes the word pairs (0, 1) and
// (2, 3), or (0, 3) and (2, 1) in odd rounds; injection S adds key word (S + i) mod 5 to word i
// and S to word 3 (the tweak is zero).
template <int S>
static inline void four_rounds(uint64_t& x0, uint64_t& x1, uint64_t& x2, uint64_t& x3,
                               const uint64_t (&ks)[5]) {
  constexpr int d = 4 * (S - 1) % 8;
  mix(x0, x1, kRotation[d][0]);
  mix(x2, x3, kRotation[d][1]);
  mix(x0, x3, kRotation[d + 1][0]);
  mix(x2, x1, kRotation[d + 1][1]);
  mix(x0, x1, kRotation[d + 2][0]);
  mix(x2, x3, kRotation[d + 2][1]);
  mix(x0, x3, kRotation[d + 3][0]);
  mix(x2, x1, kRotation[d + 3][1]);
  x0 += ks[S % 5];
  x1 += ks[(S + 1) % 5];
  x2 += ks[(S + 2) % 5];
  x3 += ks[(S + 3) % 5] + S;
}

// Threefry-4x64-20: the counter plus the key, then 20 rounds in five groups of four.
STREAM_CLONES void threefry4x64_20(const uint64_t key[4], uint64_t c0, uint64_t c1, uint64_t c2,
                                   uint64_t c3, int count, uint64_t* out) {
  const uint64_t ks[5] = {key[0], key[1], key[2], key[3],
                          kKeyParity ^ key[0] ^ key[1] ^ key[2] ^ key[3]};
#pragma omp simd
  for (int i = 0; i < count; ++i) {
    uint64_t x0 = c0 + static_cast<uint64_t>(i) + ks[0], x1 = c1 + ks[1], x2 = c2 + ks[2],
             x3 = c3 + ks[3];
    four_rounds<1>(x0, x1, x2, x3, ks);
    four_rounds<2>(x0, x1, x2, x3, ks);
    four_rounds<3>(x0, x1, x2, x3, ks);
    four_rounds<4>(x0, x1, x2, x3, ks);
    four_rounds<5>(x0, x1, x2, x3, ks);
    out[4 * i] = x0;
    out[4 * i + 1] = x1;
    out[4 * i + 2] = x2;
    out[4 * i + 3] = x3;
  }
}

uint64_t combine_seed(double high, double low) {
  return (static_cast<uint64_t>(high) << 32) | static_cast<uint64_t>(low);
}

namespace {

// The ziggurat of Marsaglia and Tsang (2000) for the half-normal density f(x) = exp(-x^2 / 2)
// (unnormalised), with 256 layers of equal area v: their constants r (the base strip's edge) and
// v. Layer i >= 1 is the rectangle [0, x[i]] x [f[i], f[i + 1]], with x[1] = r and
// x[i + 1] = f^-1(f[i] + v / x[i]) (their recursion), so that x[i] (f[i + 1] - f[i]) = v. Layer 0
// is the rectangle [0, r] x [0, f(r)] with the tail beyond r, of area v in all: its pseudo-width
// x[0] = v / f(r) puts the tail's share beyond r. The recursion ends with f[256] = 1 + 2.3e-11:
// the top layer reaches a little above the density, whose points are rejected, so the deviates
// are exact up to the rounding of the constants.
constexpr double kTailEdge = 3.6541528853610088;  // r
constexpr double kLayerArea = 4.92867323399e-3;   // v
constexpr int kLayers = 256;

struct Ziggurat {
  double x[kLayers + 1];      // layer widths, decreasing from x[1] = r to x[256] = 0
  double f[kLayers + 1];      // layer bottoms f(x[i]), increasing from f[0] = 0
  uint64_t inner[kLayers];    // ceil(2^52 x[i + 1] / x[i]): the 52-bit uniforms b with
                              // b 2^-52 x[i] < x[i + 1], which fall inside the density
};

double half_normal_density(double x) { return exp_log::exp(-0.5 * x * x); }

Ziggurat make_ziggurat() {
  Ziggurat z;
  z.x[1] = kTailEdge;
  z.f[0] = 0;
  z.f[1] = half_normal_density(kTailEdge);
  z.x[0] = kLayerArea / z.f[1];
  for (int i = 1; i < kLayers - 1; ++i) {
    z.f[i + 1] = z.f[i] + kLayerArea / z.x[i];
    z.x[i + 1] = std::sqrt(-2 * exp_log::log(z.f[i + 1]));
  }
  z.f[kLayers] = z.f[kLayers - 1] + kLayerArea / z.x[kLayers - 1];
  z.x[kLayers] = 0;
  for (int i = 0; i < kLayers; ++i) {
    z.inner[i] = static_cast<uint64_t>(std::ceil(std::ldexp(z.x[i + 1] / z.x[i], 52)));
  }
  return z;
}

// Built once when the library loads; read-only afterwards, so any thread may read it.
const Ziggurat kZiggurat = make_ziggurat();

// The bits of a word of lane 0 (see rng.h): the layer, the sign and the 52-bit uniform.
constexpr uint64_t kLayerMask = kLayers - 1;
constexpr int kSignBit = 8;
constexpr int kUniformShift = 12;
constexpr uint64_t kOneBits = 0x3ff0000000000000ULL;  // 1.0

// The uniform b 2^-52 on [0, 1) of the top 52 bits b of w: exactly, as the significand of a
// double in [1, 2) less 1.
inline double uniform_of(uint64_t w) {
  return exp_log::from_bits(kOneBits | (w >> kUniformShift)) - 1.0;
}

// A uniform on (0, 1], whose log is finite.
inline double open_uniform_of(uint64_t w) { return 1.0 - uniform_of(w); }

inline double with_sign_of(uint64_t w, double x) {
  return exp_log::from_bits(exp_log::bits_of(x) ^ (((w >> kSignBit) & 1) << 63));
}

inline bool is_inner(uint64_t w) {
  return (w >> kUniformShift) < kZiggurat.inner[w & kLayerMask];
}

// The first attempt of the ziggurat from each word w[j], j < n, into out[j]: the deviate where
// the point falls inside its layer's rectangle (about 99 % of them), otherwise a value that
// NormalStream::finish_draw() replaces. Returns how many need that (counted in 64 bits, which
// vectorises with the rest of the loop).
STREAM_CLONES uint64_t draw_inner(const uint64_t* w, double* out, int n) {
  uint64_t outer = 0;
#pragma omp simd reduction(+ : outer)
  for (int j = 0; j < n; ++j) {
    const uint64_t layer = w[j] & kLayerMask;
    out[j] = with_sign_of(w[j], uniform_of(w[j]) * kZiggurat.x[layer]);
    outer += (w[j] >> kUniformShift) < kZiggurat.inner[layer] ? 0 : 1;
  }
  return outer;
}

}  // namespace

NormalStream::NormalStream(uint64_t seed, uint64_t area, uint64_t replicate, uint64_t domain)
    : key_{seed, domain, 0, 0}, area_(area), replicate_(replicate) {}

double NormalStream::uniform() {
  if (uniform_next_ == kSpareWords) {
    threefry4x64_20(key_, uniform_block_, replicate_, area_, 2, kSpareWords / 4, uniform_words_);
    uniform_block_ += kSpareWords / 4;
    uniform_next_ = 0;
  }
  return uniform_of(uniform_words_[uniform_next_++]);
}

double NormalStream::draw() {
  double x;
  draw(&x, 1);
  return x;
}

void NormalStream::draw(double* out, int n) {
  // Lane 0 from the block that holds word next_, batch by batch.
  uint64_t words[4 * kBatchBlocks];
  for (int done = 0; done < n;) {
    const int count = std::min(n - done, kBatch);
    const int offset = static_cast<int>(next_ % 4);
    const int blocks = ((offset + count + 3) / 4 + kBlockMultiple - 1) / kBlockMultiple * kBlockMultiple;
    threefry4x64_20(key_, next_ / 4, replicate_, area_, 0, blocks, words);
    const uint64_t* w = words + offset;
    uint64_t outer = draw_inner(w, out + done, count);
    for (int j = 0; outer > 0; ++j) {
      if (!is_inner(w[j])) {
        out[done + j] = finish_draw(w[j]);
        --outer;
      }
    }
    next_ += count;
    done += count;
  }
}

uint64_t NormalStream::next_spare_word() {
  if (spare_next_ == kSpareWords) {
    threefry4x64_20(key_, spare_block_, replicate_, area_, 1, kSpareWords / 4, spare_);
    spare_block_ += kSpareWords / 4;
    spare_next_ = 0;
  }
  return spare_[spare_next_++];
}

// Marsaglia and Tsang (2000), Section 2: a point outside the inner rectangle of layer i >= 1 is
// accepted when a uniform height in [f[i], f[i + 1]] lies below the density at x (the wedge);
// one of layer 0 beyond r is replaced by a draw from the tail x > r by Marsaglia's (1964)
// method: a = -log(U1) / r, b = -log(U2) until 2 b > a^2, then r + a. A rejected point starts a
// new attempt with a new word.
double NormalStream::finish_draw(uint64_t w) {
  const Ziggurat& z = kZiggurat;
  for (;;) {
    const uint64_t i = w & kLayerMask;
    const double x = uniform_of(w) * z.x[i];
    if (is_inner(w)) return with_sign_of(w, x);
    if (i == 0) {
      double a, b;
      do {
        a = -exp_log::log(open_uniform_of(next_spare_word())) / kTailEdge;
        b = -exp_log::log(open_uniform_of(next_spare_word()));
      } while (b + b <= a * a);
      return with_sign_of(w, kTailEdge + a);
    }
    const double height = z.f[i] + uniform_of(next_spare_word()) * (z.f[i + 1] - z.f[i]);
    if (height < half_normal_density(x)) return with_sign_of(w, x);
    w = next_spare_word();
  }
}

double chi_squared(NormalStream& stream, double df) {
  if (!(df > 0) || !std::isfinite(df)) return std::numeric_limits<double>::quiet_NaN();
  const double shape = 0.5 * df;
  const double a = shape < 1 ? shape + 1 : shape;
  const double d = a - 1.0 / 3.0, c = 1 / std::sqrt(9 * d);
  double g = 0;
  for (;;) {
    const double x = stream.draw();
    double v = 1 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    // 1 - U lies in (0, 1], so its log is finite.
    const double log_u = exp_log::log(1 - stream.uniform());
    if (log_u < 0.5 * x * x + d - d * v + d * exp_log::log(v)) {
      g = d * v;
      break;
    }
  }
  if (shape < 1) g *= exp_log::exp(exp_log::log(1 - stream.uniform()) / shape);
  return 2 * g;
}
