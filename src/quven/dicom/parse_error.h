#pragma once
// The one error of the DICOM reader. Every variant carries the absolute byte
// offset (preamble included) at which the file stops making sense.
#include <cstdint>
#include <string>
#include <string_view>

#include "quven/dicom/tag.h"

namespace quven {

// Why an element is malformed; each reason has one fixed text.
enum class MalformedReason : uint8_t {
  InvalidValueRepresentation,
  UndefinedLengthInMeta,
  ExpectedItem,
  ExpectedFragment,
  DelimiterOutsideSequence,
  UnexpectedDelimiterInItem,
};

std::string_view malformed_text(MalformedReason reason);

// Sequences nest no deeper than this many levels (sequences and items alike).
inline constexpr uint64_t kMaxSequenceDepth = 32;

class ParseError {
 public:
  enum class Kind : uint8_t { UnexpectedEnd, Malformed, TooDeep };

  static ParseError unexpected_end(uint64_t offset) { return ParseError(Kind::UnexpectedEnd, {}, offset, {}); }
  static ParseError malformed(Tag tag, uint64_t offset, MalformedReason reason) {
    return ParseError(Kind::Malformed, tag, offset, reason);
  }
  static ParseError too_deep(uint64_t offset) { return ParseError(Kind::TooDeep, {}, offset, {}); }

  Kind kind() const { return kind_; }
  uint64_t offset() const { return offset_; }
  // Meaningful for Malformed only.
  Tag tag() const { return tag_; }
  MalformedReason reason() const { return reason_; }

  std::string display() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  ParseError(Kind kind, Tag tag, uint64_t offset, MalformedReason reason)
      : kind_(kind), reason_(reason), tag_(tag), offset_(offset) {}

  Kind kind_;
  MalformedReason reason_;
  Tag tag_;
  uint64_t offset_;
};

}  // namespace quven
