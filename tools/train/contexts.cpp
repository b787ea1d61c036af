// Walks a volume's tiles exactly as encode_volume codes them and writes what
// model fitting needs, as flat little-endian files numpy can memory-map:
//
//   --records FILE  one ContextRecord per regular-mode sample (every N-th with
//                   --every N): the network input row, base prediction,
//                   activity, reciprocal, the left neighbours, the sample, and
//                   the mu and s the given models produce for it;
//   --events FILE   one Event per coded decision, in stream order: every token
//                   with its table, escape and raw bit count and sign model,
//                   every run decision with its run model;
//   --tiles FILE    per tile: uint64 index of its first record and first event.
//
// The input is a raw volume: "QVRAW1\0\0", uint32 slices, rows, columns,
// bits, signed, then slices * rows * columns int32 samples.
//
//   quven_contexts VOLUME [--model-2d F] [--model-3d F] [--slab N] [--stripe N]
//                  [--no-packing] [--every N] [--records F] [--events F] [--tiles F]
//
// Without model files the built-in pair is used. Prints one line of counts.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quven/codec/model.h"
#include "quven/codec/pipeline.h"
#include "quven/codec/residual.h"
#include "quven/codec/symbols.h"
#include "quven/codec/tile_walk.h"

namespace quven {
namespace {

constexpr uint64_t kRecordFeatures = 32;

#pragma pack(push, 1)
struct ContextRecord {
  std::array<int8_t, kRecordFeatures> features;  // the network input row; zero past the stride
  int32_t pred, activity, recip;
  int32_t w, ww, www;  // cells (row, k - 1..k - 3), margins included
  int32_t x;           // the sample's symbol
  int32_t mu, s;       // what refine_prediction gave with the models used
  int32_t max_symbol;
  uint32_t tile;
  uint16_t slice, row, column;  // within the tile
  uint8_t role;                 // 0: first slice (2-D model), 1: later slices (3-D model)
  uint8_t pad = 0;
};

// table 0..19: a token of that table; 20..23: a decision of run model 0..3.
struct Event {
  uint8_t table;
  uint8_t value;     // the token, or 1 for a run hit
  uint8_t sign;      // sign model index, 255 for no sign
  uint8_t sign_bit;  // 1: below the prediction
  uint8_t raw_bits;  // escape and raw low bits
  uint8_t role;
  uint16_t pad = 0;
};
#pragma pack(pop)
static_assert(sizeof(ContextRecord) == 84 && sizeof(Event) == 8);

// Sees every decision of one tile and keeps what the record files need.
struct RecordSide {
  const std::vector<int32_t>& symbols;  // the tile's, (slice, row, column) order
  uint64_t rows, columns;
  int64_t max_symbol;
  uint32_t tile;
  uint64_t every;
  uint64_t& regular_seen;
  uint64_t& offered;  // regular samples offered to the records, for --every
  std::vector<ContextRecord>* records;
  std::vector<Event>* events;

  struct Pending {
    uint64_t column;
    int64_t mu, s;
  };
  std::vector<Pending> pending;
  bool last_hit = false;

  int32_t sample(uint64_t slice, uint64_t row, uint64_t column) const {
    return symbols[(slice * rows + row) * columns + column];
  }

  bool run(BitModel&, int32_t w, uint64_t slice, uint64_t row, uint64_t column) {
    const bool hit = sample(slice, row, column) == w;
    // The coder picks the second run model right after a hit in the same row.
    const uint8_t index = static_cast<uint8_t>((slice != 0 ? 2 : 0) + (column != 0 && last_hit ? 1 : 0));
    if (events) events->push_back({static_cast<uint8_t>(20 + index), hit, 255, 0, 0, slice != 0});
    last_hit = hit;
    return hit;
  }

  int32_t regular(AdaptiveState&, int64_t mu, int64_t s, uint64_t slice, uint64_t row, uint64_t column) {
    const int32_t x = sample(slice, row, column);
    last_hit = false;
    ++regular_seen;
    if (events) {
      const ScaleParameters p = scale_parameters(s);
      const int64_t g = residual_detail::rounded(mu);
      const auto h = static_cast<uint32_t>(x > g ? x - g : g - x);
      const uint32_t l = h >> p.shift;
      const uint32_t token = l < 14 ? l : l < 30 ? 14 : 15;
      uint32_t raw = p.shift;
      if (token == 14) raw += 4;
      if (token == 15) raw += 5 + static_cast<uint32_t>(std::bit_width(l - 29) - 1);
      const uint8_t sign = x == g ? 255
                                  : static_cast<uint8_t>(residual_detail::phase(mu) * residual_detail::kSignBuckets +
                                                         p.bucket);
      events->push_back({static_cast<uint8_t>(p.context), static_cast<uint8_t>(token), sign, x < g,
                         static_cast<uint8_t>(raw), slice != 0});
    }
    pending.push_back({column, mu, s});
    return x;
  }

