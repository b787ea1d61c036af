// SHA-256 block compression with the x86 SHA extensions. sha256rnds2 keeps
// the working variables as two vectors, ABEF and CDGH (A in the top lane), and
// does two rounds per instruction from the low two lanes of its message
// operand; sha256msg1/msg2 expand the schedule four words at a time.
#include <immintrin.h>

#include "quven/codec/sha256.h"

namespace quven {

void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks, uint64_t n) {
  if (n == 0) return;
  // Reverses the bytes of each 32-bit lane: the message words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // {a,b,c,d}, {e,f,g,h} (lane 0 first) -> ABEF = {f,e,b,a}, CDGH = {h,g,d,c}.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);  // {b,a,d,c}
  efgh = _mm_shuffle_epi32(efgh, 0x1B);  // {h,g,f,e}
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

  for (uint64_t block = 0; block < n; ++block, blocks += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    // m[g % 4] holds schedule words 4g..4g+3 when group g of four rounds runs.
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                              byte_swap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] for t = 4g..4g+3.
        const __m128i w_minus_7 = _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4);
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]), w_minus_7);
        m[g % 4] = _mm_sha256msg2_epu32(partial, m[(g + 3) % 4]);
      }
      const __m128i wk = _mm_add_epi32(
          m[g % 4],
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants.data() + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Back to {a,b,c,d}, {e,f,g,h}.
  const __m128i ab_ef = _mm_shuffle_epi32(abef, 0x1B);  // {a,b,e,f}
  const __m128i gh_cd = _mm_shuffle_epi32(cdgh, 0xB1);  // {g,h,c,d}
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(ab_ef, gh_cd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(gh_cd, ab_ef, 8));
}

}  // namespace quven
