#pragma once
// The archive's one error type. Every fallible operation of the archive
// returns its result or an ArchiveError (see ArchiveResult); a codec failure
// is wrapped whole, so its message reaches the caller unchanged.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quven/codec/error.h"

namespace quven {

class ArchiveError {
 public:
  enum class Kind : uint8_t {
    NotArchive,
    Corrupt,
    Unsupported,
    InstanceDigest,
    Codec,
    Zstd,
    TooLarge,
  };

  static ArchiveError not_archive() { return ArchiveError(Kind::NotArchive); }
  // Corrupt and TooLarge carry one of a fixed set of reason texts.
  static ArchiveError corrupt(const char* reason) { return ArchiveError(Kind::Corrupt, reason); }
  static ArchiveError unsupported(std::string text) { return ArchiveError(Kind::Unsupported, std::move(text)); }
  static ArchiveError instance_digest(uint64_t index);
  static ArchiveError codec(CodecError error);
  static ArchiveError zstd(std::string text) { return ArchiveError(Kind::Zstd, std::move(text)); }
  // The library's name for a failed call's return code.
  static ArchiveError from_zstd(size_t code);
  static ArchiveError too_large(const char* what) { return ArchiveError(Kind::TooLarge, what); }

  Kind kind() const { return kind_; }
  // The text payload (empty for NotArchive, InstanceDigest and Codec).
  const std::string& text() const { return text_; }
  uint64_t index() const { return index_; }                          // InstanceDigest
  const std::optional<CodecError>& codec_error() const { return codec_; }  // Codec

  std::string display() const;

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;

 private:
  explicit ArchiveError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t index_ = 0;
  std::optional<CodecError> codec_;
};

template <typename T>
using ArchiveResult = std::expected<T, ArchiveError>;

}  // namespace quven
