#include "quven/codec/model.h"

#include <algorithm>

#include "quven/codec/sha256.h"
#include "quven/platform/little_endian.h"
#include "quven/platform/utf8.h"

namespace quven {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'M', '1'};
constexpr size_t kNameOffset = 9;
constexpr size_t kMaxNameLength = 64;

// A cursor over the bytes after the network section.
class PriorReader {
 public:
  explicit PriorReader(std::span<const uint8_t> rest) : rest_(rest) {}

  Result<uint16_t> read_prior() {
    if (rest_.size() < 2) return std::unexpected(model_error("truncated priors"));
    const uint16_t value = load16(rest_, 0);
    rest_ = rest_.subspan(2);
    return value;
  }

  template <size_t N>
  Result<void> read_all(std::array<uint16_t, N>& values) {
    for (uint16_t& value : values) {
      auto prior = read_prior();
      if (!prior) return std::unexpected(prior.error());
      value = *prior;
    }
    return {};
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace

ModelPriors::ModelPriors() {
  for (auto& table : token_cdfs)
    for (int j = 0; j < kTokens; ++j) table[j] = static_cast<uint16_t>(2048 * j);
  sign_priors.fill(16384);
  run_priors.fill(16384);
}

CodecError model_error(const char* text) { return CodecError::model(text); }

const char* validate_priors(const ModelPriors& priors) {
  for (const auto& table : priors.token_cdfs)
    if (table[0] != 0 || !std::is_sorted(table.begin(), table.end()) || table[15] > 32768)
      return "token priors are not a cumulative distribution";
  const auto in_range = [](uint16_t p) { return static_cast<int16_t>(p) >= 1; };
  if (!std::all_of(priors.sign_priors.begin(), priors.sign_priors.end(), in_range) ||
      !std::all_of(priors.run_priors.begin(), priors.run_priors.end(), in_range))
    return "binary priors out of range";
  return nullptr;
}

Result<PredictorModel> parse_model(std::span<const uint8_t> file) {
  if (file.size() < kNameOffset || !std::equal(kMagic, kMagic + 4, file.begin()))
    return std::unexpected(model_error("not a QVM1 model"));
  const uint8_t kind = file[4], head_shift = file[5];
  if (kind != 2 && kind != 3) return std::unexpected(model_error("unknown model kind"));
  if (head_shift < 1 || head_shift > 30) return std::unexpected(model_error("head shift out of range"));
  if (file[6] != 0 || file[7] != 0) return std::unexpected(model_error("unknown model flags"));
  const size_t name_length = file[8];
  if (name_length > kMaxNameLength || kNameOffset + name_length > file.size())
    return std::unexpected(model_error("invalid model name"));
  const auto name = file.subspan(kNameOffset, name_length);
  if (!is_valid_utf8(name)) return std::unexpected(model_error("model name is not UTF-8"));

  auto parsed = parse_network(file.subspan(kNameOffset + name_length));
  if (!parsed) return std::unexpected(CodecError::model(parsed.error().display()));
  auto& [network, consumed] = *parsed;
  const bool is_3d = kind == 3;
  if (network.layers().front().inputs != (is_3d ? 30u : 12u) || network.layers().back().outputs != 6)
    return std::unexpected(model_error("network shape does not match the model kind"));

  ModelPriors priors;
  PriorReader reader(file.subspan(kNameOffset + name_length + consumed));
  for (auto& table : priors.token_cdfs)
    if (auto ok = reader.read_all(table); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.read_all(priors.sign_priors); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.read_all(priors.run_priors); !ok) return std::unexpected(ok.error());
  if (!reader.empty()) return std::unexpected(model_error("trailing bytes after the priors"));
  if (const char* problem = validate_priors(priors)) return std::unexpected(model_error(problem));

  const Sha256Digest digest = sha256_digest(file);
  PredictorModel model{
      .name = std::string(name.begin(), name.end()),
      .network = std::move(network),
      .file = std::make_shared<const std::vector<uint8_t>>(file.begin(), file.end()),
      .id = {},
      .priors = priors,
      .is_3d = is_3d,
      .head_shift = head_shift,
  };
  std::copy_n(digest.begin(), model.id.size(), model.id.begin());
  return model;
}

std::optional<PredictorModel> ModelList::find_model(const ModelId& id) const {
  for (const PredictorModel& model : models_)
    if (model.id == id) return model.clone();
  return std::nullopt;
}

}  // namespace quven
