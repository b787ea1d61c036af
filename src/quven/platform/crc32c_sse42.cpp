// CRC-32C with the SSE4.2 crc32 instruction. One crc32 has a latency of three
// cycles and a throughput of one, so long inputs run three independent
// streams over adjacent blocks and join them with a precomputed "shift by one
// block" operator.
#include <nmmintrin.h>

#include <array>

#include "quven/platform/byte_cursor.h"
#include "quven/platform/crc32c.h"

namespace quven {
namespace {

constexpr size_t kBlock = 1024;  // bytes per stream per round

uint32_t run(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) c64 = _mm_crc32_u64(c64, load<uint64_t>(p));
  c = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

// shift(x) = the CRC register x carried through kBlock zero bytes. It is linear
// over GF(2), so four byte-indexed tables hold it.
struct ShiftTables {
  std::array<std::array<uint32_t, 256>, 4> t{};

  ShiftTables() {
    std::array<uint32_t, 32> basis{};
    const std::array<uint8_t, kBlock> zeros{};
    for (int bit = 0; bit < 32; ++bit) basis[bit] = run(1u << bit, zeros.data(), kBlock);
    for (int k = 0; k < 4; ++k)
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t s = 0;
        for (int bit = 0; bit < 8; ++bit)
          if ((v >> bit) & 1) s ^= basis[8 * k + bit];
        t[k][v] = s;
      }
  }

  uint32_t shift(uint32_t x) const {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
  }
};

}  // namespace

uint32_t crc32c_sse42(std::span<const uint8_t> data, uint32_t crc) {
  static const ShiftTables tables;
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 3 * kBlock; n -= 3 * kBlock, p += 3 * kBlock) {
    uint64_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < kBlock; i += 8) {
      a = _mm_crc32_u64(a, load<uint64_t>(p + i));
      b = _mm_crc32_u64(b, load<uint64_t>(p + kBlock + i));
      d = _mm_crc32_u64(d, load<uint64_t>(p + 2 * kBlock + i));
    }
    c = tables.shift(tables.shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
        static_cast<uint32_t>(d);
  }
  return ~run(c, p, n);
}

}  // namespace quven
