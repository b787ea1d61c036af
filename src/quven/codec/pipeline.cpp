#include "quven/codec/pipeline.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include <unistd.h>

#include "quven/codec/sample_words.h"
#include "quven/codec/sha256.h"
#include "quven/codec/symbols.h"
#include "quven/codec/tile.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"
#include "quven/platform/pool.h"

namespace quven {
namespace {

constexpr uint64_t kMaxDimension = UINT32_MAX;
constexpr uint64_t kMaxTileStream = UINT32_MAX;

std::unexpected<CodecError> invalid(const char* text) { return std::unexpected(CodecError::invalid_volume(text)); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Writes the values of one decoded tile into its place in the volume. Each
// slice of a tile is `rows` whole image rows, so one contiguous run.
void place_tile(std::span<const int32_t> symbols, const TileRect& rect, uint64_t volume_rows, uint64_t columns,
                const ValueMapping& mapping, std::vector<int32_t>& out) {
  const uint64_t run = rect.rows * columns;
  if (symbols.size() != rect.slices * run) fatal("a decoded tile holds exactly its own samples");
  const int32_t lo = mapping.min_value;
  for (uint64_t z = 0; z < rect.slices; ++z) {
    const int32_t* from = symbols.data() + z * run;
    int32_t* to = out.data() + ((rect.first_slice + z) * volume_rows + rect.first_row) * columns;
    if (mapping.table) {
      // Symbols were range-checked against max_symbol, the table's last index.
      const uint32_t* table = mapping.table->data();
      for (uint64_t i = 0; i < run; ++i) to[i] = lo + static_cast<int32_t>(table[from[i]]);
    } else {
      for (uint64_t i = 0; i < run; ++i) to[i] = lo + from[i];
    }
  }
}

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : UINT64_MAX;
}

// How many tiles one call may code at once: the calling thread and the
// workers of the pool its tasks run on.
uint64_t tiles_at_once(std::optional<uint64_t> threads, uint64_t tiles) {
  uint64_t threads_used = 1;
  if (!threads) {
    const ThreadPool* pool = ThreadPool::current();
    threads_used = (pool != nullptr ? pool->size() : ThreadPool::global().size()) + 1;
  } else if (*threads == 0) {
    threads_used = std::max(2u, std::thread::hardware_concurrency());
  } else {
    threads_used = *threads;
  }
  return std::min(threads_used, tiles);
}

// What the pipelines keep per tile besides its working set: its place in the
// grid, its table entry, its result (a stream or an error).
constexpr uint64_t kTileRecordBytes = 128;

// Whether the machine can hold `samples` int32 values, a record per tile and
// the working sets of the tiles in flight. The sizes come from the request
// or the container, so they are checked before anything large is
// allocated: with overcommitted memory an allocation beyond the machine
// would not fail but get the process killed when its pages are touched.
// The grid is not built yet: its first tile is its largest.
bool fits_in_memory(uint64_t slices, uint64_t rows, uint64_t columns, uint64_t slab, uint64_t stripe,
                    std::optional<uint64_t> threads) {
  const uint64_t tile_count = ceil_div(slices, slab) * ceil_div(rows, stripe);  // below 2^64 for 32-bit sides
  const TileRect largest{0, 0, std::min(slab, slices), std::min(stripe, rows)};
  uint64_t bytes = 0, records = 0, tiles = 0;
  return !__builtin_mul_overflow(slices * rows, columns, &bytes) &&
         !__builtin_mul_overflow(bytes, sizeof(int32_t), &bytes) &&
         !__builtin_mul_overflow(tile_count, kTileRecordBytes, &records) &&
         !__builtin_mul_overflow(tiles_at_once(threads, tile_count), tile_working_set(largest, columns), &tiles) &&
         !__builtin_add_overflow(bytes, records, &bytes) && !__builtin_add_overflow(bytes, tiles, &bytes) &&
         bytes <= physical_memory_bytes();
}

// The output's size comes from the container, so its allocation may fail.
std::optional<std::vector<int32_t>> allocate_samples(uint64_t count) {
  if (count > std::vector<int32_t>().max_size()) return std::nullopt;
  try {
    return std::vector<int32_t>(count);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

Result<std::vector<uint8_t>> encode_volume(const Volume& volume, std::span<const uint8_t> metadata,
                                           const EncodeParams& params) {
  if (metadata.size() > kMaxMetadataBytes) return invalid("metadata larger than 16 MiB");
  if (params.slab == 0 || params.stripe == 0) return invalid("tile dimensions must be positive");
  if (volume.slices() > kMaxDimension || volume.rows() > kMaxDimension || volume.columns() > kMaxDimension)
    return invalid("dimension exceeds 2^32 - 1");
  // The context of a tile's second and later slices is wider than a 2-D
  // network's input, so such tiles cannot be coded with this pair.
  if (!params.model_3d.is_3d && std::min<uint64_t>(params.slab, volume.slices()) >= 2)
    return invalid("the 3-D role needs a 3-D model file when tiles hold more than one slice");

  SymbolPlan plan = plan_symbols(volume, params.packing, params.threads);
  ContainerHeader header;
  if (plan.mapping.table) header.packing_table = write_packing_table(*plan.mapping.table);
  // The header stores the tile count and its own length in 32 bits.
  const uint64_t tile_count = ceil_div(volume.slices(), params.slab) * ceil_div(volume.rows(), params.stripe);
  const std::optional<uint32_t> rest_length =
      container_rest_length(header.packing_table.size(), metadata.size(), tile_count);
  if (!rest_length) return invalid("too many tiles for the container header");
  if (!fits_in_memory(volume.slices(), volume.rows(), volume.columns(), params.slab, params.stripe, params.threads))
    return std::unexpected(CodecError::too_large(volume.samples().size()));

  const std::unique_ptr<int32_t[]> symbols = to_symbols(volume.samples(), plan, params.threads);
  const std::vector<TileRect> grid = build_tile_grid(volume.slices(), volume.rows(), params.slab, params.stripe);
  std::vector<EncodedTile> tiles(grid.size());
  // The digest is one more task, so that it overlaps the tile coding
  // instead of following it on one thread.
  run_parallel(params.threads, grid.size() + 1, [&](size_t i) {
    if (i == grid.size())
      header.sha256 = volume_sha256(volume);
    else
      tiles[i] = encode_tile(grid, i, volume.columns(), {symbols.get(), volume.samples().size()}, volume.rows(),
                             params, plan.mapping.max_symbol, plan.mapping);
  });

  header.tile_table.reserve(tiles.size());
  uint64_t offset = 0;
  for (const EncodedTile& tile : tiles) {
    if (tile.stream.size() > kMaxTileStream) return invalid("tile larger than 4 GiB");
    header.tile_table.push_back(
        {offset, static_cast<uint32_t>(tile.stream.size()), crc32c(tile.stream), tile.sample_crc});
    offset += tile.stream.size();
  }

  header.slices = static_cast<uint32_t>(volume.slices());
  header.rows = static_cast<uint32_t>(volume.rows());
  header.columns = static_cast<uint32_t>(volume.columns());
  header.bits = volume.bits();
  header.is_signed = volume.is_signed();
  header.min_value = plan.mapping.min_value;
  header.max_symbol = plan.mapping.max_symbol;
  header.slab = params.slab;
  header.stripe = params.stripe;
  header.model_2d = params.model_2d.id;
  header.model_3d = params.model_3d.id;
  header.metadata.assign(metadata.begin(), metadata.end());

  std::vector<uint8_t> out;
  out.reserve(kContainerPrefixBytes + *rest_length + offset);
  write_container_header(header, out);
  for (const EncodedTile& tile : tiles) out.insert(out.end(), tile.stream.begin(), tile.stream.end());
  return out;
}

Result<Volume> decode_container(std::span<const uint8_t> data, const DecodeOptions& options) {
  Result<ContainerHeader> parsed = parse_container_header(data, options.max_samples);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const ContainerHeader& header = *parsed;

  if (options.models == nullptr) fatal("decoding needs a model provider");
  const std::optional<PredictorModel> model_2d = options.models->find_model(header.model_2d);
  if (!model_2d) return std::unexpected(CodecError::unknown_model(header.model_2d));
  const std::optional<PredictorModel> model_3d = options.models->find_model(header.model_3d);
  if (!model_3d) return std::unexpected(CodecError::unknown_model(header.model_3d));
  if (model_2d->is_3d || !model_3d->is_3d)
    return std::unexpected(CodecError::corrupt("model kinds do not match their roles"));

  ValueMapping mapping{.table = std::nullopt, .min_value = header.min_value, .max_symbol = header.max_symbol};
  if (!header.packing_table.empty()) {
    Result<std::vector<uint32_t>> table = read_packing_table(header.packing_table, header.max_symbol);
    if (!table) return std::unexpected(std::move(table.error()));
    mapping.table = std::move(*table);
  }

  const std::span<const uint8_t> streams = data.subspan(header.header_len);
  uint64_t stream_bytes = 0;  // at most 2^32 lengths below 2^32 each
  for (const TileEntry& entry : header.tile_table) stream_bytes += entry.length;
  if (stream_bytes > streams.size()) return std::unexpected(CodecError::truncated());

  // Allocated before the tiles are decoded, so that each task can move its
  // values into place and free its own buffer: at most one volume plus the
  // tiles in flight is held. Its failure wins over any tile error.
  const uint64_t count = uint64_t{header.slices} * header.rows * header.columns;  // checked by the header reader
  std::optional<std::vector<int32_t>> values;
  if (fits_in_memory(header.slices, header.rows, header.columns, header.slab, header.stripe, options.threads))
    values = allocate_samples(count);
  if (!values) return std::unexpected(CodecError::too_large(count));

  const std::vector<TileRect> grid = build_tile_grid(header.slices, header.rows, header.slab, header.stripe);
  const DecodeContext context{header, *model_2d, *model_3d, grid, mapping, streams};

  // A container may declare a tile per sample, so a failing tile keeps its
  // error only while no tile before it is known to have failed: the tasks
  // take their indices in ascending order, so few errors are ever held.
  std::vector<std::unique_ptr<CodecError>> errors(grid.size());
  std::atomic<size_t> first_error{grid.size()};
  run_parallel(options.threads, grid.size(), [&](size_t i) {
    Result<std::vector<int32_t>> tile = decode_tile(context, i, header.columns, header.max_symbol);
    if (tile) {
      place_tile(*tile, grid[i], header.rows, header.columns, mapping, *values);
      return;
    }
    size_t first = first_error.load();
    if (i > first) return;
    errors[i] = std::make_unique<CodecError>(std::move(tile.error()));
    while (i < first && !first_error.compare_exchange_weak(first, i)) {
    }
  });
  if (first_error.load() < grid.size()) return std::unexpected(std::move(*errors[first_error.load()]));

  Result<Volume> volume =
      Volume::create(header.slices, header.rows, header.columns, header.bits, header.is_signed, std::move(*values));
  if (!volume) return std::unexpected(CodecError::corrupt("decoded values outside the declared format"));
  if (options.verify && volume_sha256(*volume) != header.sha256)
    return std::unexpected(CodecError::checksum("volume SHA-256"));
  return volume;
}

std::array<uint8_t, 32> volume_sha256(const Volume& volume) {
  Sha256 hasher;
  for_each_word_chunk(volume.samples(), [](int32_t v) { return v; },
                      [&](std::span<const uint8_t> bytes) { hasher.update(bytes); });
  return std::move(hasher).finalize();
}

std::vector<TileRect> build_tile_grid(uint64_t slices, uint64_t rows, uint64_t slab, uint64_t stripe) {
  if (slab == 0 || stripe == 0) fatal("a tile has at least one slice and one row");
  std::vector<TileRect> tiles;
  tiles.reserve(ceil_div(slices, slab) * ceil_div(rows, stripe));
  // Steps of the tile's own extent cannot run past `slices` or `rows`.
  for (uint64_t z = 0; z < slices; z += std::min(slab, slices - z))
    for (uint64_t y = 0; y < rows; y += std::min(stripe, rows - y))
      tiles.push_back({z, y, std::min(slab, slices - z), std::min(stripe, rows - y)});
  return tiles;
}

}  // namespace quven
