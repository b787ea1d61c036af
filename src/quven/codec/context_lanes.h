#pragma once
// The context model's feature loop in 16-bit lanes, quantiser and scatter in
// one: compiled by context_avx2.cpp (16 columns per vector) and by
// context_avx512.cpp (32 columns per vector, AVX-512 BW), each with its own
// instruction set. Like context_row.h everything here has internal linkage.
//
// Every value of the quantiser fits 16 unsigned bits: samples and
// predictions are at most 65535 and so is a = |v - pred|; (a * recip_lo) >> 16
// is the high half of a 16 by 16 bit product. a * recip_hi may not fit, but q
// is 127 for every x from 2176 on and recip_hi is at most 16, so a capped at
// 2176 for that product keeps q (where recip_hi is not 0 and a is past 2176,
// x stays at least 2176; where it is 0 the product is 0 either way) and keeps
// the product below 2^16. The bands are ((x - 32) >> 2) + 32 = (x + 96) >> 2
// and ((x - 160) >> 5) + 64 = (x + 1888) >> 5 for every x from 0 on. The sum
// of the two products and the two band sums saturate at 65535, which they
// reach only for x past 2176, where every term is 127 or more.
//
// A vector of 16-bit lanes is made from two loads of 32-bit cells by one
// pack, which interleaves the loads in runs of four columns per 128-bit lane
// (narrow_column says where a column lands); the columns stay in that order
// until the feature rows are stored.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "quven/codec/context_row.h"

namespace quven::context_row {
namespace {

#if defined(__AVX512BW__)
using Lanes = __m512i;
using Negative = __mmask32;  // where v < pred
#define QUVEN_LANES(op) _mm512_##op
constexpr uint64_t kLanes128 = 4;
#else
using Lanes = __m256i;
using Negative = __m256i;  // all ones where v <= pred (q is 0 where they are equal)
#define QUVEN_LANES(op) _mm256_##op
constexpr uint64_t kLanes128 = 2;
#endif

// |v - pred| and where v - pred is negative.
struct Difference {
  Lanes magnitude;
  Negative negative;
};

#if defined(__AVX512BW__)

inline Lanes narrow(const int32_t* cells) {
  return _mm512_packus_epi32(_mm512_loadu_si512(cells), _mm512_loadu_si512(cells + 16));
}

inline Difference difference(Lanes v, Lanes pred) {
  const __mmask32 negative = _mm512_cmplt_epu16_mask(v, pred);
  return {_mm512_mask_sub_epi16(_mm512_sub_epi16(v, pred), negative, pred, v), negative};
}

inline Lanes with_sign(Lanes q, const Difference& d) { return _mm512_mask_sub_epi16(q, d.negative, Lanes{}, q); }

// 32 bytes as 16-bit lanes in the order of narrow.
inline Lanes widen(const int8_t* bytes) {
  const Lanes words = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7), words);
}

// a and b as bytes, their 128-bit lanes in the order a0 a1 b0 b1 a2 a3 b2 b3
// (the first 16 columns of a, of b, the next 16 of a, of b).
inline Lanes pack(Lanes a, Lanes b) {
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 1, 3, 4, 6, 5, 7), _mm512_packs_epi16(a, b));
}

// Lane m of r to to[m].
inline void store_lanes(Lanes r, int8_t* const (&to)[4]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[0]), _mm512_extracti32x4_epi32(r, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[1]), _mm512_extracti32x4_epi32(r, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[2]), _mm512_extracti32x4_epi32(r, 2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[3]), _mm512_extracti32x4_epi32(r, 3));
}

// Lanes 2p and 2p + 1 of r to to[p].
inline void store_lane_pairs(Lanes r, int8_t* const (&to)[2]) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to[0]), _mm512_extracti64x4_epi64(r, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to[1]), _mm512_extracti64x4_epi64(r, 1));
}

#else

inline Lanes narrow(const int32_t* cells) {
  return _mm256_packus_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + 8)));
}

inline Difference difference(Lanes v, Lanes pred) {
  const Lanes low = _mm256_min_epu16(v, pred);
  return {_mm256_sub_epi16(_mm256_max_epu16(v, pred), low), _mm256_cmpeq_epi16(v, low)};
}

