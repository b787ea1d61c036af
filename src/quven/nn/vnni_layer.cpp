/*
 * Repacks a layer's row-major int8 weights into 64-byte blocks, each holding `step` consecutive
 * inputs for 64 / step outputs, and folds the bias, a rounding half and the first layer's input
 * offset into one 32-bit start per output.
 */
#include "quven/nn/network.h"

namespace quven {

VnniLayer VnniLayer::create(const Layer& layer, bool first) {
  VnniLayer packed;
  const bool last = layer.activation == 0;
  const uint64_t ki = round16(layer.inputs);
  const uint64_t ko = round16(layer.outputs);
  packed.step = last ? kOutputStep : kHiddenStep;
  packed.steps = (layer.inputs + packed.step - 1) / packed.step;
  packed.offset_inputs = first;
  const uint64_t group = 64 / packed.step;  // outputs per group
  const int64_t half = !last && layer.shift > 0 ? int64_t{1} << (layer.shift - 1) : 0;
  packed.starts.assign(ko, 0);
  // Outputs are rounded up to whole groups and zero-filled, so padding lanes add nothing to a sum.
  packed.weights.assign((layer.outputs + group - 1) / group * group * ki, 0);
  for (uint64_t o = 0; o < layer.outputs; ++o) {
    int64_t sum = 0;
    for (uint64_t k = 0; k < layer.inputs; ++k) {
      const int8_t w = layer.weights[o * layer.inputs + k];
      sum += w;
      // With a step of 4, for example, a group is 16 outputs: input 5 of output 17 lands in block
      // (17 / 16) * (ki / 4) + 5 / 4, at byte (17 % 16) * 4 + 5 % 4 = 5.
      const uint64_t step = (o / group) * (ki / packed.step) + k / packed.step;
      packed.weights[step * 64 + (o % group) * packed.step + k % packed.step] = w;
    }
    // |bias| + 128 * sum of |w| is at most 2^30 and half at most 2^23, so the
    // start fits in 32 bits.
    packed.starts[o] = static_cast<int32_t>(layer.biases[o] + half - (first ? 128 * sum : 0));
  }
  return packed;
}

}  // namespace quven
