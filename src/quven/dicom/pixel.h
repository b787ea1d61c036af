#pragma once
// Native pixel data as the volume codec needs it: one signed sample per pixel
// (the stored bits only), plus what it takes to rebuild every other bit of the
// value exactly: a bit convention, a correction plane where the words follow
// none, and the bytes beyond the frames.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel_error.h"

namespace quven {

struct PixelLayout {
  uint32_t rows = 0;     // 1 to 65535
  uint32_t columns = 0;  // 1 to 65535
  uint32_t frames = 0;   // at least 1
  uint8_t bits_allocated = 0;  // 8 or 16: the width of one word
  uint8_t bits_stored = 0;     // 1 to bits_allocated
  uint8_t high_bit = 0;        // bits_stored - 1 to bits_allocated - 1
  bool is_signed = false;      // the stored bits are two's complement
  bool big_endian = false;     // 16-bit words most significant byte first

  // Checks the pixel module of a data set; only ExplicitVrBigEndian of the
  // syntax matters.
  static std::expected<PixelLayout, PixelError> from_dataset(const DicomDataset& dataset, TransferSyntax syntax);

  friend bool operator==(const PixelLayout&, const PixelLayout&) = default;
};

// How the bits of a word outside the stored ones are rebuilt from its sample.
// The archive stores the enumerator's value: the order is part of its format.
enum class BitConvention : uint8_t {
  Clean,         // all zero
  SignExtended,  // copies of the sign above the high bit, zero below the sample
  Irregular,     // no rule: the plane holds them
};

struct SplitPixels {
  std::vector<int32_t> samples;               // one per word, in stored order
  std::optional<std::vector<uint16_t>> plane;  // Irregular only: word XOR clean word
  std::vector<uint8_t> trailing;              // value bytes beyond the frames
  BitConvention convention = BitConvention::Clean;
};

// `value` is the pixel data value; it may be longer than the frames need.
std::expected<SplitPixels, PixelError> split_pixels(const PixelLayout& layout, std::span<const uint8_t> value);

// The exact inverse of split_pixels. The split must match the layout (sample
// count, and a plane of the same count for Irregular): a mismatch is a fatal
// program error. Samples are masked to the stored bits, not range-checked.
std::vector<uint8_t> join_pixels(const PixelLayout& layout, const SplitPixels& split);

}  // namespace quven
