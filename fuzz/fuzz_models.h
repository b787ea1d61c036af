#pragma once
// The caller's model pair of the fuzz targets and the seed writer: two model
// files written here from fixed layers and parsed like any caller's files, so
// their ids are real file ids and the seeds coded with them decode in the
// targets.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/test_models.h"
#include "quven/codec/model.h"
#include "quven/platform/fatal.h"

namespace quven::fuzzing {

inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A model file ("QVM1") of the production shape with seeded weights and the
// default priors.
inline std::vector<uint8_t> model_file(bool is_3d, uint64_t seed) {
  const std::string name = is_3d ? "fuzz-3d" : "fuzz-2d";
  std::vector<uint8_t> out = {'Q', 'V', 'M', '1', static_cast<uint8_t>(is_3d ? 3 : 2), 9, 0, 0,
                              static_cast<uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  const std::vector<Layer> layers = test_models::random_layers(is_3d, seed);
  out.push_back(static_cast<uint8_t>(layers.size()));
  for (const Layer& layer : layers) {
    put16(out, static_cast<uint16_t>(layer.inputs));
    put16(out, static_cast<uint16_t>(layer.outputs));
    out.push_back(layer.shift);
    out.push_back(layer.activation);
    for (const int8_t w : layer.weights) out.push_back(static_cast<uint8_t>(w));
    for (const int32_t b : layer.biases) {
      put16(out, static_cast<uint16_t>(static_cast<uint32_t>(b)));
      put16(out, static_cast<uint16_t>(static_cast<uint32_t>(b) >> 16));
    }
  }
  const ModelPriors priors;
  for (const auto& table : priors.token_cdfs)
    for (const uint16_t v : table) put16(out, v);
  for (const uint16_t v : priors.sign_priors) put16(out, v);
  for (const uint16_t v : priors.run_priors) put16(out, v);
  return out;
}

inline const ModelPair& caller_models() {
  static const ModelPair pair = [] {
    auto m2 = parse_model(model_file(false, 21));
    auto m3 = parse_model(model_file(true, 31));
    if (!m2 || !m3) fatal("the fuzz model files are valid");
    return ModelPair{std::move(*m2), std::move(*m3)};
  }();
  return pair;
}

inline const ModelList& builtin_list() {
  static const ModelList list({builtin_models().model_2d.clone(), builtin_models().model_3d.clone()});
  return list;
}

// The built-in pair first, then the caller's, as the module builds it.
inline const ModelList& full_list() {
  static const ModelList list({builtin_models().model_2d.clone(), builtin_models().model_3d.clone(),
                               caller_models().model_2d.clone(), caller_models().model_3d.clone()});
  return list;
}

}  // namespace quven::fuzzing
