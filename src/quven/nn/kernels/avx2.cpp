#include "quven/nn/kernels/avx2.h"

#include <immintrin.h>

#include <cstring>

#include "quven/nn/kernels/row_blocks.h"

namespace quven {
namespace {

using row_blocks::over_rows;

// A block of R rows times G groups of 8 outputs keeps R * G accumulators, G
// weight vectors and one broadcast input pair in the 16 registers.
constexpr int kRows = 6;
constexpr int kRowsOneGroup = 8;

QUVEN_INLINE __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Sign-extends R input rows of ki int8 values into rows of ki int16 values.
template <int R>
QUVEN_INLINE void widen(const int8_t* x, uint64_t ki, int16_t* rows) {
  for (int r = 0; r < R; ++r)
    for (uint64_t k = 0; k < ki; k += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r * ki + k));
      _mm256_store_si256(reinterpret_cast<__m256i*>(rows + r * ki + k), _mm256_cvtepi8_epi16(bytes));
    }
}

// acc[r][g] += the products of the first `pairs` input pairs of row r with
// the weights of group g. weights points at pair 0 of the first group; groups
// are group_stride int16 entries apart.
template <int R, int G>
QUVEN_INLINE void multiply_accumulate(const int16_t* weights, uint64_t group_stride, const int16_t* rows, uint64_t ki,
                                      uint64_t pairs, __m256i (&acc)[R][G]) {
  for (uint64_t p = 0; p < pairs; ++p) {
    __m256i w[G];
    for (int g = 0; g < G; ++g) w[g] = load(weights + g * group_stride + 16 * p);
    for (int r = 0; r < R; ++r) {
      int32_t pair;
      std::memcpy(&pair, rows + r * ki + 2 * p, sizeof pair);
      const __m256i x = _mm256_set1_epi32(pair);
      for (int g = 0; g < G; ++g) acc[r][g] = _mm256_add_epi32(acc[r][g], _mm256_madd_epi16(x, w[g]));
    }
  }
}

}  // namespace

void hidden_layer_avx2(const PackedLayer& layer, uint64_t inputs, uint8_t shift, std::span<const int8_t> input,
                       uint64_t batch, std::span<int8_t> target) {
  const uint64_t ki = layer.padded_inputs;
  const uint64_t pairs = (inputs + 1) / 2;  // the pairs past them have zero weights only
  const uint64_t ko = layer.padded_outputs;
  const uint64_t group_stride = ki * 8;
  // The rounding term joins the bias: the accumulator bound leaves room for
  // it in every partial sum, so the result is the same as adding it last.
  alignas(32) int32_t start[kMaxLayerWidth];
  const int32_t half = shift > 0 ? int32_t{1} << (shift - 1) : 0;
  for (uint64_t o = 0; o < ko; ++o) start[o] = layer.biases[o] + half;
  const __m256i count = _mm256_set1_epi32(shift);
  const __m256i limit = _mm256_set1_epi8(127);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  alignas(32) int16_t rows[kRows * kMaxLayerWidth];

  auto block = [&]<int R>(uint64_t r0) {
    widen<R>(input.data() + r0 * ki, ki, rows);
    for (uint64_t g = 0; g < ko / 8; g += 2) {
      __m256i acc[R][2];
      for (int r = 0; r < R; ++r) {
        acc[r][0] = load(start + 8 * g);
        acc[r][1] = load(start + 8 * g + 8);
      }
      multiply_accumulate<R, 2>(layer.weights_i16.data() + g * group_stride, group_stride, rows, ki, pairs, acc);
      // Two rows at a time: the saturating packs keep order, so clamping the
      // bytes to 127 afterwards clamps the shifted accumulators to 0 to 127.
      __m256i words[R];
      for (int r = 0; r < R; ++r)
        words[r] = _mm256_packs_epi32(_mm256_srav_epi32(acc[r][0], count), _mm256_srav_epi32(acc[r][1], count));
      for (int r = 0; r < R; r += 2) {
        const __m256i pair = _mm256_packus_epi16(words[r], words[r + 1 < R ? r + 1 : r]);
        const __m256i bytes = _mm256_min_epu8(_mm256_permutevar8x32_epi32(pair, order), limit);
        int8_t* y = target.data() + (r0 + r) * ko + 8 * g;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(bytes));
        if (r + 1 < R) _mm_storeu_si128(reinterpret_cast<__m128i*>(y + ko), _mm256_extracti128_si256(bytes, 1));
      }
    }
  };
  over_rows<kRows>(batch, block);
}

void output_layer_avx2(const PackedLayer& layer, uint64_t inputs, uint64_t outputs, std::span<const int8_t> input,
                       uint64_t batch, std::span<int32_t> output) {
  const uint64_t ki = layer.padded_inputs;
  const uint64_t pairs = (inputs + 1) / 2;
  const uint64_t groups = (outputs + 7) / 8;
  const uint64_t group_stride = ki * 8;
  alignas(32) int16_t rows[kRowsOneGroup * kMaxLayerWidth];

  // Stores the first min(8, outputs - 8g) accumulators of each group.
  const auto chunk = [&]<int R, int G>(uint64_t r0, uint64_t g0) {
    __m256i acc[R][G];
    for (int r = 0; r < R; ++r)
      for (int g = 0; g < G; ++g) acc[r][g] = load(&layer.biases[8 * (g0 + g)]);
    multiply_accumulate<R, G>(layer.weights_i16.data() + g0 * group_stride, group_stride, rows, ki, pairs, acc);
    for (int g = 0; g < G; ++g) {
      const uint64_t first = 8 * (g0 + g);
      const int n = static_cast<int>(outputs - first < 8 ? outputs - first : 8);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      for (int r = 0; r < R; ++r)
        _mm256_maskstore_epi32(&output[(r0 + r) * outputs + first], mask, acc[r][g]);
    }
  };
  auto block = [&]<int R>(uint64_t r0) {
    widen<R>(input.data() + r0 * ki, ki, rows);
    uint64_t g = 0;
    if constexpr (R <= kRows)
      for (; g + 2 <= groups; g += 2) chunk.template operator()<R, 2>(r0, g);
    for (; g < groups; ++g) chunk.template operator()<R, 1>(r0, g);
  };
  if (groups == 1)
    over_rows<kRowsOneGroup>(batch, block);
  else
    over_rows<kRows>(batch, block);
}

}  // namespace quven
