#pragma once
// CRC-32C (Castagnoli, as in iSCSI). crc32c(b, crc32c(a)) equals the CRC of
// the concatenation a + b, so a checksum can be taken piece by piece.
#include <cstdint>
#include <span>

namespace quven {

uint32_t crc32c(std::span<const uint8_t> data, uint32_t crc = 0);

// The two paths, exposed so that tests can compare them on any machine.
uint32_t crc32c_software(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t crc32c_sse42(std::span<const uint8_t> data, uint32_t crc = 0);  // needs SSE4.2

}  // namespace quven
