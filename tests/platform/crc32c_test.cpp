/*
 * Checks each CRC-32C path (software, the dispatching crc32c, and SSE4.2 where the processor has
 * it) against the standard check value and against each other. The second argument is a running
 * CRC. Passing a prefix's CRC as the start for the rest must therefore give the CRC of the whole
 * buffer.
 */
#include "quven/platform/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "quven/platform/cpu.h"

namespace quven {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using CrcPath = uint32_t (*)(std::span<const uint8_t>, uint32_t);

std::vector<CrcPath> paths() {
  std::vector<CrcPath> p = {crc32c_software, crc32c};
  // The hardware path is tested only where cpu_features reports SSE4.2.
  if (cpu_features().sse42) p.push_back(crc32c_sse42);
  return p;
}

TEST(Crc32c, CheckValueOnEveryPath) {
  for (CrcPath f : paths()) {
    EXPECT_EQ(f(bytes("123456789"), 0), 0xE3069283u);
    // Empty input leaves the start value 0 unchanged.
    EXPECT_EQ(f({}, 0), 0u);
  }
}

TEST(Crc32c, PathsAgreeOnRandomBuffersAndSplits) {
  // A fixed seed keeps the buffers and split points the same on every run.
  std::mt19937 rng(7);
  // Lengths around the hardware path's three-block rounds (3 * 1024 bytes).
  for (size_t length : {1u, 7u, 8u, 9u, 1023u, 3071u, 3072u, 3073u, 6144u, 10000u, 70001u}) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t expected = crc32c_software(data);
    // The cut lies in 0..length inclusive, so either part of the split may be empty.
    const size_t cut = rng() % (length + 1);
    const std::span<const uint8_t> all(data);
    for (CrcPath f : paths()) {
      EXPECT_EQ(f(all, 0), expected) << length;
      EXPECT_EQ(f(all.subspan(cut), f(all.first(cut), 0)), expected) << length << " split at " << cut;
    }
  }
}

}  // namespace
}  // namespace quven
