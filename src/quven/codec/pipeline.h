#pragma once
// The codec's front door: a Volume to a container and back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quven/codec/container.h"
#include "quven/codec/error.h"
#include "quven/codec/model.h"
#include "quven/codec/volume.h"

namespace quven {

// Tiles of 32 slices by 512 rows unless the caller asks otherwise.
inline constexpr uint16_t kDefaultSlab = 32;
inline constexpr uint16_t kDefaultStripe = 512;
// The most samples decode and unpacking accept in one container.
inline constexpr uint64_t kMaxDecodeSamples = uint64_t{1} << 34;

struct EncodeParams {
  std::optional<uint64_t> threads;  // absent: the caller's pool; 1: sequential; n: a pool of n (0: default size)
  PredictorModel model_2d;
  PredictorModel model_3d;
  uint16_t slab = kDefaultSlab;
  uint16_t stripe = kDefaultStripe;
  bool packing = true;
};

struct DecodeOptions {
  std::optional<uint64_t> threads;
  const ModelProvider* models = nullptr;     // required
  uint64_t max_samples = kMaxDecodeSamples;  // largest slices * rows * columns accepted
  bool verify = true;                        // compare the samples' SHA-256; tile checksums are always checked
};

// How symbols stand for values: min_value + table[s] with a table, else min_value + s.
struct ValueMapping {
  std::optional<std::vector<uint32_t>> table;
  int32_t min_value = 0;
  uint32_t max_symbol = 0;

  int32_t value(uint32_t symbol) const {
    return min_value + static_cast<int32_t>(table ? (*table)[symbol] : symbol);
  }
};

// One tile of the grid; a tile spans all columns.
struct TileRect {
  uint64_t first_slice = 0;
  uint64_t first_row = 0;
  uint64_t slices = 0;
  uint64_t rows = 0;
};

// What every decoding task of one container reads; shared read-only.
struct DecodeContext {
  const ContainerHeader& header;
  const PredictorModel& model_2d;
  const PredictorModel& model_3d;
  const std::vector<TileRect>& tiles;
  const ValueMapping& mapping;
  std::span<const uint8_t> data;  // the container bytes after the header
};

// Besides the request checks, refuses (InvalidVolume) a 2-D model in the 3-D
// role when tiles hold more than one slice, and a tiling whose header would
// not fit its 32-bit length field. The bytes never depend on the threads.
Result<std::vector<uint8_t>> encode_volume(const Volume& volume, std::span<const uint8_t> metadata,
                                           const EncodeParams& params);
// Every tile is decoded; the error returned is that of the lowest failing
// tile, whatever the threads.
Result<Volume> decode_container(std::span<const uint8_t> data, const DecodeOptions& options);

// SHA-256 of every sample's low 16 bits, little-endian, in index order.
std::array<uint8_t, 32> volume_sha256(const Volume& volume);

// Slab by slab, top to bottom within a slab. slab or stripe 0 is fatal.
std::vector<TileRect> build_tile_grid(uint64_t slices, uint64_t rows, uint64_t slab, uint64_t stripe);

}  // namespace quven
