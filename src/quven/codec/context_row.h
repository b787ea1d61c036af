#pragma once
// The per-row loops of the context model, written so that the compiler can
// vectorise them. This file is compiled three times: by context.cpp for any
// x86-64, by context_avx2.cpp with AVX2 and by context_avx512.cpp with
// AVX-512 BW; the vector files use these loops for the predictors and for
// runs too short or strides too narrow for their own feature loops.
// Everything here has internal linkage and calls nothing with external
// linkage, so a vector copy can never stand in for the portable one; the
// copies are reached through the tables of context_kernels.h.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quven/codec/context_kernels.h"

namespace quven::context_row {

namespace {

inline int32_t lesser(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t greater(int32_t a, int32_t b) { return a < b ? b : a; }
inline int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

void predict_2d(const int32_t* __restrict up, const int32_t* __restrict up2, uint64_t n, int32_t* __restrict pred,
                int32_t* __restrict activity, int32_t* __restrict flat) {
  // The row above is padded on both sides; i - 1 on the unsigned index would
  // wrap instead of stepping back.
  const int32_t* left = up - 1;
  const int32_t* right = up + 1;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t nn = up2[i], north = up[i], nw = left[i], ne = right[i];
    pred[i] = north;
    const int32_t sum = magnitude(north - nw) + magnitude(north - ne) + magnitude(nn - north);
    activity[i] = greater(4 * sum / 3, 2) + 2;
    flat[i] = nw == north && ne == north ? north : -1;
  }
}

void predict_3d(const int32_t* __restrict up, const int32_t* __restrict up2, const int32_t* __restrict below,
                const int32_t* __restrict below_up, uint64_t n, int32_t* __restrict pred,
                int32_t* __restrict activity, int32_t* __restrict flat) {
  const int32_t* left = up - 1;
  const int32_t* right = up + 1;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t nn = up2[i], north = up[i], nw = left[i], ne = right[i], p = below[i], pn = below_up[i];
    // N + P - PN, kept between N and P.
    pred[i] = greater(lesser(north + p - pn, greater(north, p)), lesser(north, p));
    const int32_t sum = magnitude(nn - north) + magnitude(north - nw) + magnitude(p - pn) + magnitude(north - ne) +
                        magnitude(north - pn);
    activity[i] = greater(4 * sum / 5, 2) + 2;
    flat[i] = nw == north && ne == north && p == north ? north : -1;
  }
}

// x is about 64 * |d| / activity; q is x up to 32, then grows by 1 per 4 up
// to 160, by 1 per 32 up to 2176, and is 127 beyond. The reciprocal comes in
// 16-bit halves so that both products stay within 32 bits.
void quantise(const int32_t* __restrict v, const int32_t* __restrict pred, const int32_t* __restrict recip_hi,
              const int32_t* __restrict recip_lo, uint64_t n, int8_t* __restrict out) {
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t d = v[i] - pred[i];
    const int32_t a = magnitude(d);
    const int32_t x =
        static_cast<int32_t>((static_cast<uint32_t>(a) * static_cast<uint32_t>(recip_lo[i])) >> 16) + a * recip_hi[i];
    const int32_t q = lesser(lesser(x, ((x - 32) >> 2) + 32), lesser(((x - 160) >> 5) + 64, 127));
    out[i] = static_cast<int8_t>(d < 0 ? -q : q);
  }
}

// One little-endian word per column instead of Count byte stores.
template <uint64_t Count>
void scatter_words(const int8_t* __restrict tmp, uint64_t n, int8_t* __restrict to, uint64_t stride) {
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t word = 0;
    for (uint64_t j = 0; j < Count; ++j) word |= uint32_t{static_cast<uint8_t>(tmp[j * n + i])} << (8 * j);
    std::memcpy(to + i * stride, &word, Count);
  }
}

void scatter(const int8_t* tmp, uint64_t count, uint64_t n, int8_t* to, uint64_t stride) {
  switch (count) {
    case 1: return scatter_words<1>(tmp, n, to, stride);
    case 2: return scatter_words<2>(tmp, n, to, stride);
    case 3: return scatter_words<3>(tmp, n, to, stride);
    default: return scatter_words<4>(tmp, n, to, stride);
  }
}

// Each feature across the row into tmp, then up to four of them into the
// feature rows at once.
void features(const FeatureInputs& in, uint64_t n, int8_t* tmp, int8_t* to, uint64_t stride) {
  constexpr uint64_t group = 4;
  const uint64_t total = in.count + 1;
  for (uint64_t first = 0; first < total; first += group) {
    const uint64_t in_group = std::min(group, total - first);
    for (uint64_t j = 0; j < in_group; ++j) {
      const uint64_t k = first + j;
      if (k < in.count)
        quantise(in.cells[k], in.pred, in.recip_hi, in.recip_lo, n, tmp + j * n);
      else
        std::memcpy(tmp + j * n, in.log_activity, n);
    }
    scatter(tmp, in_group, n, to + first, stride);
  }
}

}  // namespace
}  // namespace quven::context_row
