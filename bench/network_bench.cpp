/*
 * Times the forward pass of a three-layer int8 network at batch sizes 1 to 512, for the 2-D shape
 * (12 inputs) and the 3-D shape (30 inputs), with scalar, AVX2 and AVX-512 VNNI kernels. Weights
 * are random but seeded from the input count, so each shape gets the same network on every run.
 * Alongside rows per second it reports multiply-adds per nominal clock cycle.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "quven/nn/network.h"

namespace {

using quven::Avx2Variant;
using quven::Kernel;

// The production shapes: inputs -> 48 -> 48 -> 6, with random weights.
quven::Network production_network(uint64_t inputs, uint8_t shift0, uint8_t shift1, Kernel kernel,
                                  Avx2Variant variant) {
  std::mt19937 rng(static_cast<uint32_t>(inputs));
  const uint64_t widths[] = {inputs, 48, 48, 6};
  const uint8_t shifts[] = {shift0, shift1, 0};
  std::vector<quven::Layer> layers;
  for (int i = 0; i < 3; ++i) {
    quven::Layer layer{{}, {}, widths[i], widths[i + 1], static_cast<uint8_t>(i < 2), shifts[i]};
    // Weights lie in -40 to 40 (rng() % 81 - 40).
    for (uint64_t n = 0; n < layer.inputs * layer.outputs; ++n) layer.weights.push_back(static_cast<int8_t>(rng() % 81 - 40));
    // Biases lie in -2000 to 2000.
    for (uint64_t o = 0; o < layer.outputs; ++o) layer.biases.push_back(static_cast<int32_t>(rng() % 4001) - 2000);
    layers.push_back(std::move(layer));
  }
  return *quven::build_network(std::move(layers), kernel, variant);
}

// The argument is the batch: 512 is one image row of 512 columns, the small
// ones are the gathered rows of the columns that need the network.
void BM_NetworkForward(benchmark::State& state, uint64_t inputs, uint8_t shift0, uint8_t shift1, Kernel kernel,
                       Avx2Variant variant) {
  const quven::Network network = production_network(inputs, shift0, shift1, kernel, variant);
  // A kernel or variant other than the one requested means the processor lacks it; the run is
  // skipped rather than timing a different kernel under this name.
  if (network.kernel() != kernel || network.variant() != variant) {
    state.SkipWithError("the processor lacks this kernel");
    return;
  }
  const uint64_t batch = static_cast<uint64_t>(state.range(0));
  std::mt19937 rng(1);
  // Rows are input_stride() apart, not inputs apart. Input values lie in -80 to 80.
  std::vector<int8_t> input(batch * network.input_stride());
  for (int8_t& x : input) x = static_cast<int8_t>(rng() % 161 - 80);
  std::vector<int32_t> output(batch * network.outputs());
  quven::NetworkScratch scratch;
  // A separate clock spans the whole loop because the MAC/cycle counter needs elapsed wall time;
  // it includes the loop's own overhead.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    network.forward(input, batch, scratch, output);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The multiply-adds the layers define, without the padding the kernels add.
  uint64_t macs_per_row = 0;
  // Example: the 2-D shape gives 12*48 + 48*48 + 48*6 = 3168 multiply-adds per row; the 3-D shape
  // gives 30*48 + 2304 + 288 = 4032.
  for (const quven::Layer& layer : network.layers()) macs_per_row += layer.inputs * layer.outputs;
  const double rows = static_cast<double>(state.iterations() * batch);
  state.SetItemsProcessed(static_cast<int64_t>(rows));  // items are rows
  // Per cycle of the clock the benchmark library reports (the nominal one).
  state.counters["MAC/cycle"] =
      rows * static_cast<double>(macs_per_row) / (seconds * benchmark::CPUInfo::Get().cycles_per_second);
}

void batches(benchmark::internal::Benchmark* b) {
  // Each shape and kernel runs at all five batch sizes.
  for (int64_t batch : {1, 16, 64, 256, 512}) b->Arg(batch);
}

BENCHMARK_CAPTURE(BM_NetworkForward, 2d_scalar, 12, 7, 4, Kernel::Scalar, Avx2Variant::Plain)->Apply(batches);
BENCHMARK_CAPTURE(BM_NetworkForward, 2d_avx2, 12, 7, 4, Kernel::Avx2, Avx2Variant::Plain)->Apply(batches);
BENCHMARK_CAPTURE(BM_NetworkForward, 2d_avx512_vnni, 12, 7, 4, Kernel::Avx2, Avx2Variant::Avx512Vnni)
    ->Apply(batches);
BENCHMARK_CAPTURE(BM_NetworkForward, 3d_scalar, 30, 6, 5, Kernel::Scalar, Avx2Variant::Plain)->Apply(batches);
BENCHMARK_CAPTURE(BM_NetworkForward, 3d_avx2, 30, 6, 5, Kernel::Avx2, Avx2Variant::Plain)->Apply(batches);
BENCHMARK_CAPTURE(BM_NetworkForward, 3d_avx512_vnni, 30, 6, 5, Kernel::Avx2, Avx2Variant::Avx512Vnni)
    ->Apply(batches);

}  // namespace
