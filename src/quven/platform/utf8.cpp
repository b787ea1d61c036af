#include "quven/platform/utf8.h"

namespace quven {
namespace {

// Length of the well-formed sequence at bytes[i], or 0 when the bytes there
// start no well-formed sequence; then `consumed` is the length of the maximal
// subpart: the lead byte and the continuation bytes that were still possible.
size_t sequence_length(std::span<const uint8_t> bytes, size_t i, size_t& consumed) {
  const uint8_t lead = bytes[i];
  consumed = 1;
  if (lead < 0x80) return 1;
  size_t needed = 0;
  uint8_t lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= needed; ++k) {
    if (i + k >= bytes.size() || bytes[i + k] < lower || bytes[i + k] > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
    consumed = k + 1;
  }
  return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t consumed = 0;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t length = sequence_length(bytes, i, consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_with_replacement(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t consumed = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = sequence_length(bytes, i, consumed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
  return out;
}

}  // namespace quven
