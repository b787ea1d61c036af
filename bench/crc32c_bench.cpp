/*
 * Measures CRC-32C throughput of the software and SSE4.2 functions over a buffer of 0x5A bytes: 1
 * MiB for both, and 4 KiB for SSE4.2.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "quven/platform/crc32c.h"

namespace {

template <uint32_t (*Crc)(std::span<const uint8_t>, uint32_t)>
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> data(state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Crc(data, 0));
  state.SetBytesProcessed(state.iterations() * data.size());
}

BENCHMARK(BM_Crc32c<quven::crc32c_software>)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<quven::crc32c_sse42>)->Arg(4096)->Arg(1 << 20);

}  // namespace
