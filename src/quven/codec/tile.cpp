/*
 * Codes one rectangular tile of a volume's symbols into its own range-coded stream and back. Both
 * directions write or read the first symbol raw, then hand code_tile a Side: EncodeSide reads a
 * contiguous copy of the tile and encodes, DecodeSide decodes and appends each finished block to
 * the output. decode_tile checks the stream's CRC before decoding and the CRC of the samples,
 * mapped back to values, after it, so a stream that decodes without error can still fail.
 */
#include "quven/codec/tile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "quven/codec/residual.h"
#include "quven/codec/sample_words.h"
#include "quven/codec/tile_walk.h"
#include "quven/nn/network.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// Upper bound for max_symbol; with it the raw first symbol takes at most 16 bits.
constexpr int64_t kLargestSymbol = 65535;

// The first symbol is sent raw in as many bits as max_symbol has, at least 1.
uint32_t first_symbol_bits(int64_t max_symbol) {
  // For example max_symbol 0 gives 1 bit, 255 gives 8 and 256 gives 9.
  return std::max(1u, static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(max_symbol))));
}

// Invariants the models of a tile must meet; parse_model guarantees them for
// model files, the pipeline refuses a 2-D model file in the 3-D role before
// any tile of two or more slices is coded.
void check_models(const PredictorModel& model_2d, const PredictorModel& model_3d, uint64_t slices,
                  int64_t max_symbol) {
  if (max_symbol < 0 || max_symbol > kLargestSymbol) fatal("tile max_symbol outside 0 to 65535");
  for (const PredictorModel* model : {&model_2d, &model_3d}) {
    if (model->network.outputs() != kNetworkOutputs) fatal("tile model network does not have 6 outputs");
    if (model->head_shift < 1 || model->head_shift > 30) fatal("tile model head shift outside 1 to 30");
  }
  // The 3-D model is only read from the second slice on, so a one-slice tile skips this check.
  if (slices >= 2 && model_3d.network.input_stride() < kFeatures3d)
    fatal("the 3-D role's model is too narrow for the 3-D context");
}

struct EncodeSide {
  TileEncoder& tile;
  int64_t max_symbol;

  int32_t sample(uint64_t slice, uint64_t row, uint64_t column) const {
    return tile.symbols[(slice * tile.rows + row) * tile.columns + column];
  }
  bool run(BitModel& model, int32_t w, uint64_t slice, uint64_t row, uint64_t column) {
    const bool hit = sample(slice, row, column) == w;
    // A hit is coded as bit 0 and a miss as 1; DecodeSide::run inverts the decoded bit to match.
    tile.encoder.encode_bit(model, !hit);
    return hit;
  }
  int32_t regular(AdaptiveState& state, int64_t mu, int64_t s, uint64_t slice, uint64_t row, uint64_t column) {
    return encode_residual(tile, state, mu, s, slice, row, column);
  }
  // The encoder already has every sample, so finished blocks need no handling.
  void block_done(const RowContext&, const int32_t*, uint64_t, uint64_t, uint64_t, uint64_t) {}
};

struct DecodeSide {
  TileDecoder& tile;
  std::vector<int32_t>& output;
  int64_t max_symbol;

  // The decoder learns only the bit; on a hit code_tile takes W as the sample itself.
  bool run(BitModel& model, int32_t, uint64_t, uint64_t, uint64_t) { return !tile.decoder.decode_bit(model); }
  Result<int32_t> regular(AdaptiveState& state, int64_t mu, int64_t s, uint64_t, uint64_t, uint64_t) {
    return decode_residual(tile, state, mu, s);
  }
  // Blocks arrive in slice, row, column order, so appending builds the tile's symbols in that
  // order; cells is indexed by column, so first selects the block's columns.
  void block_done(const RowContext&, const int32_t* cells, uint64_t first, uint64_t count, uint64_t, uint64_t) {
    output.insert(output.end(), cells + first, cells + first + count);
  }
};

