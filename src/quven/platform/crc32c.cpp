/*
 * Computes CRC-32C with slicing-by-8 tables built at compile time, and routes crc32c to the SSE4.2
 * path or to this software one, chosen once per process from the processor's features.
 */
#include "quven/platform/crc32c.h"

#include <array>
#include <cstring>

#include "quven/platform/cpu.h"

namespace quven {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

// Slicing-by-8: table[k][b] is the CRC register after byte b followed by k
// zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // One bit per step: shift right and xor in the polynomial when the low bit was set; 0u - (c &
    // 1) makes that mask all ones or all zeros.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (kPolynomial & (0u - (c & 1)));
    t[0][b] = c;
  }
  // Each table extends the one before it by one zero byte.
  for (uint32_t b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr auto kTables = make_tables();

using CrcFunction = uint32_t (*)(std::span<const uint8_t>, uint32_t);

CrcFunction choose() { return cpu_features().sse42 ? crc32c_sse42 : crc32c_software; }

}  // namespace

uint32_t crc32c_software(std::span<const uint8_t> data, uint32_t crc) {
  // Inverting on entry and exit lets an earlier result be passed as crc to continue it.
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    // The first of the eight bytes is followed by seven more, so it goes through table 7; the last
    // is followed by none and goes through table 0.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return ~c;
}

uint32_t crc32c(std::span<const uint8_t> data, uint32_t crc) {
  static const CrcFunction function = choose();
  return function(data, crc);
}

}  // namespace quven
