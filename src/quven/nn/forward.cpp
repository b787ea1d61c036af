/*
 * Runs a quantised network over a batch of rows. forward checks the buffer sizes, then feeds each
 * hidden layer's int8 rows into the next layer through two scratch buffers. Every layer goes to
 * the AVX-512 VNNI, AVX2 or scalar kernel, and only the last layer writes int32 results.
 */
#include "quven/nn/network.h"

#include <utility>

#include "quven/nn/kernels/avx2.h"
#include "quven/nn/kernels/avx512_vnni.h"
#include "quven/nn/kernels/scalar.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// True when a buffer of size values holds rows rows of width values.
bool holds(uint64_t size, uint64_t width, uint64_t rows) {
  // A product that overflows uint64 cannot fit in any buffer, so overflow counts as too short.
  uint64_t needed = 0;
  return !__builtin_mul_overflow(width, rows, &needed) && size >= needed;
}

void hidden_layer(const Network& network, size_t i, std::span<const int8_t> input, uint64_t batch,
                  std::vector<int8_t>& target) {
  const Layer& layer = network.layers()[i];
  const PackedLayer& packed = network.packed()[i];
  // Hidden rows are padded_outputs bytes wide. The target only grows, so the scratch vectors keep
  // their capacity across calls, and the kernel sees just the first size bytes.
  const uint64_t size = packed.padded_outputs * batch;
  if (target.size() < size) target.resize(size);
  const std::span<int8_t> rows(target.data(), size);
  // The VNNI variant is tested before the kernel, so it wins over plain AVX2.
  if (network.variant() == Avx2Variant::Avx512Vnni)
    hidden_layer_avx512_vnni(network.vnni()[i], packed, layer.shift, input, batch, rows);
  else if (network.kernel() == Kernel::Avx2)
    hidden_layer_avx2(packed, layer.inputs, layer.shift, input, batch, rows);
  else
    hidden_layer_scalar(packed, layer.shift, input, batch, rows);
}

void output_layer(const Network& network, size_t i, std::span<const int8_t> input, uint64_t batch,
                  std::span<int32_t> output) {
  const Layer& layer = network.layers()[i];
  const PackedLayer& packed = network.packed()[i];
  if (network.variant() == Avx2Variant::Avx512Vnni)
    output_layer_avx512_vnni(network.vnni()[i], packed, layer.outputs, input, batch, output);
  else if (network.kernel() == Kernel::Avx2)
    output_layer_avx2(packed, layer.inputs, layer.outputs, input, batch, output);
  else
    output_layer_scalar(packed, layer.outputs, input, batch, output);
}

}  // namespace

void Network::forward(std::span<const int8_t> input, uint64_t batch, NetworkScratch& scratch,
                      std::span<int32_t> output) const {
  if (!holds(input.size(), input_stride(), batch)) fatal("input buffer too short");
  if (!holds(output.size(), outputs(), batch)) fatal("output buffer too short");
  const size_t last = layers_.size() - 1;
  // A one-layer network goes straight from input to output without touching scratch.
  if (last == 0) return output_layer(*this, 0, input, batch, output);

  hidden_layer(*this, 0, input, batch, scratch.current);
  for (size_t i = 1; i < last; ++i) {
    hidden_layer(*this, i, scratch.current, batch, scratch.spare);
    // After the swap, current holds the latest layer's rows and spare becomes the next target.
    std::swap(scratch.current, scratch.spare);
  }
  output_layer(*this, last, scratch.current, batch, output);
}

}  // namespace quven
