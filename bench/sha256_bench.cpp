/*
 * Measures SHA-256 speed: the portable and SHA-extension block compression functions over 1 MiB,
 * which is 16384 blocks of 64 bytes, and the full digest of 64 bytes and of 1 MiB.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "quven/codec/sha256.h"

namespace {

template <void (*Compress)(uint32_t*, const uint8_t*, uint64_t)>
void BM_Sha256Compress(benchmark::State& state) {
  // Compares the template's function pointer, so only the SHA-extension instantiation checks the
  // processor and skips without it.
  if (Compress == quven::sha256_compress_shani && !quven::detect_sha_extensions()) {
    state.SkipWithError("no SHA extensions");
    return;
  }
  std::vector<uint8_t> data(state.range(0), 0x5A);
  std::array<uint32_t, 8> chaining = quven::kSha256InitialState;
  for (auto _ : state) {
    Compress(chaining.data(), data.data(), data.size() / 64);
    benchmark::DoNotOptimize(chaining);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_Sha256Digest(benchmark::State& state) {
  std::vector<uint8_t> data(state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(quven::sha256_digest(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}

BENCHMARK(BM_Sha256Compress<quven::sha256_compress_portable>)->Arg(1 << 20);
BENCHMARK(BM_Sha256Compress<quven::sha256_compress_shani>)->Arg(1 << 20);
BENCHMARK(BM_Sha256Digest)->Arg(64)->Arg(1 << 20);

}  // namespace
