#pragma once
// The coding of one tile into one range-coded stream, and back.
#include <cstdint>
#include <span>
#include <vector>

#include "quven/codec/error.h"
#include "quven/codec/pipeline.h"

namespace quven {

struct EncodedTile {
  std::vector<uint8_t> stream;
  uint32_t sample_crc = 0;
};

// symbols: the whole volume's symbols, (slice, row, column) order.
EncodedTile encode_tile(std::span<const TileRect> tiles, uint64_t index, uint64_t columns,
                        std::span<const int32_t> symbols, uint64_t volume_rows, const EncodeParams& params,
                        int64_t max_symbol, const ValueMapping& mapping);

// The tile's symbols in (slice, row, column) order within the tile.
Result<std::vector<int32_t>> decode_tile(const DecodeContext& context, uint64_t index, uint64_t columns,
                                         int64_t max_symbol);

// At least the bytes one encode_tile or decode_tile task holds at once for
// this tile: its planes, its samples, its stream and the per-block buffers;
// UINT64_MAX when that does not fit 64 bits.
uint64_t tile_working_set(const TileRect& rect, uint64_t columns);

// CRC-32C of the values of `symbols`, each as a 16-bit little-endian word.
uint32_t tile_sample_crc(std::span<const int32_t> symbols, const ValueMapping& mapping);

}  // namespace quven
