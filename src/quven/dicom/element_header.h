#pragma once
// The header of one data element, read the same way wherever it stands: in
// the file meta group, the data set, a sequence, an item or pixel data.
#include <cstdint>
#include <expected>
#include <span>

#include "quven/dicom/parse_error.h"
#include "quven/dicom/tag.h"
#include "quven/dicom/transfer_syntax.h"

namespace quven {

inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
inline constexpr uint16_t kItemGroup = 0xFFFE;  // items and delimiters
inline constexpr uint16_t kItem = 0xE000;
inline constexpr uint16_t kItemDelimiter = 0xE00D;
inline constexpr uint16_t kSequenceDelimiter = 0xE0DD;

struct ElementHeader {
  Tag tag;
  uint32_t length = 0;
  uint64_t offset = 0;  // of the header
  uint64_t value = 0;   // of the value: offset plus the header's size
  bool explicit_un = false;  // carried the explicit VR UN

  bool undefined_length() const { return length == kUndefinedLength; }
};

// Reads the header at `offset`. Only the header itself must lie inside the
// data; whether a defined-length value does is checked by value_end, since
// delimiters are never checked against their length fields.
std::expected<ElementHeader, ParseError> read_element_header(std::span<const uint8_t> data, uint64_t offset,
                                                            TransferSyntax syntax);

// The end of a defined-length value, which must lie inside the data.
std::expected<uint64_t, ParseError> value_end(std::span<const uint8_t> data, const ElementHeader& header);

// Whether two upper-case ASCII letters, the mark of an explicit VR, stand at
// offset + 4 and offset + 5.
bool vr_letters_at(std::span<const uint8_t> data, uint64_t offset);

}  // namespace quven