uint64_t tile_samples(const TileRect& rect, uint64_t columns) {
  uint64_t n = 0;
  // Rejecting an empty tile also guarantees that copy[0] and the first symbol exist.
  if (rect.slices == 0 || rect.rows == 0 || columns == 0 || __builtin_mul_overflow(rect.slices, rect.rows, &n) ||
      __builtin_mul_overflow(n, columns, &n))
    fatal("tile extent empty or larger than 2^64 samples");
  return n;
}

// The row context, network scratch and outputs of one block and the
// adaptive states, with room to spare.
constexpr uint64_t kTileFixedBytes = uint64_t{1} << 20;

}  // namespace

// Counts five bytes per sample, four per cell of the margined planes, plus the fixed allowance;
// any overflow saturates to UINT64_MAX.
uint64_t tile_working_set(const TileRect& rect, uint64_t columns) {
  constexpr uint64_t margins = 2 * ContextPlane::kMargin;
  // A sample of the tile's copy or output (4 bytes) and of its stream's
  // reserve (1 byte); a plane cell (4 bytes).
  uint64_t samples = 0, cells = 0, bytes = 0;
  if (__builtin_mul_overflow(rect.slices, rect.rows, &samples) || __builtin_mul_overflow(samples, columns, &samples) ||
      __builtin_mul_overflow(rect.rows + margins, columns + margins, &cells) ||
      __builtin_mul_overflow(cells, tile_planes(rect.slices), &cells) || __builtin_mul_overflow(samples, 5, &samples) ||
      __builtin_mul_overflow(cells, 4, &cells) || __builtin_add_overflow(samples, cells, &bytes) ||
      __builtin_add_overflow(bytes, kTileFixedBytes, &bytes))
    return UINT64_MAX;
  return bytes;
}

EncodedTile encode_tile(std::span<const TileRect> tiles, uint64_t index, uint64_t columns,
                        std::span<const int32_t> symbols, uint64_t volume_rows, const EncodeParams& params,
                        int64_t max_symbol, const ValueMapping& mapping) {
  if (index >= tiles.size()) fatal("tile index outside the grid");
  const TileRect& rect = tiles[index];
  const uint64_t n = tile_samples(rect, columns);
  uint64_t slice_end = 0, row_end = 0, volume_end = 0;
  // The tile spans all columns; its end row must lie within volume_rows and the end of its last
  // slice within symbols, each sum and product checked for overflow.
  if (__builtin_add_overflow(rect.first_slice, rect.slices, &slice_end) ||
      __builtin_add_overflow(rect.first_row, rect.rows, &row_end) || row_end > volume_rows ||
      __builtin_mul_overflow(slice_end, volume_rows, &volume_end) ||
      __builtin_mul_overflow(volume_end, columns, &volume_end) || volume_end > symbols.size())
    fatal("tile outside the volume");
  check_models(params.model_2d, params.model_3d, rect.slices, max_symbol);

  // A contiguous copy lets samples be indexed as (slice * rows + row) * columns + column within
  // the tile.
  std::vector<int32_t> copy(n);
  int32_t low = 0, high = 0;
  for (uint64_t z = 0; z < rect.slices; ++z)
    for (uint64_t y = 0; y < rect.rows; ++y) {
      const int32_t* from = symbols.data() + ((rect.first_slice + z) * volume_rows + rect.first_row + y) * columns;
      int32_t* to = copy.data() + (z * rect.rows + y) * columns;
      for (uint64_t i = 0; i < columns; ++i) {
        to[i] = from[i];
        low = std::min(low, from[i]);
        high = std::max(high, from[i]);
      }
    }
  if (low < 0 || high > max_symbol) fatal("tile symbol outside 0 to max_symbol");

  TileEncoder tile{RangeEncoder(n), copy, rect.first_slice, rect.first_row, rect.slices, rect.rows, columns};
  const int32_t first = copy[0];
  // The same first symbol also fills the margins above each slice in code_tile, so the decoder
  // must read it before walking.
  tile.encoder.encode_bits(static_cast<uint32_t>(first), first_symbol_bits(max_symbol));
  EncodeSide side{tile, max_symbol};
  code_tile(side, params.model_2d, params.model_3d, rect.slices, rect.rows, columns, first);
  // The CRC is taken over the copy mapped back to values, the same way decode_tile recomputes it
  // from its output.
  return EncodedTile{std::move(tile.encoder).finish(), tile_sample_crc(copy, mapping)};
}

