// One tile task on one core: 8 CT slices of 512 x 512 16-bit samples coded as
// one tile, encode and decode, with the time split into the context model
// and the network; the rest of a tile's time is run mode and residual coding.
// Rates are of 16-bit samples: 2 bytes each. The models have the production
// shapes: "zero" ones output 0 everywhere (the plain base prediction and
// activity scale), the others random weights, which predict worse and so
// cost more coding time; "ratio" is the tile's compression ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../tests/codec/test_models.h"
#include "quven/codec/context.h"
#include "quven/codec/context_kernels.h"
#include "quven/codec/tile.h"
#include "quven/platform/cpu.h"
#include "quven/platform/crc32c.h"

namespace quven {
namespace {

constexpr uint64_t kSlices = 8, kRows = 512, kColumns = 512;
constexpr uint64_t kSamples = kSlices * kRows * kColumns;

// The 16-bit little-endian pixel data of a 512 x 512 single-frame file, or
// nothing. Only what this corpus needs: the last (7FE0,0010) element, with an
// explicit OW/OB header or an implicit one.
std::optional<std::vector<int32_t>> read_ct_slice(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  const uint8_t tag[4] = {0xE0, 0x7F, 0x10, 0x00};
  const auto found = std::find_end(bytes.begin(), bytes.end(), std::begin(tag), std::end(tag));
  if (found == bytes.end()) return std::nullopt;
  size_t at = static_cast<size_t>(found - bytes.begin()) + 4;
  const auto u32 = [&](size_t p) {
    return p + 4 <= bytes.size() ? uint32_t{bytes[p]} | bytes[p + 1] << 8 | bytes[p + 2] << 16 | uint32_t{bytes[p + 3]} << 24
                                 : 0u;
  };
  const bool explicit_vr = at + 2 <= bytes.size() && bytes[at] == 'O' && (bytes[at + 1] == 'W' || bytes[at + 1] == 'B');
  if (explicit_vr) at += 4;  // VR and two reserved bytes
  const uint32_t length = u32(at);
  at += 4;
  if (length != kRows * kColumns * 2 || at + length > bytes.size()) return std::nullopt;
  std::vector<int32_t> samples(kRows * kColumns);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8);
  return samples;
}

struct Slab {
  std::vector<int32_t> symbols;  // value - min
  int64_t max_symbol = 0;
};

// The first 8 usable axial slices, in name order.
const Slab* ct_slab() {
  static const std::optional<Slab> slab = []() -> std::optional<Slab> {
    const std::filesystem::path folder = QUVEN_CORPUS_DIR "/ct/chest_slices";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().filename().string().find("axial") != std::string::npos) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    std::vector<int32_t> values;
    for (const auto& name : names) {
      if (values.size() == kSamples) break;
      if (const auto slice = read_ct_slice(name)) values.insert(values.end(), slice->begin(), slice->end());
    }
    if (values.size() != kSamples) return std::nullopt;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    Slab result{{}, *high - *low};
    const int32_t min = *low;
    for (const int32_t v : values) result.symbols.push_back(v - min);
    return result;
  }();
  return slab ? &*slab : nullptr;
}

EncodeParams params_for(bool zero, Kernel kernel) {
  if (zero) return EncodeParams{std::nullopt, test_models::zero_model(false, kernel), test_models::zero_model(true, kernel)};
  return EncodeParams{std::nullopt, test_models::random_model(false, kernel, 1), test_models::random_model(true, kernel, 2)};
}

const std::vector<TileRect> kTile = {{0, 0, kSlices, kRows}};

// Arguments: 0 random models, 1 zero models; 0 scalar kernel, 1 AVX2.
void BM_TileEncode(benchmark::State& state) {
  const Slab* slab = ct_slab();
  if (slab == nullptr) return state.SkipWithError("CT corpus not found");
  const EncodeParams params = params_for(state.range(0) == 1, state.range(1) == 1 ? Kernel::Avx2 : Kernel::Scalar);
  const ValueMapping mapping{std::nullopt, 0, static_cast<uint32_t>(slab->max_symbol)};
  size_t stream_bytes = 0;
  for (auto _ : state) {
    const EncodedTile tile = encode_tile(kTile, 0, kColumns, slab->symbols, kRows, params, slab->max_symbol, mapping);
    stream_bytes = tile.stream.size();
    benchmark::DoNotOptimize(tile.stream.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * 2));
  state.counters["ratio"] = double(kSamples * 2) / double(stream_bytes);
}

void BM_TileDecode(benchmark::State& state) {
  const Slab* slab = ct_slab();
  if (slab == nullptr) return state.SkipWithError("CT corpus not found");
  const EncodeParams params = params_for(state.range(0) == 1, state.range(1) == 1 ? Kernel::Avx2 : Kernel::Scalar);
  const ValueMapping mapping{std::nullopt, 0, static_cast<uint32_t>(slab->max_symbol)};
  const EncodedTile tile = encode_tile(kTile, 0, kColumns, slab->symbols, kRows, params, slab->max_symbol, mapping);
  ContainerHeader header;
  header.columns = kColumns;
  header.tile_table.push_back({0, static_cast<uint32_t>(tile.stream.size()), crc32c(tile.stream), tile.sample_crc});
  const DecodeContext context{header, params.model_2d, params.model_3d, kTile, mapping, tile.stream};
  for (auto _ : state) {
    auto symbols = decode_tile(context, 0, kColumns, slab->max_symbol);
    if (!symbols || *symbols != slab->symbols) return state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(symbols->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * 2));
}

