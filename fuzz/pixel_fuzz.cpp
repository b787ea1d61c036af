// The pixel layout and the lossless split: the first 16 bytes make the pixel
// module of a data set and the syntax, the rest is the pixel data value. For
// every accepted layout, joining the split must give the value back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"

namespace {

constexpr size_t kLayoutBytes = 16;

// Byte `at` picks absent or one of a few telling values, so that most inputs
// get near the accepted layouts.
std::optional<uint16_t> attribute(const uint8_t* b, size_t at, std::initializer_list<uint16_t> usual) {
  const uint8_t pick = b[at];
  if (pick & 0x80) return std::nullopt;
  if (pick & 0x40) return static_cast<uint16_t>(b[at + 1] | (pick & 0x3F) << 8);
  return *(usual.begin() + pick % usual.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quven;
  if (size < kLayoutBytes) return 0;
  DicomDataset d;
  d.samples_per_pixel = attribute(bytes, 0, {1, 1, 3, 0});
  d.rows = attribute(bytes, 2, {1, 2, 3, 4, 7, 16, 0});
  d.columns = attribute(bytes, 4, {1, 2, 3, 5, 8, 0});
  d.bits_allocated = attribute(bytes, 6, {8, 16, 16, 12, 32});
  d.bits_stored = attribute(bytes, 8, {8, 12, 16, 1, 7, 15, 0, 17});
  d.high_bit = attribute(bytes, 10, {7, 11, 15, 0, 6, 14, 16});
  d.pixel_representation = attribute(bytes, 12, {0, 1, 2});
  if (bytes[13] & 1) d.number_of_frames = bytes[13] >> 1;
  const TransferSyntax syntax = static_cast<TransferSyntax>(bytes[14] % 4);
  const std::span<const uint8_t> value(bytes + kLayoutBytes, size - kLayoutBytes);

  const auto layout = PixelLayout::from_dataset(d, syntax);
  if (!layout) return 0;
  const auto split = split_pixels(*layout, value);
  if (!split) return 0;
  const std::vector<uint8_t> joined = join_pixels(*layout, *split);
  if (!std::equal(joined.begin(), joined.end(), value.begin(), value.end())) __builtin_trap();
  return 0;
}
