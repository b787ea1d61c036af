#include "quven/nn/kernels/avx512_vnni.h"

// GCC 12 takes the undefined vectors inside its own AVX-512 intrinsics for
// uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "quven/nn/kernels/row_blocks.h"

// vpdpbusd adds four products of unsigned by signed bytes into each int32
// lane, wrapping rather than saturating. No sum wraps: a start is at most
// 2^30 + 2^23 in magnitude (the accumulator bound of build_network, the
// offset correction of layer 0 included, plus the rounding term), and at most
// 256 products of at most 255 * 128 add less than 2^23, so every partial sum,
// in any order, is the exact integer and fits in int32.

namespace quven {
namespace {

using row_blocks::over_rows;

// A block of R rows times G groups of outputs keeps R * G accumulators, G
// weight vectors and one broadcast of inputs in the 32 registers.
constexpr int kRows = 8;
constexpr int kGroups = 3;

// Outputs per register, and so per group of the layouts.
constexpr uint64_t kHiddenGroup = 64 / VnniLayer::kHiddenStep;
constexpr uint64_t kOutputGroup = 64 / VnniLayer::kOutputStep;

QUVEN_INLINE __m512i load(const void* p) { return _mm512_loadu_si512(p); }

// The R rows of ki input bytes as the unsigned bytes the products take: the
// rows themselves for inputs 0 to 127, else copies with x + 128 (the sign bit
// flipped).
template <int R>
QUVEN_INLINE const uint8_t* unsigned_rows(bool offset, const int8_t* x, uint64_t ki, uint8_t* copy) {
  if (!offset) return reinterpret_cast<const uint8_t*>(x);
  const uint64_t n = R * ki;
  const __m512i flip = _mm512_set1_epi8(-128);
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(copy + i, _mm512_xor_si512(load(x + i), flip));
  if (i < n) {
    const __mmask64 tail = ~uint64_t{0} >> (64 - (n - i));
    _mm512_mask_storeu_epi8(copy + i, tail, _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, x + i), flip));
  }
  return copy;
}

// One layer call's weights and shape; groups are group_stride bytes apart.
struct Pass {
  const int8_t* weights;
  const int32_t* starts;
  uint64_t ki;
  uint64_t group_stride;
  uint64_t steps;
};

// The Step input bytes at x broadcast to every lane pair (Step 8) or lane (Step 4).
template <int Step>
QUVEN_INLINE __m512i broadcast(const uint8_t* x) {
  if constexpr (Step == 8) {
    int64_t v;
    std::memcpy(&v, x, sizeof v);
    return _mm512_set1_epi64(v);
  } else {
    int32_t v;
    std::memcpy(&v, x, sizeof v);
    return _mm512_set1_epi32(v);
  }
}

// The start of group g: one output per lane (Step 4), or one per lane pair,
// in its even lane (Step 8).
template <int Step>
QUVEN_INLINE __m512i group_start(const int32_t* starts, uint64_t g) {
  if constexpr (Step == 8)
    return _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(starts + kOutputGroup * g)));
  else
    return load(starts + kHiddenGroup * g);
}

// acc[r][g] += the products of step p: lanes of group g times row r's Step
// input bytes from Step * p.
template <int R, int G, int Step>
QUVEN_INLINE void dot_step(const Pass& pass, const int8_t* weights, const uint8_t* x, uint64_t p,
                           __m512i (&acc)[R][G]) {
  __m512i w[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) w[g] = load(weights + g * pass.group_stride + 64 * p);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512i xs = broadcast<Step>(x + r * pass.ki + Step * p);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      acc[r][g] = _mm512_dpbusd_epi32(acc[r][g], xs, w[g]);
      // Without this tie GCC 12 keeps a second copy of every accumulator
      // and moves it back at each step.
      __asm__("" : "+v"(acc[r][g]));
    }
  }
}

// With Step 4, lane j of acc[r][g] = the start of output o = 16(g0 + g) + j
// plus the sum over k < Step * steps of W(o, k) * x[r][k]. With Step 8, lanes
// 2j and 2j + 1 hold the same for output o = 8(g0 + g) + j when added, each
// summing four of every eight inputs.
template <int R, int G, int Step>
QUVEN_INLINE void dot_rows(const Pass& pass, uint64_t g0, const uint8_t* x, __m512i (&acc)[R][G]) {
  const int8_t* weights = pass.weights + g0 * pass.group_stride;
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    const __m512i start = group_start<Step>(pass.starts, g0 + g);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][g] = start;
  }
  uint64_t p = 0;
  if constexpr (R * G < 6) {
    // So few sums would wait on each other's latency: the odd steps go to a
    // second set of accumulators.
    __m512i odd[R][G];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) odd[r][g] = _mm512_setzero_si512();
    for (; p + 2 <= pass.steps; p += 2) {
      dot_step<R, G, Step>(pass, weights, x, p, acc);
      dot_step<R, G, Step>(pass, weights, x, p + 1, odd);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) acc[r][g] = _mm512_add_epi32(acc[r][g], odd[r][g]);
  }
  for (; p < pass.steps; ++p) dot_step<R, G, Step>(pass, weights, x, p, acc);
}

