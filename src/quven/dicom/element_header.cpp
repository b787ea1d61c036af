#include "quven/dicom/element_header.h"

namespace quven {
namespace {

bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

uint16_t read16(const uint8_t* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t read32(const uint8_t* p, bool big) {
  return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
             : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// VRs whose header has two reserved bytes and a 32-bit length.
bool has_long_length(uint8_t a, uint8_t b) {
  switch (a << 8 | b) {
    case 'O' << 8 | 'B': case 'O' << 8 | 'D': case 'O' << 8 | 'F': case 'O' << 8 | 'L':
    case 'O' << 8 | 'V': case 'O' << 8 | 'W': case 'S' << 8 | 'Q': case 'S' << 8 | 'V':
    case 'U' << 8 | 'C': case 'U' << 8 | 'N': case 'U' << 8 | 'R': case 'U' << 8 | 'T':
    case 'U' << 8 | 'V':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool vr_letters_at(std::span<const uint8_t> data, uint64_t offset) {
  return offset + 6 <= data.size() && is_upper(data[offset + 4]) && is_upper(data[offset + 5]);
}

std::expected<ElementHeader, ParseError> read_element_header(std::span<const uint8_t> data, uint64_t offset,
                                                            TransferSyntax syntax) {
  const uint64_t size = data.size();
  if (offset > size || size - offset < 8) return std::unexpected(ParseError::unexpected_end(offset));
  const uint8_t* p = data.data() + offset;
  const bool big = syntax == TransferSyntax::ExplicitVrBigEndian;
  ElementHeader h;
  h.tag = {read16(p, big), read16(p + 2, big)};
  h.offset = offset;
  if (syntax == TransferSyntax::ImplicitVrLittleEndian || h.tag.group == kItemGroup) {
    h.length = read32(p + 4, big);
    h.value = offset + 8;
    return h;
  }
  // The VR bytes are taken as they stand, in either byte order.
  if (!is_upper(p[4]) || !is_upper(p[5]))
    return std::unexpected(ParseError::malformed(h.tag, offset, MalformedReason::InvalidValueRepresentation));
  if (has_long_length(p[4], p[5])) {
    if (size - offset < 12) return std::unexpected(ParseError::unexpected_end(offset + 8));
    h.length = read32(p + 8, big);
    h.value = offset + 12;
    h.explicit_un = p[4] == 'U' && p[5] == 'N';
  } else {
    h.length = read16(p + 6, big);
    h.value = offset + 8;
  }
  return h;
}

std::expected<uint64_t, ParseError> value_end(std::span<const uint8_t> data, const ElementHeader& header) {
  // value <= size holds for every header read, so the subtraction is safe.
  if (data.size() - header.value < header.length) return std::unexpected(ParseError::unexpected_end(header.value));
  return header.value + header.length;
}

}  // namespace quven
