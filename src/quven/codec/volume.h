#pragma once
// The samples of one image volume with its geometry and sample format.
// Volume::create is the only way to make one, so every Volume holds samples
// within the range of its bits and signedness.
#include <cstdint>
#include <vector>

#include "quven/codec/error.h"

namespace quven {

class Volume {
 public:
  // Checks, in order: no empty dimension, bits from 1 to 16, the sample count
  // matches the dimensions, every sample inside the format's range.
  static Result<Volume> create(uint64_t slices, uint64_t rows, uint64_t columns, uint8_t bits,
                               bool is_signed, std::vector<int32_t> samples);

  // Slice-major: sample (s, r, c) is at (s * rows + r) * columns + c.
  const std::vector<int32_t>& samples() const { return samples_; }
  std::vector<int32_t> take_samples() && { return std::move(samples_); }
  uint64_t slices() const { return slices_; }
  uint64_t rows() const { return rows_; }
  uint64_t columns() const { return columns_; }
  bool is_signed() const { return signed_; }
  uint8_t bits() const { return bits_; }

  int64_t min_value() const { return format_min(bits_, signed_); }
  int64_t max_value() const { return format_max(bits_, signed_); }
  static int64_t format_min(uint8_t bits, bool is_signed) {
    return is_signed ? -(int64_t{1} << (bits - 1)) : 0;
  }
  static int64_t format_max(uint8_t bits, bool is_signed) {
    return is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
  }

 private:
  Volume() = default;

  std::vector<int32_t> samples_;
  uint64_t slices_ = 0, rows_ = 0, columns_ = 0;
  bool signed_ = false;
  uint8_t bits_ = 0;
};

}  // namespace quven
