/*
 * Turns a ParseError into a one-line message. Each kind gets its own wording with the decimal
 * offset, and a malformed element also gets its tag and its reason's fixed text.
 */
#include "quven/dicom/parse_error.h"

namespace quven {

std::string_view malformed_text(MalformedReason reason) {
  // Listed in MalformedReason's declaration order, because the enum value is the index.
  static constexpr std::string_view kTexts[] = {
      "invalid value representation",   "undefined length in file meta information",
      "expected an item in a sequence", "expected a pixel data fragment",
      "delimiter outside a sequence",   "unexpected delimiter in an item",
  };
  return kTexts[static_cast<size_t>(reason)];
}

std::string ParseError::display() const {
  const std::string offset = std::to_string(offset_);
  switch (kind_) {
    case Kind::UnexpectedEnd:
      return "unexpected end of data at offset " + offset;
    case Kind::Malformed:
      return "malformed element " + tag_.display() + " at offset " + offset + ": " +
             std::string(malformed_text(reason_));
    case Kind::TooDeep:
      return "sequences nested deeper than " + std::to_string(kMaxSequenceDepth) + " levels at offset " + offset;
  }
  // Reached only for a kind_ outside the three Kinds handled above.
  return {};
}

}  // namespace quven
