#include <mutex>

#include "quven/codec/builtin_model_files.h"
#include "quven/codec/model.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

PredictorModel parse_builtin(std::span<const uint8_t> file, const char* role) {
  auto model = parse_model(file);
  if (!model) fatal(std::string("the built-in ") + role + " model is valid: " + model.error().debug());
  return std::move(*model);
}

}  // namespace

const ModelPair& builtin_models() {
  // Never freed. If an embedded file fails, call_once stays unfinished (the
  // fatal error propagates) and the next access tries again.
  static std::once_flag once;
  static const ModelPair* pair = nullptr;
  std::call_once(once, [] {
    PredictorModel model_2d = parse_builtin(kBuiltinModelFile2d, "2-D");
    PredictorModel model_3d = parse_builtin(kBuiltinModelFile3d, "3-D");
    pair = new ModelPair{std::move(model_2d), std::move(model_3d)};
  });
  return *pair;
}

}  // namespace quven