// The planes of the slab, padded, as the coder sees them after each slice.
std::vector<ContextPlane> padded_planes(const Slab& slab) {
  std::vector<ContextPlane> planes;
  for (uint64_t z = 0; z < kSlices; ++z) {
    ContextPlane& plane = planes.emplace_back(kRows, kColumns);
    for (uint64_t y = 0; y < kRows; ++y)
      std::copy_n(slab.symbols.begin() + static_cast<ptrdiff_t>((z * kRows + y) * kColumns), kColumns,
                  plane.row(static_cast<int64_t>(y)));
    pad_context_plane(plane);
  }
  return planes;
}

// The context model alone: every row of the slab, 2-D for slice 0 and 3-D
// after it, with the production strides.
void BM_TileContext(benchmark::State& state) {
  const Slab* slab = ct_slab();
  if (slab == nullptr) return state.SkipWithError("CT corpus not found");
  const std::vector<ContextPlane> planes = padded_planes(*slab);
  RowContext context;
  for (auto _ : state) {
    for (uint64_t z = 0; z < kSlices; ++z)
      for (uint64_t y = 0; y < kRows; ++y) {
        build_context_row(z != 0, planes[z], z ? &planes[z - 1] : nullptr, planes[z >= 2 ? z - 2 : 0], y,
                          z ? 32 : 16, context);
        benchmark::DoNotOptimize(context.features.data());
      }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * 2));
}

// The features kernel of one table alone (0 portable, 1 AVX2, 2 AVX-512 BW),
// since only one of them runs in the codec on a given processor: the 3-D
// rows of the slab, each with the prediction and reciprocals of the middle
// row and 29 cells around it in the three planes.
void BM_ContextFeatures(benchmark::State& state) {
  const Slab* slab = ct_slab();
  if (slab == nullptr) return state.SkipWithError("CT corpus not found");
  const context_row::Kernels* tables[] = {&context_row::kPortableKernels, &context_row::kAvx2Kernels,
                                          &context_row::kAvx512Kernels};
  const bool runs_here[] = {true, cpu_features().avx2, cpu_features().avx512bw};
  if (!runs_here[state.range(0)]) return state.SkipWithError("the processor lacks this table");
  const std::vector<ContextPlane> planes = padded_planes(*slab);
  RowContext context;
  build_context_row(true, planes[2], &planes[1], planes[0], kRows / 2, 32, context);
  context_row::FeatureInputs in{};
  in.count = kFeatures3d - 1;
  in.pred = context.pred.data();
  in.recip_hi = context.recip_hi.data();
  in.recip_lo = context.recip_lo.data();
  in.log_activity = context.tmp.data();
  std::vector<int8_t> scratch(4 * kColumns);
  for (auto _ : state) {
    for (uint64_t z = 2; z < kSlices; ++z)
      for (uint64_t y = 0; y < kRows; ++y) {
        for (uint64_t k = 0; k < in.count; ++k) {
          const auto dr = static_cast<int64_t>(y) + static_cast<int64_t>(k % 5) - 2;  // rows -2 to 2
          in.cells[k] = planes[z - k % 3].row(dr) + static_cast<int64_t>(k % 3) - 1;
        }
        tables[state.range(0)]->features(in, kColumns, scratch.data(), context.features.data(), 32);
        benchmark::DoNotOptimize(context.features.data());
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kSlices - 2) * kRows));  // rows
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kSlices - 2) * kRows * kColumns * 2));
}

// The network alone: one forward pass per row, over one row's real context.
void BM_TileNetwork(benchmark::State& state) {
  const Slab* slab = ct_slab();
  if (slab == nullptr) return state.SkipWithError("CT corpus not found");
  const EncodeParams params = params_for(false, state.range(0) == 1 ? Kernel::Avx2 : Kernel::Scalar);
  const std::vector<ContextPlane> planes = padded_planes(*slab);
  RowContext context_2d, context_3d;
  build_context_row(false, planes[0], nullptr, planes[0], kRows / 2, 16, context_2d);
  build_context_row(true, planes[2], &planes[1], planes[0], kRows / 2, 32, context_3d);
  NetworkScratch scratch;
  std::vector<int32_t> outputs(6 * kColumns);
  for (auto _ : state) {
    for (uint64_t z = 0; z < kSlices; ++z) {
      const PredictorModel& model = z ? params.model_3d : params.model_2d;
      const RowContext& context = z ? context_3d : context_2d;
      for (uint64_t y = 0; y < kRows; ++y) model.network.forward(context.features, kColumns, scratch, outputs);
    }
    benchmark::DoNotOptimize(outputs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * 2));
}

BENCHMARK(BM_TileEncode)->ArgNames({"zero", "avx2"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileDecode)->ArgNames({"zero", "avx2"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileContext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextFeatures)->ArgNames({"table"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileNetwork)->ArgNames({"avx2"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quven
