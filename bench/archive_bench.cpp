// Packing and unpacking speed of two corpus series (the 130-slice MR series
// and the 62 chest CT slices) with the packer's defaults (zstd level 19), in
// input bytes per second. The counters compare the archive with the floor
// any archive must beat: the sum of the files compressed one by one with
// zstd at level 19.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quven/archive/format.h"
#include "quven/archive/pack.h"
#include "quven/archive/unpack.h"
#include "quven/archive/zstd.h"

namespace {

using namespace quven;

// One corpus folder, with names[i] naming data[i]; bytes is the sum of all data sizes and is the
// input size used for throughput and the ratio counters.
struct Series {
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  uint64_t bytes = 0;

  // Pairs each name with its contents in the same order; names and data are indexed together, so
  // they must always grow in step, as series() makes them.
  std::vector<InputFile> inputs() const {
    std::vector<InputFile> out;
    for (size_t i = 0; i < data.size(); ++i) out.push_back({names[i], data[i]});
    return out;
  }
};

// Loads each folder at most once per process and keeps it in a static map, so every benchmark on
// that folder reuses the same bytes. try_emplace inserts an empty Series before anything is read,
// so a missing directory leaves an empty Series cached, which callers report as "no corpus".
const Series& series(const std::string& folder) {
  static std::map<std::string, Series> cache;
  auto [it, inserted] = cache.try_emplace(folder);
  if (!inserted) return it->second;
  const std::filesystem::path dir = std::filesystem::path(QUVEN_CORPUS_DIR) / folder;
  if (!std::filesystem::is_directory(dir)) return it->second;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  // directory_iterator yields entries in no fixed order; sorting makes the file order, and so the
  // archive, the same on every run.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    it->second.names.push_back(path.filename().string());
    it->second.data.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    it->second.bytes += it->second.data.back().size();
  }
  return it->second;
}

// Shared by both benchmarks: fresh clones of the built-in 2-D and 3-D models, threads left unset,
// and 19 as the final field.
PackSettings settings() {
  const ModelPair& models = builtin_models();
  return {EncodeParams{std::nullopt, models.model_2d.clone(), models.model_3d.clone(), 32, 512, true}, 19};
}

// The comparison floor: each file compressed on its own at level 19, sizes summed.
uint64_t zstd_floor(const Series& s) {
  uint64_t total = 0;
  for (const auto& file : s.data) total += zstd_compress(file, 19)->size();
  return total;
}

// Example: 100 MB of input, a 20 MB archive and a 25 MB floor give archive_vs_zstd19 = 0.8 and
// ratio = 5; values below 1 mean the archive beats per-file zstd.
void report_sizes(benchmark::State& state, const Series& s, const PackOutput& out) {
  const uint64_t floor = zstd_floor(s);
  state.counters["input_MB"] = static_cast<double>(s.bytes) / 1e6;
  state.counters["archive_MB"] = static_cast<double>(out.archive.size()) / 1e6;
  state.counters["zstd19_MB"] = static_cast<double>(floor) / 1e6;
  state.counters["archive_vs_zstd19"] = static_cast<double>(out.archive.size()) / static_cast<double>(floor);
  state.counters["ratio"] = static_cast<double>(s.bytes) / static_cast<double>(out.archive.size());
}

// Inputs and settings are built before the timed loop. The last result is kept so its sizes can be
// reported after timing.
void BM_Pack(benchmark::State& state, const char* folder) {
  const Series& s = series(folder);
  if (s.data.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  const auto inputs = s.inputs();
  const PackSettings packing = settings();
  PackOutput out;
  for (auto _ : state) {
    auto result = pack_archive(inputs, packing);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    out = std::move(*result);
    benchmark::DoNotOptimize(out.archive.data());
  }
  // Counts input bytes, not archive bytes, so the rate is input bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  report_sizes(state, s, out);
}

// Packs once before timing. Each iteration parses, unpacks and compares every file byte for byte
// with the originals, so the comparison is part of the measured time.
void BM_Unpack(benchmark::State& state, const char* folder) {
  const Series& s = series(folder);
  if (s.data.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  const auto inputs = s.inputs();
  const std::vector<uint8_t> archive = pack_archive(inputs, settings())->archive;
  const ModelList models({builtin_models().model_2d.clone(), builtin_models().model_3d.clone()});
  for (auto _ : state) {
    auto parsed = parse_archive(archive);
    auto files = unpack_archive(*parsed, models);
    // std::ranges::equal is passed as the element comparator, so each unpacked file is compared
    // with the original of the same position by content.
    if (!files || !std::ranges::equal(*files, s.data, std::ranges::equal)) {
      state.SkipWithError("unpack failed");
      return;
    }
    benchmark::DoNotOptimize(files->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

// Real time is used, so wall-clock time is reported rather than CPU time of the main thread.
BENCHMARK_CAPTURE(BM_Pack, mr_ge_mprage, "mr/ge_mprage")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pack, ct_chest_slices, "ct/chest_slices")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unpack, mr_ge_mprage, "mr/ge_mprage")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unpack, ct_chest_slices, "ct/chest_slices")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
