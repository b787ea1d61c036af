#pragma once
// The container: a header (geometry, sample format, value mapping, tiling,
// model ids, SHA-256 of the samples, packing table, metadata, tile table,
// header CRC-32C) followed by the tile streams back to back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quven/codec/error.h"
#include "quven/codec/model_id.h"

namespace quven {

inline constexpr std::array<uint8_t, 4> kContainerMagic = {0x89, 'Q', 'V', 'N'};
inline constexpr uint64_t kMaxMetadataBytes = uint64_t{1} << 24;
// Bytes of the fixed fields up to and including rest_length.
inline constexpr uint64_t kContainerPrefixBytes = 44;

struct TileEntry {
  uint64_t offset = 0;  // from the end of the header
  uint32_t length = 0;
  uint32_t stream_crc = 0;
  uint32_t sample_crc = 0;
};

struct ContainerHeader {
  uint16_t version = 1;
  uint32_t slices = 0, rows = 0, columns = 0;
  uint8_t bits = 0;
  bool is_signed = false;
  int32_t min_value = 0;
  uint32_t max_symbol = 0;
  uint16_t slab = 0, stripe = 0;
  ModelId model_2d{}, model_3d{};
  std::array<uint8_t, 32> sha256{};
  std::vector<uint8_t> packing_table;  // the coded stream, empty when absent
  std::vector<uint8_t> metadata;
  std::vector<TileEntry> tile_table;
  uint64_t header_len = 0;  // offset of the first tile stream
};

// Reads and checks the header only; never looks at the tile streams.
// max_samples bounds slices * rows * columns (UINT64_MAX: no limit).
Result<ContainerHeader> parse_container_header(std::span<const uint8_t> data, uint64_t max_samples);

// The rest_length field, 76 + P + M + 20 * T, or nothing when it does not
// fit its 32 bits (then the tile count does not fit either).
std::optional<uint32_t> container_rest_length(uint64_t packing_length, uint64_t metadata_length,
                                              uint64_t tile_count);

// Appends the header for `header` to `out`. Its tile_table, packing_table
// and metadata must be filled and container_rest_length must accept their
// sizes; header_len is not read.
void write_container_header(const ContainerHeader& header, std::vector<uint8_t>& out);

// The packing table: which offsets 0 to L occur, L the last one listed.
// `table` is ascending and not empty.
std::vector<uint8_t> write_packing_table(std::span<const uint32_t> table);
Result<std::vector<uint32_t>> read_packing_table(std::span<const uint8_t> stream, uint32_t max_symbol);

}  // namespace quven
