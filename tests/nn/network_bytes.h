#pragma once
// Test helpers: layers made to order and the network section that encodes
// them, so that each test shows what it breaks.
#include <cstdint>
#include <vector>

#include "quven/nn/network.h"

namespace quven::nn_test {

// A layer whose weights are all `weight` and biases all `bias`.
inline Layer uniform_layer(uint64_t inputs, uint64_t outputs, uint8_t shift, uint8_t activation, int8_t weight = 1,
                           int32_t bias = 0) {
  return Layer{std::vector<int8_t>(inputs * outputs, weight), std::vector<int32_t>(outputs, bias), inputs, outputs,
               activation, shift};
}

// The network section of the layers, widths written as 16 bits.
inline std::vector<uint8_t> encode_section(const std::vector<Layer>& layers) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(layers.size())};
  for (const Layer& layer : layers) {
    bytes.push_back(static_cast<uint8_t>(layer.inputs));
    bytes.push_back(static_cast<uint8_t>(layer.inputs >> 8));
    bytes.push_back(static_cast<uint8_t>(layer.outputs));
    bytes.push_back(static_cast<uint8_t>(layer.outputs >> 8));
    bytes.push_back(layer.shift);
    bytes.push_back(layer.activation);
    for (int8_t w : layer.weights) bytes.push_back(static_cast<uint8_t>(w));
    for (int32_t b : layer.biases)
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(b) >> (8 * i)));
  }
  return bytes;
}

}  // namespace quven::nn_test