inline Lanes with_sign(Lanes q, const Difference& d) {
  return _mm256_sub_epi16(_mm256_xor_si256(q, d.negative), d.negative);
}

// 16 bytes as 16-bit lanes in the order of narrow.
inline Lanes widen(const int8_t* bytes) {
  const Lanes words = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  return _mm256_permute4x64_epi64(words, 0xD8);
}

// a and b as bytes, a in the low 128-bit lane, b in the high one.
inline Lanes pack(Lanes a, Lanes b) { return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8); }

inline void store_lanes(Lanes r, int8_t* const (&to)[2]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[0]), _mm256_castsi256_si128(r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to[1]), _mm256_extracti128_si256(r, 1));
}

inline void store_lane_pairs(Lanes r, int8_t* const (&to)[1]) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to[0]), r);
}

#endif

constexpr uint64_t kColumns = 8 * kLanes128;  // per vector of 16-bit lanes

// The column, of the kColumns that narrow reads, in 16-bit lane p.
constexpr uint64_t narrow_column(uint64_t p) { return (p % 8 < 4 ? 0 : kColumns / 2) + 4 * (p / 8) + p % 4; }

// After pack, byte j of 128-bit lane m holds lane p = 16 * (m / 2) + j of
// a (m even) or b (m odd).
constexpr uint64_t packed_lane(uint64_t m, uint64_t j) { return 16 * (m / 2) + j; }

// j with its four bits reversed.
constexpr uint64_t reversed4(uint64_t j) { return (j & 1) << 3 | (j & 2) << 1 | (j & 4) >> 1 | (j & 8) >> 3; }

inline Lanes splat(int16_t value) { return QUVEN_LANES(set1_epi16)(value); }

struct ColumnValues {
  Lanes pred, recip_hi, recip_lo;
};

inline ColumnValues column_values(const FeatureInputs& in, uint64_t i) {
  return {narrow(in.pred + i), narrow(in.recip_hi + i), narrow(in.recip_lo + i)};
}

// Per column, in scalar terms: a = |v - pred|; x = ((a * recip_lo) >> 16) +
// a * recip_hi; q = min(x, ((x - 32) >> 2) + 32, ((x - 160) >> 5) + 64, 127);
// the result is q with the sign of v - pred.
inline Lanes quantise_lanes(Lanes v, const ColumnValues& c) {
  const Difference d = difference(v, c.pred);
  const Lanes capped = QUVEN_LANES(min_epu16)(d.magnitude, splat(2176));
  const Lanes x = QUVEN_LANES(adds_epu16)(QUVEN_LANES(mulhi_epu16)(d.magnitude, c.recip_lo),
                                          QUVEN_LANES(mullo_epi16)(capped, c.recip_hi));
  const Lanes fine = QUVEN_LANES(srli_epi16)(QUVEN_LANES(adds_epu16)(x, splat(96)), 2);
  const Lanes coarse = QUVEN_LANES(srli_epi16)(QUVEN_LANES(adds_epu16)(x, splat(1888)), 5);
  const Lanes q = QUVEN_LANES(min_epu16)(QUVEN_LANES(min_epu16)(x, splat(127)), QUVEN_LANES(min_epu16)(fine, coarse));
  return with_sign(q, d);
}

// Feature k of kColumns columns from i: a difference for k below Count, the
// log activity at Count, 0 after it.
template <uint64_t Count>
Lanes feature(const FeatureInputs& in, const ColumnValues& c, uint64_t i, uint64_t k) {
  if (k < Count) return quantise_lanes(narrow(in.cells[k] + i), c);
  if (k == Count) return widen(in.log_activity + i);
  return Lanes{};
}

