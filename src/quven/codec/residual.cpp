#include "quven/codec/residual.h"

namespace quven {
namespace {

bool is_cumulative(const std::array<uint16_t, 16>& row) {
  if (row[0] != 0 || row[15] > 32768) return false;
  for (int j = 0; j < 15; ++j)
    if (row[j] > row[j + 1]) return false;
  return true;
}

// A binary prior is the probability of a 0 in units of 2^-15; the model
// holds it in units of 2^-24 in both estimates.
BitModel model_from_prior(uint16_t prior) {
  const uint32_t v = std::clamp<uint32_t>(prior, 1, 32767) << 9;
  return BitModel{v, v};
}

}  // namespace

void init_adaptive_state(AdaptiveState& state, const ModelPriors& priors) {
  for (size_t t = 0; t < state.token_cdfs.size(); ++t) {
    TokenCdf& table = state.token_cdfs[t];
    if (is_cumulative(priors.token_cdfs[t])) {
      table.cumulative = priors.token_cdfs[t];
    } else {
      for (uint16_t j = 0; j < 16; ++j) table.cumulative[j] = static_cast<uint16_t>(2048 * j);
    }
    table.count = 0;
  }
  for (size_t i = 0; i < state.sign_models.size(); ++i) state.sign_models[i] = model_from_prior(priors.sign_priors[i]);
  for (size_t i = 0; i < state.run_models.size(); ++i) state.run_models[i] = model_from_prior(priors.run_priors[i]);
}

}  // namespace quven
