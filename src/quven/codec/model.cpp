/*
 * Parses a QVM1 model file into a PredictorModel, checks its priors and finds loaded models by id.
 * parse_model reads the fixed header and the name, hands the remaining bytes to parse_network,
 * then reads the priors right after the bytes the network consumed. The model's id is derived from
 * a SHA-256 of the whole file, so any byte of it changes the id.
 */
#include "quven/codec/model.h"

#include <algorithm>

#include "quven/codec/sha256.h"
#include "quven/platform/byte_cursor.h"
#include "quven/platform/utf8.h"

namespace quven {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'Q', 'V', 'M', '1'};
constexpr size_t kMaxNameLength = 64;

}  // namespace

ModelPriors::ModelPriors() {
  // Entry j is 2048 * j, so the last entry is 30720 and each of the 16 tokens gets 2048 of 32768.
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
  // Through int16_t, 1 to 32767 pass while 0 and anything from 32768 up turn non-positive: 32768
  // becomes -32768 and fails.
  const auto in_range = [](uint16_t p) { return static_cast<int16_t>(p) >= 1; };
  if (!std::all_of(priors.sign_priors.begin(), priors.sign_priors.end(), in_range) ||
      !std::all_of(priors.run_priors.begin(), priors.run_priors.end(), in_range))
    return "binary priors out of range";
  return nullptr;
}

Result<PredictorModel> parse_model(std::span<const uint8_t> file) {
  ByteReader reader(file);
  const auto magic = reader.bytes(kMagic.size());
  const uint8_t kind = reader.u8();
  const uint8_t head_shift = reader.u8();
  const uint16_t flags = reader.u16();  // two bytes, both must be 0
  const size_t name_length = reader.u8();
  // The five header fields are read before this single test, so a short header fails here as a
  // whole.
  if (reader.truncated() || !std::ranges::equal(magic, kMagic)) return std::unexpected(model_error("not a QVM1 model"));
  if (kind != 2 && kind != 3) return std::unexpected(model_error("unknown model kind"));
  if (head_shift < 1 || head_shift > 30) return std::unexpected(model_error("head shift out of range"));
  if (flags != 0) return std::unexpected(model_error("unknown model flags"));
  const auto name = reader.bytes(name_length);
  // name_length comes from one byte and can reach 255; anything above 64 is refused along with a
  // short read.
  if (name_length > kMaxNameLength || reader.truncated()) return std::unexpected(model_error("invalid model name"));
  if (!is_valid_utf8(name)) return std::unexpected(model_error("model name is not UTF-8"));

  auto parsed = parse_network(reader.rest());
  // A network failure is rewrapped as a Model error carrying the network error's message.
  if (!parsed) return std::unexpected(CodecError::model(parsed.error().display()));
  auto& [network, consumed] = *parsed;
  // Skipping what the network consumed puts the reader at the first token table.
  reader.skip(consumed);
  const bool is_3d = kind == 3;
  // A 3-D model takes 30 inputs and a 2-D one takes 12; both must produce 6 outputs.
  if (network.layers().front().inputs != (is_3d ? 30u : 12u) || network.layers().back().outputs != 6)
    return std::unexpected(model_error("network shape does not match the model kind"));

  // The priors in file order; one check covers a shortage at any of them.
  ModelPriors priors;
  for (auto& table : priors.token_cdfs)
    for (uint16_t& entry : table) entry = reader.u16();
  for (uint16_t& prior : priors.sign_priors) prior = reader.u16();
  for (uint16_t& prior : priors.run_priors) prior = reader.u16();
  if (reader.truncated()) return std::unexpected(model_error("truncated priors"));
  // The priors must end the file exactly.
  if (reader.remaining() > 0) return std::unexpected(model_error("trailing bytes after the priors"));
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
  // The id keeps only the digest's first 16 bytes.
  std::copy_n(digest.begin(), model.id.size(), model.id.begin());
  return model;
}

std::optional<PredictorModel> ModelList::find_model(const ModelId& id) const {
  // Linear scan; when no model has this id the result is empty.
  for (const PredictorModel& model : models_)
    if (model.id == id) return model.clone();
  return std::nullopt;
}

}  // namespace quven
