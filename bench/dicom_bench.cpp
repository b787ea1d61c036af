/*
 * Times dataset parsing over every .dcm file of the corpus, and pixel splitting and joining on a
 * synthetic CT slice under each of the three bit conventions. The files are read once into a
 * static vector; the slice is rebuilt for each run, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"

namespace {

// Every DICOM file of the corpus, read once.
const std::vector<std::vector<uint8_t>>& corpus_files() {
  // The lambda runs once, on first call. A missing corpus root leaves the vector empty, and
  // BM_ParseDataset then skips.
  static const std::vector<std::vector<uint8_t>> files = [] {
    std::vector<std::vector<uint8_t>> out;
    const std::filesystem::path root = QUVEN_CORPUS_DIR;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".dcm") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return files;
}

void BM_ParseDataset(benchmark::State& state) {
  const auto& files = corpus_files();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  size_t bytes = 0;
  for (const auto& f : files) bytes += f.size();
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(quven::parse_dataset(f));
  // Each iteration parses every file, so items are files and bytes are the whole corpus per
  // iteration.
  state.SetItemsProcessed(state.iterations() * files.size());  // files per second
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseDataset);

// A 512 x 512 CT slice of 16-bit words: 16 bits stored (Clean), 12 bits
// stored and sign-extended (SignExtended), or the same with stray bits in
// one word (Irregular).
struct CtSlice {
  quven::PixelLayout layout;
  std::vector<uint8_t> value;
};

CtSlice ct_slice(quven::BitConvention convention) {
  const bool twelve = convention != quven::BitConvention::Clean;
  CtSlice s{{512, 512, 1, 16, uint8_t(twelve ? 12 : 16), uint8_t(twelve ? 11 : 15), true, false}, {}};
  s.value.reserve(512 * 512 * 2);
  for (int r = 0; r < 512; ++r)
    for (int c = 0; c < 512; ++c) {
      // Air outside a disc of tissue values, as in a real slice.
      const int dr = r - 256, dc = c - 256;
      // Example: pixel (256, 256) lies inside the disc and gets 40 + (1792 + 3328) % 200 = 160;
      // corner (0, 0) gets -1000. Inside values stay in 40 to 239 and -1000 fits in 12 signed
      // bits, so the same data is valid for 12 bits stored. Bytes are written little-endian.
      const int16_t hu = dr * dr + dc * dc < 200 * 200 ? int16_t(40 + (r * 7 + c * 13) % 200) : int16_t(-1000);
      s.value.push_back(uint8_t(hu));
      s.value.push_back(uint8_t(hu >> 8));
    }
  // value[1] is the high byte of pixel (0, 0), -1000 = 0xFC18; XOR 0x40 turns 0xFC into 0xBC,
  // clearing bit 14, so that word is no longer sign-extended.
  if (convention == quven::BitConvention::Irregular) s.value[1] ^= 0x40;  // a stray bit above the high bit
  return s;
}

void BM_SplitPixels(benchmark::State& state) {
  // Arguments 0 to 2 are cast straight to BitConvention.
  const CtSlice s = ct_slice(quven::BitConvention(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quven::split_pixels(s.layout, s.value));
  state.SetBytesProcessed(state.iterations() * s.value.size());
}
BENCHMARK(BM_SplitPixels)->DenseRange(0, 2)->ArgName("convention");

void BM_JoinPixels(benchmark::State& state) {
  const CtSlice s = ct_slice(quven::BitConvention(state.range(0)));
  // Split once, before timing. The check makes sure the detected convention is the one requested,
  // so each run joins the case it is named for.
  const quven::SplitPixels split = *quven::split_pixels(s.layout, s.value);
  if (split.convention != quven::BitConvention(state.range(0))) {
    state.SkipWithError("slice does not follow the convention");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(quven::join_pixels(s.layout, split));
  state.SetBytesProcessed(state.iterations() * s.value.size());
}
BENCHMARK(BM_JoinPixels)->DenseRange(0, 2)->ArgName("convention");

}  // namespace
