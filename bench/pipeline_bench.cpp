// Encoding and decoding speed of a whole volume against the thread count:
// 128 slices of 1024 x 512 16-bit samples, 8 tiles with the default slab and
// stripe. Argument -1 leaves the threads option absent (the process-wide
// pool). Bytes are counted as 2 per sample.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "quven/codec/pipeline.h"

namespace {

using quven::Volume;

constexpr uint64_t kSlices = 128, kRows = 1024, kColumns = 512;
constexpr uint64_t kSliceRows = 512;  // the corpus slices are 512 x 512

// The pixel data of an explicit-VR little-endian file whose last element is
// a 512 x 512 16-bit (7FE0,0010) OW value; anything else is skipped.
std::optional<std::vector<int16_t>> read_ct_slice(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view tag("\xE0\x7F\x10\x00OW\x00\x00", 8);
  const size_t at = std::string_view(file.data(), file.size()).rfind(tag);
  constexpr uint32_t bytes = kSliceRows * kColumns * 2;
  if (at == std::string_view::npos || file.size() - at < 12 + uint64_t{bytes}) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, file.data() + at + 8, 4);
  if (length != bytes) return std::nullopt;
  std::vector<int16_t> pixels(bytes / 2);
  std::memcpy(pixels.data(), file.data() + at + 12, bytes);
  return pixels;
}

std::vector<std::vector<int16_t>> read_corpus() {
  std::vector<std::vector<int16_t>> slices;
  const std::filesystem::path folder = QUVEN_CORPUS_DIR "/ct/chest_slices";
  if (!std::filesystem::is_directory(folder)) return slices;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths)
    if (auto pixels = read_ct_slice(path)) slices.push_back(std::move(*pixels));
  return slices;
}

// Real CT slices, two stacked per slice of the volume, cycling through the
// corpus; smooth synthetic content with noise when the corpus is absent.
Volume make_volume() {
  const std::vector<std::vector<int16_t>> corpus = read_corpus();
  std::vector<int32_t> samples(kSlices * kRows * kColumns);
  uint32_t noise = 12345;
  for (uint64_t z = 0; z < kSlices; ++z)
    for (uint64_t y = 0; y < kRows; ++y)
      for (uint64_t x = 0; x < kColumns; ++x) {
        int32_t& v = samples[(z * kRows + y) * kColumns + x];
        if (!corpus.empty()) {
          const auto& slice = corpus[(2 * z + y / kSliceRows) % corpus.size()];
          v = slice[(y % kSliceRows) * kColumns + x];
        } else {
          noise = noise * 1664525 + 1013904223;
          v = static_cast<int32_t>((x * x + y * 3 + z * 7) % 2000) + static_cast<int32_t>(noise >> 28) - 1000;
        }
      }
  return *Volume::create(kSlices, kRows, kColumns, 16, true, std::move(samples));
}

const Volume& volume() {
  static const Volume v = make_volume();
  return v;
}

quven::EncodeParams params(std::optional<uint64_t> threads) {
  const quven::ModelPair& models = quven::builtin_models();
  return {threads, models.model_2d.clone(), models.model_3d.clone(), 32, 512, true};
}

const std::vector<uint8_t>& container() {
  static const std::vector<uint8_t> c = *quven::encode_volume(volume(), {}, params(std::nullopt));
  return c;
}

std::optional<uint64_t> threads_of(const benchmark::State& state) {
  return state.range(0) < 0 ? std::nullopt : std::optional<uint64_t>(state.range(0));
}

void BM_EncodeVolume(benchmark::State& state) {
  const quven::EncodeParams p = params(threads_of(state));
  const Volume& v = volume();  // built before the clock starts
  size_t size = 0;
  for (auto _ : state) size = quven::encode_volume(v, {}, p)->size();
  state.SetBytesProcessed(state.iterations() * v.samples().size() * 2);
  state.counters["ratio"] = static_cast<double>(v.samples().size() * 2) / static_cast<double>(size);
}

void BM_DecodeVolume(benchmark::State& state) {
  const quven::ModelPair& models = quven::builtin_models();
  const quven::ModelList list({models.model_2d.clone(), models.model_3d.clone()});
  const quven::DecodeOptions options{threads_of(state), &list, uint64_t{1} << 34, true};
  const std::vector<uint8_t>& data = container();  // encoded before the clock starts
  for (auto _ : state) benchmark::DoNotOptimize(quven::decode_container(data, options)->samples().data());
  state.SetBytesProcessed(state.iterations() * volume().samples().size() * 2);
}

BENCHMARK(BM_EncodeVolume)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(-1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVolume)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(-1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
