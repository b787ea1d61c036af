/*
 * Runs the dense layers with plain loops over the Scalar layout: each output is the dot product of
 * its padded weight row with an input row, started from its bias. Hidden layers then add a
 * rounding term, shift and clamp to 0 to 127, while the output layer keeps the raw sums.
 */
#include "quven/nn/kernels/scalar.h"

#include <algorithm>

namespace quven {
namespace {

int32_t dot(const int8_t* weights, const int8_t* x, uint64_t n, int32_t bias) {
  int32_t acc = bias;
  for (uint64_t k = 0; k < n; ++k) acc += int32_t{weights[k]} * int32_t{x[k]};
  return acc;
}

}  // namespace

void hidden_layer_scalar(const PackedLayer& layer, uint8_t shift, std::span<const int8_t> input, uint64_t batch,
                         std::span<int8_t> target) {
  const uint64_t ki = layer.padded_inputs;
  const uint64_t ko = layer.padded_outputs;
  // Rounding term: shift 3 adds 4, so an accumulator of 12 gives (12 + 4) >> 3 = 2; shift 0 adds
  // nothing.
  const int32_t half = shift > 0 ? int32_t{1} << (shift - 1) : 0;
  for (uint64_t r = 0; r < batch; ++r) {
    const int8_t* x = input.data() + r * ki;
    int8_t* y = target.data() + r * ko;
    for (uint64_t o = 0; o < ko; ++o) {
      const int32_t acc = (dot(&layer.weights_i8[o * ki], x, ki, layer.biases[o]) + half) >> shift;
      y[o] = static_cast<int8_t>(std::clamp(acc, 0, 127));
    }
  }
}

void output_layer_scalar(const PackedLayer& layer, uint64_t outputs, std::span<const int8_t> input, uint64_t batch,
                         std::span<int32_t> output) {
  const uint64_t ki = layer.padded_inputs;
  for (uint64_t r = 0; r < batch; ++r) {
    const int8_t* x = input.data() + r * ki;
    for (uint64_t o = 0; o < outputs; ++o)
      output[r * outputs + o] = dot(&layer.weights_i8[o * ki], x, ki, layer.biases[o]);
  }
}

}  // namespace quven
