// Encoding then decoding any small volume gives it back exactly. The first
// eight bytes choose the shape, the sample format, the tiling and packing; the
// rest are the samples, two bytes each, masked to the format's range (missing
// samples are 0). Rows are up to 40 columns, or, now and then, about as long
// as one or two of the blocks of columns the tile loop codes in, give or take
// 20, so that rows of two and three blocks are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_models.h"
#include "quven/codec/pipeline.h"
#include "quven/codec/tile_walk.h"

namespace {

constexpr size_t kParamBytes = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quven;
  if (size < kParamBytes) return 0;
  const uint64_t blocks = bytes[4] & 8 ? 1 + (bytes[4] >> 4 & 1) : 0;
  const uint64_t slices = 1 + bytes[0] % 4, rows = 1 + bytes[1] % 24;
  const uint64_t columns = blocks ? blocks * kTileBlock - 19 + bytes[2] % 40 : 1 + bytes[2] % 40;
  const uint8_t bits = static_cast<uint8_t>(1 + bytes[3] % 16);
  const bool is_signed = bytes[4] & 1;
  const bool packing = bytes[4] & 2;
  const bool caller_pair = bytes[4] & 4;
  const uint16_t slab = static_cast<uint16_t>(1 + bytes[5] % 5);
  const uint16_t stripe = static_cast<uint16_t>(1 + bytes[6] % 25);
  // A narrow value set makes histogram packing likely.
  const uint32_t spread = bytes[7];

  std::vector<int32_t> samples(slices * rows * columns, 0);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  const uint8_t* in = bytes + kParamBytes;
  const size_t pairs = (size - kParamBytes) / 2;
  for (size_t i = 0; i < std::min(samples.size(), pairs); ++i) {
    uint32_t raw = in[2 * i] | in[2 * i + 1] << 8;
    if (spread & 0x80) raw = (raw % ((spread & 0x7F) + 1)) * (raw >> 12 | 1);
    const uint32_t u = raw & mask;
    samples[i] = is_signed && bits > 0 && (u >> (bits - 1)) ? static_cast<int32_t>(u) - (int32_t{1} << bits)
                                                            : static_cast<int32_t>(u);
  }
  auto volume = Volume::create(slices, rows, columns, bits, is_signed, samples);
  if (!volume) __builtin_trap();

  const ModelPair& pair = caller_pair ? fuzzing::caller_models() : builtin_models();
  const EncodeParams params{1, pair.model_2d.clone(), pair.model_3d.clone(), slab, stripe, packing};
  const auto container = encode_volume(*volume, {}, params);
  if (!container) __builtin_trap();
  const DecodeOptions options{1, &fuzzing::full_list(), uint64_t{1} << 20, true};
  const auto decoded = decode_container(*container, options);
  if (!decoded || decoded->samples() != samples || decoded->bits() != bits || decoded->is_signed() != is_signed ||
      decoded->slices() != slices || decoded->rows() != rows || decoded->columns() != columns)
    __builtin_trap();
  return 0;
}