Result<std::vector<int32_t>> decode_tile(const DecodeContext& context, uint64_t index, uint64_t columns,
                                         int64_t max_symbol) {
  if (index >= context.header.tile_table.size() || index >= context.tiles.size())
    fatal("tile index outside the tile table");
  const TileEntry& entry = context.header.tile_table[index];
  if (entry.offset > context.data.size() || entry.length > context.data.size() - entry.offset)
    fatal("tile stream outside the container data");
  const std::span<const uint8_t> stream = context.data.subspan(entry.offset, entry.length);
  if (crc32c(stream) != entry.stream_crc) return std::unexpected(CodecError::checksum("stream of tile " + std::to_string(index)));

  const TileRect& rect = context.tiles[index];
  const uint64_t n = tile_samples(rect, columns);
  std::vector<int32_t> output;
  // A tile extent too large to allocate becomes a too_large error instead of an exception.
  try {
    output.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::too_large(n));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::too_large(n));
  }

  check_models(context.model_2d, context.model_3d, rect.slices, max_symbol);
  TileDecoder tile{RangeDecoder(stream), max_symbol};
  const uint32_t first = tile.decoder.decode_bits(first_symbol_bits(max_symbol));
  // The raw field can exceed max_symbol: with max_symbol 5 it has 3 bits and can read 6 or 7.
  if (first > static_cast<uint64_t>(max_symbol))
    return std::unexpected(CodecError::corrupt("first sample outside the value range"));
  DecodeSide side{tile, output, max_symbol};
  if (auto error = code_tile(side, context.model_2d, context.model_3d, rect.slices, rect.rows, columns,
                             static_cast<int32_t>(first)))
    return std::unexpected(std::move(*error));
  // A stream whose coded data does not end where the decoder finished is reported as corrupt.
  if (!tile.decoder.is_complete())
    return std::unexpected(CodecError::corrupt("tile stream does not end where expected"));
  if (tile_sample_crc(output, context.mapping) != entry.sample_crc)
    return std::unexpected(CodecError::checksum("samples of tile " + std::to_string(index)));
  return output;
}

uint32_t tile_sample_crc(std::span<const int32_t> symbols, const ValueMapping& mapping) {
  // Unsigned arithmetic wraps like two's complement, so min_value plus an offset gives the value's
  // low 16 bits even when negative; e.g. min_value -1000 and symbol 5 give the word of -995.
  const auto base = static_cast<uint32_t>(mapping.min_value);
  uint32_t crc = 0;
  const auto add = [&](std::span<const uint8_t> bytes) { crc = crc32c(bytes, crc); };
  if (!mapping.table) {
    for_each_word_chunk(symbols, [&](int32_t y) { return base + static_cast<uint32_t>(y); }, add);
    return crc;
  }
  const std::vector<uint32_t>& table = *mapping.table;
  // Compared as unsigned, so that a negative symbol is outside the table too.
  uint32_t largest = 0;
  // All symbols are checked before any CRC is computed, so an out-of-range symbol fails before the
  // table is read.
  for (const int32_t y : symbols) largest = std::max(largest, static_cast<uint32_t>(y));
  if (largest >= table.size()) fatal("sample symbol outside the packing table");
  // With packing, the table maps a symbol to its offset from min_value.
  for_each_word_chunk(symbols, [&](int32_t y) { return base + table[static_cast<uint32_t>(y)]; }, add);
  return crc;
}

}  // namespace quven