  void block_done(const RowContext& context, const int32_t* cells, uint64_t first, uint64_t, uint64_t slice,
                  uint64_t row) {
    if (records) {
      const uint64_t stride = context.stride;
      for (const Pending& p : pending) {
        if (offered++ % every != 0) continue;
        const uint64_t k = p.column, i = k - first;
        const auto c = static_cast<int64_t>(k);
        ContextRecord r{};
        std::memcpy(r.features.data(), context.features.data() + i * stride, std::min(stride, kRecordFeatures));
        r.pred = context.pred[i];
        r.activity = context.activity[i];
        r.recip = context.recip[i];
        r.w = cells[c - 1];
        r.ww = cells[c - 2];
        r.www = cells[c - 3];
        r.x = cells[c];
        r.mu = static_cast<int32_t>(p.mu);
        r.s = static_cast<int32_t>(p.s);
        r.max_symbol = static_cast<int32_t>(max_symbol);
        r.tile = tile;
        r.slice = static_cast<uint16_t>(slice);
        r.row = static_cast<uint16_t>(row);
        r.column = static_cast<uint16_t>(k);
        r.role = slice != 0;
        records->push_back(r);
      }
    }
    pending.clear();
  }
};

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "quven_contexts: " << text << "\n";
  std::exit(2);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
void write_file(const std::string& path, const std::vector<T>& items) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(items.data()), static_cast<std::streamsize>(items.size() * sizeof(T)));
  if (!out) fail("cannot write " + path);
}

Volume read_volume(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  constexpr size_t kHeader = 8 + 5 * 4;
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), "QVRAW1\0\0", 8) != 0) fail(path + ": not a raw volume");
  std::array<uint32_t, 5> fields;
  std::memcpy(fields.data(), bytes.data() + 8, sizeof(fields));
  const auto [slices, rows, columns, bits, is_signed] = fields;
  const uint64_t n = uint64_t{slices} * rows * columns;
  if (bytes.size() != kHeader + 4 * n) fail(path + ": sample count does not match the dimensions");
  std::vector<int32_t> samples(n);
  std::memcpy(samples.data(), bytes.data() + kHeader, 4 * n);
  Result<Volume> volume =
      Volume::create(slices, rows, columns, static_cast<uint8_t>(bits), is_signed != 0, std::move(samples));
  if (!volume) fail(path + ": " + volume.error().display());
  return std::move(*volume);
}

PredictorModel load_model(const std::optional<std::string>& path, const PredictorModel& builtin) {
  if (!path) return builtin.clone();
  Result<PredictorModel> model = parse_model(read_file(*path));
  if (!model) fail(*path + ": " + model.error().display());
  return std::move(*model);
}

int run(int argc, char** argv) {
  std::optional<std::string> volume_path, model_2d_path, model_3d_path, records_path, events_path, tiles_path;
  uint64_t slab = 32, stripe = 512, every = 1;
  bool packing = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--model-2d") model_2d_path = value();
    else if (arg == "--model-3d") model_3d_path = value();
    else if (arg == "--slab") slab = std::stoull(value());
    else if (arg == "--stripe") stripe = std::stoull(value());
    else if (arg == "--every") every = std::stoull(value());
    else if (arg == "--no-packing") packing = false;
    else if (arg == "--records") records_path = value();
    else if (arg == "--events") events_path = value();
    else if (arg == "--tiles") tiles_path = value();
    else if (!volume_path && !arg.starts_with("--")) volume_path = arg;
    else fail("unknown argument " + arg);
  }
  if (!volume_path) fail("usage: quven_contexts VOLUME [options]");
  if (slab == 0 || slab > UINT16_MAX || stripe == 0 || stripe > UINT16_MAX || every == 0)
    fail("slab and stripe must be 1..65535, every at least 1");

  const Volume volume = read_volume(*volume_path);
  const PredictorModel model_2d = load_model(model_2d_path, builtin_models().model_2d);
  const PredictorModel model_3d = load_model(model_3d_path, builtin_models().model_3d);
  if (!model_3d.is_3d && std::min<uint64_t>(slab, volume.slices()) >= 2) fail("the 3-D role needs a 3-D model");

  const SymbolPlan plan = plan_symbols(volume, packing, 1);
  const std::unique_ptr<int32_t[]> symbols = to_symbols(volume.samples(), plan, 1);
  const std::vector<TileRect> grid = build_tile_grid(volume.slices(), volume.rows(), slab, stripe);
  const uint64_t columns = volume.columns();

  std::vector<ContextRecord> records;
  std::vector<Event> events;
  std::vector<uint64_t> tile_starts;
  uint64_t regular_seen = 0, offered = 0;
  for (uint32_t t = 0; t < grid.size(); ++t) {
    const TileRect& rect = grid[t];
    tile_starts.push_back(records.size());
    tile_starts.push_back(events.size());
    // The tile's samples, copied as encode_tile copies them.
    std::vector<int32_t> copy(rect.slices * rect.rows * columns);
    for (uint64_t z = 0; z < rect.slices; ++z)
      for (uint64_t y = 0; y < rect.rows; ++y)
        std::memcpy(copy.data() + (z * rect.rows + y) * columns,
                    symbols.get() + ((rect.first_slice + z) * volume.rows() + rect.first_row + y) * columns,
                    columns * sizeof(int32_t));
    RecordSide side{copy,    rect.rows,    columns, plan.mapping.max_symbol,          t,
                    every,   regular_seen, offered, records_path ? &records : nullptr, events_path ? &events : nullptr, {}};
    code_tile(side, model_2d, model_3d, rect.slices, rect.rows, columns, copy[0]);
  }

  if (records_path) write_file(*records_path, records);
  if (events_path) write_file(*events_path, events);
  if (tiles_path) write_file(*tiles_path, tile_starts);
  std::cout << "samples " << volume.samples().size() << " regular " << regular_seen << " records " << records.size()
            << " events " << events.size() << " tiles " << grid.size() << " max_symbol "
            << plan.mapping.max_symbol << " packed " << (plan.mapping.table ? 1 : 0) << "\n";
  return 0;
}

}  // namespace
}  // namespace quven

int main(int argc, char** argv) { return quven::run(argc, argv); }
