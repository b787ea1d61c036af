#include "quven/dicom/element_header.h"

#include "quven/platform/byte_cursor.h"

namespace quven {
namespace {

bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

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

// The header at `offset`, its numbers in byte order Order.
template <std::endian Order>
std::expected<ElementHeader, ParseError> read_header(std::span<const uint8_t> data, uint64_t offset, bool implicit) {
  ByteReader reader(data, offset);
  // The tag, then the 32-bit length, or the VR and a 16-bit length or two reserved bytes.
  const uint8_t* p = reader.bytes(8).data();
  if (reader.truncated()) return std::unexpected(ParseError::unexpected_end(offset));
  ElementHeader h;
  h.tag = {load<uint16_t, Order>(p), load<uint16_t, Order>(p + 2)};
  h.offset = offset;
  if (implicit || h.tag.group == kItemGroup) {
    h.length = load<uint32_t, Order>(p + 4);
    h.value = offset + 8;
    return h;
  }
  // The VR bytes are taken as they stand, in either byte order.
  if (!is_upper(p[4]) || !is_upper(p[5]))
    return std::unexpected(ParseError::malformed(h.tag, offset, MalformedReason::InvalidValueRepresentation));
  if (has_long_length(p[4], p[5])) {
    h.length = reader.u32<Order>();
    if (reader.truncated()) return std::unexpected(ParseError::unexpected_end(offset + 8));
    h.value = offset + 12;
    h.explicit_un = p[4] == 'U' && p[5] == 'N';
  } else {
    h.length = load<uint16_t, Order>(p + 6);
    h.value = offset + 8;
  }
  return h;
}

}  // namespace

bool vr_letters_at(std::span<const uint8_t> data, uint64_t offset) {
  return offset + 6 <= data.size() && is_upper(data[offset + 4]) && is_upper(data[offset + 5]);
}

std::expected<ElementHeader, ParseError> read_element_header(std::span<const uint8_t> data, uint64_t offset,
                                                            TransferSyntax syntax) {
  const bool implicit = syntax == TransferSyntax::ImplicitVrLittleEndian;
  return byte_order(syntax) == std::endian::big ? read_header<std::endian::big>(data, offset, implicit)
                                                 : read_header<std::endian::little>(data, offset, implicit);
}

std::expected<uint64_t, ParseError> value_end(std::span<const uint8_t> data, const ElementHeader& header) {
  // value <= size holds for every header read, so the subtraction is safe.
  if (data.size() - header.value < header.length) return std::unexpected(ParseError::unexpected_end(header.value));
  return header.value + header.length;
}

}  // namespace quven
