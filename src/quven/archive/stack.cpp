#include "quven/archive/stack.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace quven {
namespace {

// Rounds half away from zero, then saturates; NaN gives 0.
int64_t round_saturating(double value) {
  const double rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  if (rounded >= 0x1p63) return INT64_MAX;
  if (rounded < -0x1p63) return INT64_MIN;
  return static_cast<int64_t>(rounded);
}

std::vector<uint8_t> text_bytes(const std::optional<std::string>& text) {
  if (!text) return {};
  return {text->begin(), text->end()};
}

}  // namespace

std::array<int64_t, 6> orientation_key(const std::array<double, 6>& cosines) {
  std::array<int64_t, 6> key{};
  for (size_t i = 0; i < 6; ++i) key[i] = round_saturating(cosines[i] * 1000.0);
  return key;
}

int64_t slice_position(const DicomDataset& dataset) {
  if (!dataset.image_orientation || !dataset.image_position) return NO_POSITION;
  const auto& [r0, r1, r2, c0, c1, c2] = *dataset.image_orientation;
  const auto& [p0, p1, p2] = *dataset.image_position;
  // Every product is rounded to double before it is added: the project is
  // built with -ffp-contract=off and without -mfma, so no fused multiply-add
  // changes a position between builds. Keep the order of the operations.
  const double nx = r1 * c2 - r2 * c1;
  const double ny = r2 * c0 - r0 * c2;
  const double nz = r0 * c1 - r1 * c0;
  const double d = (nx * p0 + ny * p1) + nz * p2;
  if (!std::isfinite(d)) return NO_POSITION;
  return round_saturating(d * 10000.0);
}

StackKey StackKey::from_instance(const DicomDataset& dataset, const PixelLayout& layout, uint64_t input_index) {
  StackKey key;
  key.series_uid = text_bytes(dataset.series_instance_uid);
  key.rows = layout.rows;
  key.columns = layout.columns;
  key.bits_stored = layout.bits_stored;
  key.is_signed = layout.is_signed;
  if (dataset.image_orientation) key.orientation = orientation_key(*dataset.image_orientation);
  if (layout.frames >= 2) key.multi_frame = input_index;
  return key;
}

void sort_stack_records(std::vector<PixelRecord>& records) {
  // std::vector<uint8_t> compares bytewise unsigned, a proper prefix first.
  std::sort(records.begin(), records.end(), [](const PixelRecord& a, const PixelRecord& b) {
    return std::tie(a.position, a.instance_number, a.sop_uid, a.input_index) <
           std::tie(b.position, b.instance_number, b.sop_uid, b.input_index);
  });
}

bool needs_single_slice_slabs(const std::vector<PixelRecord>& records) {
  return records.size() >= 2 &&
         std::any_of(records.begin(), records.end(), [](const PixelRecord& r) { return r.position == NO_POSITION; });
}

}  // namespace quven
