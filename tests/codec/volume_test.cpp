/*
 * Checks Volume::create. A table of inputs shows that its validations run in a fixed order and
 * that the first failing one names the error. A second test shows that a valid volume keeps its
 * samples and geometry unchanged.
 */
#include "quven/codec/volume.h"

#include <gtest/gtest.h>

#include <limits>

namespace quven {
namespace {

// Turns the result into one string, "ok" or the error's display text, so each table row compares
// against a single expected message.
std::string volume_error(uint64_t s, uint64_t r, uint64_t c, uint8_t bits, bool is_signed,
                         std::vector<int32_t> samples) {
  auto v = Volume::create(s, r, c, bits, is_signed, std::move(samples));
  return v ? "ok" : v.error().display();
}

TEST(Volume, ChecksRunInOrder) {
  struct Case {
    uint64_t s, r, c;
    uint8_t bits;
    bool is_signed;
    std::vector<int32_t> samples;
    const char* message;
  };
  // 2^33 squared is 2^66, which does not fit in 64 bits; the row still expects the count-mismatch
  // message, with both dimensions printed in full.
  const uint64_t huge = uint64_t{1} << 33;
  // Row order shows check order: the first row's 20 bits are never examined because the zero
  // dimension fails first, and bits are checked before the sample count. The value range follows
  // from bits: unsigned 8 gives [0, 255], signed 8 gives [-128, 127], signed 1 gives [-1, 0]. The
  // first value out of range is the one reported, so 256 rather than 300.
  const Case cases[] = {
      {0, 1, 1, 20, false, {}, "invalid volume: empty dimension"},
      {1, 0, 1, 8, false, {}, "invalid volume: empty dimension"},
      {1, 1, 1, 0, false, {0}, "invalid volume: 0 bits per sample; 1 to 16 are supported"},
      {1, 1, 1, 17, false, {0}, "invalid volume: 17 bits per sample; 1 to 16 are supported"},
      {2, 3, 4, 8, false, std::vector<int32_t>(23), "invalid volume: 23 samples for 2\u00d73\u00d74"},
      {huge, huge, 1, 8, false, {1, 2}, "invalid volume: 2 samples for 8589934592\u00d78589934592\u00d71"},
      {1, 1, 2, 8, false, {256, 300}, "invalid volume: value 256 outside [0, 255]"},
      {1, 1, 2, 8, true, {5, -129}, "invalid volume: value -129 outside [-128, 127]"},
      {1, 1, 3, 1, true, {-1, 0, 1}, "invalid volume: value 1 outside [-1, 0]"},
      {1, 1, 2, 1, true, {-1, 0}, "ok"},
      {1, 1, 2, 16, false, {0, 65535}, "ok"},
      {1, 1, 2, 16, true, {-32768, 32767}, "ok"},
      {1, 1, 1, 16, false, {-1}, "invalid volume: value -1 outside [0, 65535]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(volume_error(c.s, c.r, c.c, c.bits, c.is_signed, c.samples), c.message);
}

TEST(Volume, KeepsSamplesAndGeometry) {
  auto v = Volume::create(2, 1, 2, 12, false, {1, 2, 3, 4095});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->samples(), (std::vector<int32_t>{1, 2, 3, 4095}));
  EXPECT_EQ(v->slices(), 2u);
  EXPECT_EQ(v->rows(), 1u);
  EXPECT_EQ(v->columns(), 2u);
  EXPECT_EQ(v->bits(), 12);
  EXPECT_FALSE(v->is_signed());
}

}  // namespace
}  // namespace quven
