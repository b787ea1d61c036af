/*
 * Validates geometry, sample format and every sample before building a Volume. The first failed
 * check comes back as an invalid_volume error whose text names the numbers involved. Only after
 * all checks pass are the samples moved into the private fields.
 */
#include "quven/codec/volume.h"

#include <algorithm>

namespace quven {

Result<Volume> Volume::create(uint64_t slices, uint64_t rows, uint64_t columns, uint8_t bits,
                              bool is_signed, std::vector<int32_t> samples) {
  if (slices == 0 || rows == 0 || columns == 0) return std::unexpected(CodecError::invalid_volume("empty dimension"));
  if (bits < 1 || bits > 16)
    return std::unexpected(CodecError::invalid_volume(std::to_string(bits) +
                                                      " bits per sample; 1 to 16 are supported"));
  uint64_t plane = 0, count = 0;
  // Both products are overflow-checked, and an overflow fails the same way as a wrong count: 2
  // slices × 3 rows × 4 columns needs exactly 24 samples.
  if (__builtin_mul_overflow(slices, rows, &plane) || __builtin_mul_overflow(plane, columns, &count) ||
      count != samples.size())
    return std::unexpected(CodecError::invalid_volume(
        std::to_string(samples.size()) + " samples for " + std::to_string(slices) + "\u00d7" +
        std::to_string(rows) + "\u00d7" + std::to_string(columns)));
  // For 12 bits the range is [-2048, 2047] when signed and [0, 4095] when unsigned, compared as
  // int64 so no sample can wrap.
  const int64_t lo = format_min(bits, is_signed), hi = format_max(bits, is_signed);
  const auto outside = std::find_if(samples.begin(), samples.end(), [&](int32_t v) { return v < lo || v > hi; });
  if (outside != samples.end())
    return std::unexpected(CodecError::invalid_volume("value " + std::to_string(*outside) + " outside [" +
                                                      std::to_string(lo) + ", " + std::to_string(hi) + "]"));
  Volume v;
  v.samples_ = std::move(samples);
  v.slices_ = slices;
  v.rows_ = rows;
  v.columns_ = columns;
  v.signed_ = is_signed;
  v.bits_ = bits;
  return v;
}

}  // namespace quven
