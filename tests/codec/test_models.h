#pragma once
// Predictor models built directly from layers, for tests and benchmarks that
// need models of the production shapes (12 -> 48 -> 48 -> 6 for the 2-D role,
// 30 -> 48 -> 48 -> 6 for the 3-D role) without model files. Header-only so
// that the benchmark binary can use it too.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quven/codec/model.h"
#include "quven/codec/sha256.h"
#include "quven/nn/network.h"
#include "quven/platform/fatal.h"

namespace quven::test_models {

inline constexpr uint64_t kHidden = 48;
inline constexpr uint64_t kOutputs = 6;

inline uint64_t input_count(bool is_3d) { return is_3d ? 30 : 12; }

// splitmix64: a fixed generator, so that seeded models are the same on every
// platform and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-amplitude, amplitude].
  int64_t symmetric(int64_t amplitude) {
    return static_cast<int64_t>(next() % static_cast<uint64_t>(2 * amplitude + 1)) - amplitude;
  }

 private:
  uint64_t state_;
};

inline Layer make_layer(uint64_t inputs, uint64_t outputs, uint8_t shift, bool last) {
  Layer layer;
  layer.inputs = inputs;
  layer.outputs = outputs;
  layer.shift = shift;
  layer.activation = last ? 0 : 1;
  layer.weights.assign(inputs * outputs, 0);
  layer.biases.assign(outputs, 0);
  return layer;
}

// The production shapes with hidden shifts 7 and 4 and all weights 0.
inline std::vector<Layer> zero_layers(bool is_3d, const std::array<int32_t, kOutputs>& output_biases = {}) {
  std::vector<Layer> layers;
  layers.push_back(make_layer(input_count(is_3d), kHidden, 7, false));
  layers.push_back(make_layer(kHidden, kHidden, 4, false));
  layers.push_back(make_layer(kHidden, kOutputs, 0, true));
  layers.back().biases.assign(output_biases.begin(), output_biases.end());
  return layers;
}

// The production shapes with seeded random weights and biases. Hidden
// weights span most of the int8 range; the output layer is kept small so that
// predictions and scales stay in a plausible range. Every accumulator bound
// holds by a wide margin (128 * 30 * 127 + 4096 < 2^30).
inline std::vector<Layer> random_layers(bool is_3d, uint64_t seed) {
  Random random(seed);
  std::vector<Layer> layers = zero_layers(is_3d);
  const int64_t weight_amplitude[3] = {100, 40, 4};
  const int64_t bias_amplitude[3] = {2048, 1024, 4096};
  for (size_t i = 0; i < layers.size(); ++i) {
    for (int8_t& w : layers[i].weights) w = static_cast<int8_t>(random.symmetric(weight_amplitude[i]));
    for (int32_t& b : layers[i].biases) b = static_cast<int32_t>(random.symmetric(bias_amplitude[i]));
  }
  return layers;
}

// A model from the given layers. The id is made up from the model's content
// (name, kind, head shift, layers), so it does not depend on the kernel.
inline PredictorModel make_model(std::string name, std::vector<Layer> layers, Kernel kernel, bool is_3d,
                                 uint8_t head_shift = 10, const ModelPriors& priors = ModelPriors()) {
  Sha256 hash;
  const auto feed = [&](const void* p, size_t n) { hash.update({static_cast<const uint8_t*>(p), n}); };
  feed(name.data(), name.size());
  const uint8_t kind[2] = {static_cast<uint8_t>(is_3d ? 3 : 2), head_shift};
  feed(kind, sizeof kind);
  for (const Layer& layer : layers) {
    feed(layer.weights.data(), layer.weights.size());
    feed(layer.biases.data(), layer.biases.size() * sizeof(int32_t));
    const uint8_t shape[2] = {layer.shift, layer.activation};
    feed(shape, sizeof shape);
  }
  const Sha256Digest digest = std::move(hash).finalize();

  auto network = build_network(std::move(layers), kernel);
  if (!network) fatal("test model: " + network.error().display());
  PredictorModel model{std::move(name), std::move(*network), std::make_shared<const std::vector<uint8_t>>(), {},
                       priors, is_3d, head_shift};
  std::copy_n(digest.begin(), model.id.size(), model.id.begin());
  return model;
}

inline PredictorModel random_model(bool is_3d, Kernel kernel, uint64_t seed = 1, uint8_t head_shift = 10) {
  return make_model((is_3d ? "random-3d-" : "random-2d-") + std::to_string(seed), random_layers(is_3d, seed), kernel,
                    is_3d, head_shift);
}

// Every network output is its bias, whatever the input.
inline PredictorModel zero_model(bool is_3d, Kernel kernel, const std::array<int32_t, kOutputs>& output_biases = {},
                                 uint8_t head_shift = 10) {
  std::string name = is_3d ? "zero-3d" : "zero-2d";
  for (const int32_t b : output_biases) {
    name += '_';
    name += std::to_string(b);
  }
  return make_model(std::move(name), zero_layers(is_3d, output_biases), kernel, is_3d, head_shift);
}

}  // namespace quven::test_models
