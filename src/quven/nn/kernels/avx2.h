#pragma once
// The AVX2 kernel over the AVX2 weight layout. Callers must have checked the
// processor (build_network chooses Kernel::Avx2 only where it runs).
#include <cstdint>
#include <span>

#include "quven/nn/network.h"

namespace quven {

// Writes batch rows of padded_outputs activations (0 to 127) into target.
// inputs is the layer's unpadded input count: the input pairs past it carry
// zero weights only and are skipped.
void hidden_layer_avx2(const PackedLayer& layer, uint64_t inputs, uint8_t shift, std::span<const int8_t> input,
                       uint64_t batch, std::span<int8_t> target);

// Writes batch rows of outputs raw accumulators into output.
void output_layer_avx2(const PackedLayer& layer, uint64_t inputs, uint64_t outputs, std::span<const int8_t> input,
                       uint64_t batch, std::span<int32_t> output);

}  // namespace quven
