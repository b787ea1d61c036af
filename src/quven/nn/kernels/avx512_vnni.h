#pragma once
// The Avx512Vnni variant of the AVX2 kernel, over the VnniLayer layout.
// Callers must have checked the processor (build_network builds the variant
// only where it runs).
#include <cstdint>
#include <span>

#include "quven/nn/network.h"

namespace quven {

// Writes batch rows of padded_outputs activations (0 to 127) into target.
void hidden_layer_avx512_vnni(const VnniLayer& layer, const PackedLayer& packed, uint8_t shift,
                              std::span<const int8_t> input, uint64_t batch, std::span<int8_t> target);

// Writes batch rows of outputs raw accumulators into output.
void output_layer_avx512_vnni(const VnniLayer& layer, const PackedLayer& packed, uint64_t outputs,
                              std::span<const int8_t> input, uint64_t batch, std::span<int32_t> output);

}  // namespace quven
