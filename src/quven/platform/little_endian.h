#pragma once
// Little-endian integers of the container, model-file and archive formats.
// Loads take the position of a field the caller has checked to lie inside
// the data.
#include <cstdint>
#include <span>
#include <vector>

namespace quven {

inline uint16_t load16(std::span<const uint8_t> d, uint64_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}
inline uint32_t load32(std::span<const uint8_t> d, uint64_t at) {
  return load16(d, at) | uint32_t{load16(d, at + 2)} << 16;
}
inline uint64_t load64(std::span<const uint8_t> d, uint64_t at) {
  return load32(d, at) | uint64_t{load32(d, at + 4)} << 32;
}

// Appends the value's sizeof(T) bytes, least significant first.
template <typename T>
void store(std::vector<uint8_t>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Overwrites sizeof(T) bytes at `at`.
template <typename T>
void store_at(std::vector<uint8_t>& out, size_t at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

}  // namespace quven