// In every 128-bit lane a 16 by 16 byte transpose by four rounds of
// unpacks: byte j of rows[k] ends up as byte k of rows[reversed4(j)].
inline void transpose(Lanes (&rows)[16]) {
  const auto round = [&rows](auto low, auto high) {
    Lanes next[16];
#pragma GCC unroll 8
    for (uint64_t i = 0; i < 8; ++i) {
      next[i] = low(rows[2 * i], rows[2 * i + 1]);
      next[i + 8] = high(rows[2 * i], rows[2 * i + 1]);
    }
    std::copy(next, next + 16, rows);
  };
  round([](Lanes a, Lanes b) { return QUVEN_LANES(unpacklo_epi8)(a, b); },
        [](Lanes a, Lanes b) { return QUVEN_LANES(unpackhi_epi8)(a, b); });
  round([](Lanes a, Lanes b) { return QUVEN_LANES(unpacklo_epi16)(a, b); },
        [](Lanes a, Lanes b) { return QUVEN_LANES(unpackhi_epi16)(a, b); });
  round([](Lanes a, Lanes b) { return QUVEN_LANES(unpacklo_epi32)(a, b); },
        [](Lanes a, Lanes b) { return QUVEN_LANES(unpackhi_epi32)(a, b); });
  round([](Lanes a, Lanes b) { return QUVEN_LANES(unpacklo_epi64)(a, b); },
        [](Lanes a, Lanes b) { return QUVEN_LANES(unpackhi_epi64)(a, b); });
}

// The 32-byte feature rows (features 0 to 31) of kColumns columns from i of
// a 3-D row: features k and k + 16 packed into row k, so that after the
// transpose every pair of 128-bit lanes is one column's feature row.
inline void step_3d(const FeatureInputs& in, uint64_t i, int8_t* to, uint64_t stride) {
  constexpr uint64_t count = 29;
  const ColumnValues c = column_values(in, i);
  Lanes rows[16];
#pragma GCC unroll 16
  for (uint64_t k = 0; k < 16; ++k) rows[k] = pack(feature<count>(in, c, i, k), feature<count>(in, c, i, k + 16));
  transpose(rows);
#pragma GCC unroll 16
  for (uint64_t t = 0; t < 16; ++t) {
    int8_t* columns[kLanes128 / 2];
    for (uint64_t p = 0; p < kLanes128 / 2; ++p)
      columns[p] = to + (i + narrow_column(packed_lane(2 * p, reversed4(t)))) * stride;
    store_lane_pairs(rows[t], columns);
  }
}

// The 16-byte feature rows (features 0 to 15) of 2 * kColumns columns from i
// of a 2-D row: the first kColumns packed with the next, so that after the
// transpose every 128-bit lane is one column's feature row.
inline void step_2d(const FeatureInputs& in, uint64_t i, int8_t* to, uint64_t stride) {
  constexpr uint64_t count = 11;
  const ColumnValues first = column_values(in, i), second = column_values(in, i + kColumns);
  Lanes rows[16];
#pragma GCC unroll 16
  for (uint64_t k = 0; k < 16; ++k)
    rows[k] = pack(feature<count>(in, first, i, k), feature<count>(in, second, i + kColumns, k));
  transpose(rows);
#pragma GCC unroll 16
  for (uint64_t t = 0; t < 16; ++t) {
    int8_t* columns[kLanes128];
    for (uint64_t m = 0; m < kLanes128; ++m)
      columns[m] = to + (i + (m % 2) * kColumns + narrow_column(packed_lane(m, reversed4(t)))) * stride;
    store_lanes(rows[t], columns);
  }
}

// The features kernel for 2-D (count 11) and 3-D (count 29) rows: per
// column, in scalar terms, to[i * stride + k] = the quantised difference of
// cells[k][i] for k below count, the log activity at count, 0 after it up to
// 16 (2-D) or 32 (3-D). Runs shorter than one step, and strides without room
// for those zeros, take the portable loop.
void features_lanes(const FeatureInputs& in, uint64_t n, int8_t* tmp, int8_t* to, uint64_t stride) {
  const bool three_d = in.count == 29;
  const uint64_t step = three_d ? kColumns : 2 * kColumns;
  if (n < step || stride < (three_d ? 32u : 16u)) return features(in, n, tmp, to, stride);
  // The last step may overlap the one before it: it writes the same rows again.
  for (uint64_t i = 0; i < n; i += step) {
    const uint64_t at = std::min(i, n - step);
    if (three_d)
      step_3d(in, at, to, stride);
    else
      step_2d(in, at, to, stride);
  }
}

#undef QUVEN_LANES

}  // namespace
}  // namespace quven::context_row
