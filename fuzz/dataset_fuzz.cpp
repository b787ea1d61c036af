// A DICOM file from anywhere: the reader, and for native pixel data what the
// packer does next (layout, split, and the join that must undo the split).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quven;
  const std::span<const uint8_t> data(bytes, size);
  const auto dataset = parse_dataset(data);
  if (!dataset || dataset->pixel_data_kind != PixelDataKind::Native) return 0;
  if (dataset->pixel_value_offset > dataset->pixel_value_end || dataset->pixel_value_end > size) __builtin_trap();
  const auto layout = PixelLayout::from_dataset(*dataset, dataset->transfer_syntax);
  if (!layout) return 0;
  const auto value = data.subspan(dataset->pixel_value_offset, dataset->pixel_value_end - dataset->pixel_value_offset);
  const auto split = split_pixels(*layout, value);
  if (!split) return 0;
  const std::vector<uint8_t> joined = join_pixels(*layout, *split);
  if (!std::equal(joined.begin(), joined.end(), value.begin(), value.end())) __builtin_trap();
  return 0;
}
