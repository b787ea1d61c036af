#pragma once
// The portable kernel: plain loops over the scalar weight layout.
#include <cstdint>
#include <span>

#include "quven/nn/network.h"

namespace quven {

// Writes batch rows of padded_outputs activations (0 to 127) into target.
void hidden_layer_scalar(const PackedLayer& layer, uint8_t shift, std::span<const int8_t> input, uint64_t batch,
                         std::span<int8_t> target);

// Writes batch rows of outputs raw accumulators into output.
void output_layer_scalar(const PackedLayer& layer, uint64_t outputs, std::span<const int8_t> input, uint64_t batch,
                         std::span<int32_t> output);

}  // namespace quven
