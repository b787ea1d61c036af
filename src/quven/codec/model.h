#pragma once
// Model files ("QVM1"): a network that refines predictions, the priors that
// seed every tile's adaptive tables, the head shift and the kind.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quven/codec/error.h"
#include "quven/codec/model_id.h"
#include "quven/nn/network.h"

namespace quven {

struct ModelPriors {
  static constexpr int kTokenTables = 20, kTokens = 16, kSignPriors = 68, kRunPriors = 4;

  // Defaults: uniform token tables, every binary prior one half.
  ModelPriors();

  std::array<std::array<uint16_t, kTokens>, kTokenTables> token_cdfs;
  std::array<uint16_t, kSignPriors> sign_priors;
  std::array<uint16_t, kRunPriors> run_priors;
};

// One parsed model file; immutable. Copies copy the network and share the
// file bytes.
struct PredictorModel {
  std::string name;
  Network network;
  std::shared_ptr<const std::vector<uint8_t>> file;
  ModelId id{};
  ModelPriors priors;
  bool is_3d = false;
  uint8_t head_shift = 0;

  PredictorModel clone() const { return *this; }
};

Result<PredictorModel> parse_model(std::span<const uint8_t> file);

// Every failure of parse_model is CodecError::Model with one text.
CodecError model_error(const char* text);

// nullptr when the priors are valid, else the reason.
const char* validate_priors(const ModelPriors& priors);

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual std::optional<PredictorModel> find_model(const ModelId& id) const = 0;
};

// Returns a copy of the first model whose id matches.
class ModelList final : public ModelProvider {
 public:
  explicit ModelList(std::vector<PredictorModel> models) : models_(std::move(models)) {}
  std::optional<PredictorModel> find_model(const ModelId& id) const override;
  const std::vector<PredictorModel>& models() const { return models_; }

 private:
  std::vector<PredictorModel> models_;
};

struct ModelPair {
  PredictorModel model_2d;
  PredictorModel model_3d;
};

// The built-in pair, parsed from the embedded files on first use (safe
// against concurrent first use) and never freed. A defective embedded file
// is a fatal error; the next access tries again.
const ModelPair& builtin_models();

}  // namespace quven
