// The context model's row loops compiled for AVX2, with a quantiser written
// for it; reached only through kAvx2Kernels, which context.cpp picks when the
// processor has AVX2.
#include <immintrin.h>

#include "quven/codec/context_row.h"

namespace quven::context_row {
namespace {

// The quantiser of context_row.h, eight columns at a time with 16-bit
// multiplies. Per column, in scalar terms: a = |v - pred|; x = ((a *
// recip_lo) >> 16) + a * recip_hi; q = min(x, ((x - 32) >> 2) + 32,
// ((x - 160) >> 5) + 64, 127); out = d < 0 ? -q : q.
//
// Every value sits in the low half of a 32-bit lane with a zero high half,
// so the 16-bit multiplies give the 32-bit products: (a * recip_lo) >> 16 is
// the high half of a 16 by 16 bit product, exactly. a * recip_hi may not fit
// 16 bits, but q is 127 for every x from 2176 on, and recip_hi is at most 16:
// where it is not 0, a is capped at 2176 first, which keeps q (x stays at
// least 2176) and the product below 2^16; where it is 0 the product is 0.
void quantise_avx2(const int32_t* __restrict v, const int32_t* __restrict pred, const int32_t* __restrict recip_hi,
                   const int32_t* __restrict recip_lo, uint64_t n, int8_t* __restrict out) {
  const __m256i saturated = _mm256_set1_epi32(2176);
  const __m256i uncapped = _mm256_set1_epi32(0xFFFF);
  const auto eight = [&](uint64_t i) {
    const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + i)));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip_hi + i));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip_lo + i));
    const __m256i limit = _mm256_blendv_epi8(saturated, uncapped, _mm256_cmpeq_epi32(hi, _mm256_setzero_si256()));
    const __m256i a = _mm256_min_epi32(_mm256_abs_epi32(d), limit);
    __m256i x = _mm256_add_epi32(_mm256_mulhi_epu16(a, lo), _mm256_mullo_epi16(a, hi));
    x = _mm256_min_epi32(x, saturated);
    const __m256i fine = _mm256_add_epi32(_mm256_srai_epi32(_mm256_sub_epi32(x, _mm256_set1_epi32(32)), 2),
                                          _mm256_set1_epi32(32));
    const __m256i coarse = _mm256_add_epi32(_mm256_srai_epi32(_mm256_sub_epi32(x, _mm256_set1_epi32(160)), 5),
                                            _mm256_set1_epi32(64));
    const __m256i q = _mm256_min_epi32(_mm256_min_epi32(x, fine), _mm256_min_epi32(coarse, _mm256_set1_epi32(127)));
    return _mm256_sign_epi32(q, d);  // q is 0 where d is
  };
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Two sets of eight, narrowed to 16 int8 values in column order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(eight(i), eight(i + 8)), 0xD8);
    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  quantise(v + i, pred + i, recip_hi + i, recip_lo + i, n - i, out + i);
}

}  // namespace

const Kernels kAvx2Kernels = {predict_2d, predict_3d, quantise_avx2, scatter};

}  // namespace quven::context_row
