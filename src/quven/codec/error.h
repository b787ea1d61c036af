#pragma once
// The codec's one error type. Every fallible operation of the codec returns
// its result or a CodecError (see Result).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quven/codec/model_id.h"

namespace quven {

class CodecError {
 public:
  enum class Kind : uint8_t {
    NotQuven,
    Truncated,
    Unsupported,
    Corrupt,
    Checksum,
    UnknownModel,
    Model,
    InvalidVolume,
    TooLarge,
  };

  static CodecError not_quven() { return CodecError(Kind::NotQuven); }
  static CodecError truncated() { return CodecError(Kind::Truncated); }
  static CodecError unsupported(std::string text) { return CodecError(Kind::Unsupported, std::move(text)); }
  // Corrupt carries one of a fixed set of reason texts.
  static CodecError corrupt(const char* reason) { return CodecError(Kind::Corrupt, std::string(reason)); }
  static CodecError checksum(std::string text) { return CodecError(Kind::Checksum, std::move(text)); }
  static CodecError unknown_model(const ModelId& id);
  static CodecError model(std::string text) { return CodecError(Kind::Model, std::move(text)); }
  static CodecError invalid_volume(std::string text) { return CodecError(Kind::InvalidVolume, std::move(text)); }
  static CodecError too_large(uint64_t samples);

  Kind kind() const { return kind_; }
  // The text payload (empty for NotQuven, Truncated, UnknownModel, TooLarge).
  const std::string& text() const { return text_; }
  const ModelId& model_id() const { return id_; }
  uint64_t count() const { return count_; }

  std::string display() const;  // the message
  std::string debug() const;     // name and payload, for diagnosis

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  explicit CodecError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  ModelId id_{};
  uint64_t count_ = 0;
};

template <typename T>
using Result = std::expected<T, CodecError>;

// `text` between double quotes, with a backslash before a quote or a
// backslash, \n, \r, \t and \0 for those characters and \u{hex} for any other
// control or invisible character: the form of text in debug renderings.
std::string quoted_escaped(std::string_view text);

}  // namespace quven