// Rows r0 to r0 + R - 1 of a hidden layer: G groups from g0. The starts hold
// the rounding term; signed saturation to int8 and a maximum with 0 clamp the
// shifted accumulator to 0 to 127.
template <int R, int G>
__attribute__((noinline)) void hidden_chunk(const Pass& pass, uint64_t g0, const uint8_t* x, __m128i count,
                                            int8_t* y, uint64_t ko) {
  __m512i acc[R][G];
  dot_rows<R, G, VnniLayer::kHiddenStep>(pass, g0, x, acc);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m128i bytes = _mm512_cvtsepi32_epi8(_mm512_sra_epi32(acc[r][g], count));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y + r * ko + kHiddenGroup * (g0 + g)),
                       _mm_max_epi8(bytes, _mm_setzero_si128()));
    }
}

// Rows r0 to r0 + R - 1 of the output layer: G groups of 8 outputs from g0,
// each adding its lane pairs and storing the first min(8, outputs - 8g) sums.
template <int R, int G>
__attribute__((noinline)) void output_chunk(const Pass& pass, uint64_t g0, const uint8_t* x, int32_t* y,
                                            uint64_t outputs) {
  __m512i acc[R][G];
  dot_rows<R, G, VnniLayer::kOutputStep>(pass, g0, x, acc);
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    const uint64_t first = kOutputGroup * (g0 + g);
    const __mmask8 mask = outputs - first >= kOutputGroup ? 0xff : (1u << (outputs - first)) - 1;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i pairs = _mm512_add_epi32(acc[r][g], _mm512_srli_epi64(acc[r][g], 32));
      _mm256_mask_storeu_epi32(y + r * outputs + first, mask, _mm512_cvtepi64_epi32(pairs));
    }
  }
}

// Calls chunk<G>(first group) over the groups, kGroups at a time.
template <typename Chunk>
QUVEN_INLINE void over_groups(uint64_t groups, Chunk& chunk) {
  uint64_t g = 0;
  for (; g + kGroups <= groups; g += kGroups) chunk.template operator()<kGroups>(g);
  if (groups - g == 2) chunk.template operator()<2>(g);
  if (groups - g == 1) chunk.template operator()<1>(g);
}

Pass pass_of(const VnniLayer& layer, const PackedLayer& packed) {
  const uint64_t ki = packed.padded_inputs;
  return {layer.weights.data(), layer.starts.data(), ki, ki / layer.step * 64, layer.steps};
}

}  // namespace

void hidden_layer_avx512_vnni(const VnniLayer& layer, const PackedLayer& packed, uint8_t shift,
                              std::span<const int8_t> input, uint64_t batch, std::span<int8_t> target) {
  const Pass pass = pass_of(layer, packed);
  const uint64_t ko = packed.padded_outputs;
  const __m128i count = _mm_cvtsi32_si128(shift);
  alignas(64) uint8_t copy[kRows * kMaxLayerWidth];
  auto block = [&]<int R>(uint64_t r0) {
    const uint8_t* x = unsigned_rows<R>(layer.offset_inputs, input.data() + r0 * pass.ki, pass.ki, copy);
    int8_t* y = target.data() + r0 * ko;
    auto chunk = [&]<int G>(uint64_t g0) { hidden_chunk<R, G>(pass, g0, x, count, y, ko); };
    over_groups(ko / kHiddenGroup, chunk);
  };
  over_rows<kRows>(batch, block);
}

void output_layer_avx512_vnni(const VnniLayer& layer, const PackedLayer& packed, uint64_t outputs,
                              std::span<const int8_t> input, uint64_t batch, std::span<int32_t> output) {
  const Pass pass = pass_of(layer, packed);
  alignas(64) uint8_t copy[kRows * kMaxLayerWidth];
  auto block = [&]<int R>(uint64_t r0) {
    const uint8_t* x = unsigned_rows<R>(layer.offset_inputs, input.data() + r0 * pass.ki, pass.ki, copy);
    int32_t* y = output.data() + r0 * outputs;
    auto chunk = [&]<int G>(uint64_t g0) { output_chunk<R, G>(pass, g0, x, y, outputs); };
    over_groups((outputs + kOutputGroup - 1) / kOutputGroup, chunk);
  };
  over_rows<kRows>(batch, block);
}

}  // namespace quven
