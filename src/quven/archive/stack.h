#pragma once
// Which coded files form one stack (one volume of the codec), and the order
// of the slices within it. Nothing here is written to the archive: it keeps
// only each file's stack index and first slice.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"

namespace quven {

// The position of a file without a usable slice position; it sorts first.
inline constexpr int64_t NO_POSITION = INT64_MIN;

// Files share a stack only when every field agrees; the order of stacks is
// the lexicographic order of the fields as declared (byte vectors bytewise
// unsigned with a proper prefix first, absent optionals first).
struct StackKey {
  std::vector<uint8_t> series_uid;  // empty when absent
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint8_t bits_stored = 0;
  bool is_signed = false;
  std::optional<std::array<int64_t, 6>> orientation;  // orientation_key of the cosines
  std::optional<uint64_t> multi_frame;                // the input index of a file of two or more frames

  static StackKey from_instance(const DicomDataset& dataset, const PixelLayout& layout, uint64_t input_index);

  friend auto operator<=>(const StackKey&, const StackKey&) = default;
};

// Each cosine times 1000, rounded half away from zero, saturated to int64
// (NaN gives 0): cosines that agree to three decimals give equal keys.
std::array<int64_t, 6> orientation_key(const std::array<double, 6>& cosines);

// The distance along the slice normal in units of 1e-4 (0.1 µm for positions
// in millimetres), or NO_POSITION without orientation and position or when
// the distance is not finite.
int64_t slice_position(const DicomDataset& dataset);

// One coded file of a stack. The prefix and suffix view the input file, which
// the packer's caller keeps alive.
struct PixelRecord {
  SplitPixels pixels;
  int64_t position = NO_POSITION;
  int64_t instance_number = 0;  // 0 when absent
  std::vector<uint8_t> sop_uid;  // empty when absent
  uint64_t input_index = 0;
  std::span<const uint8_t> prefix;  // the file up to the pixel data value
  std::span<const uint8_t> suffix;  // the file after the pixel data value
  PixelLayout layout;
};

// Slice order: position, instance number, SOP instance UID bytes, input
// index. Input indices differ, so the order is total.
void sort_stack_records(std::vector<PixelRecord>& records);

// A stack of several files of which one has no position is coded one slice
// per tile, since its slices need not be neighbours in space.
bool needs_single_slice_slabs(const std::vector<PixelRecord>& records);

}  // namespace quven
