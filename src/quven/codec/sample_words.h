#pragma once
// Samples as the tile checksums and the volume digest take them: the low 16
// bits of every value, little-endian, two bytes per sample whatever the bits
// per sample. They are converted a chunk at a time, so the scratch stays at
// 8 KiB however large the volume.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "quven/platform/byte_cursor.h"

namespace quven {

// Calls consume(bytes) with the words of value(sample) for every sample, in
// order, 4096 samples at a time.
template <typename Value, typename Consume>
void for_each_word_chunk(std::span<const int32_t> samples, Value value, Consume consume) {
  constexpr size_t kChunk = 4096;
  std::array<uint8_t, 2 * kChunk> bytes;
  for (size_t start = 0; start < samples.size(); start += kChunk) {
    const size_t n = std::min(kChunk, samples.size() - start);
    // Unsigned wrap-around gives a negative value's two's complement.
    for (size_t i = 0; i < n; ++i)
      store(bytes.data() + 2 * i, static_cast<uint16_t>(static_cast<uint32_t>(value(samples[start + i]))));
    consume(std::span<const uint8_t>(bytes.data(), 2 * n));
  }
}

}  // namespace quven
