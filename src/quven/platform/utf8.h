#pragma once
// UTF-8 as DICOM texts and archive names need it: a check, and a decoding
// that replaces every maximal invalid subpart by one U+FFFD (the practice of
// the Unicode Standard and of WHATWG decoders), so that damaged text still
// becomes valid text and the same bytes always give the same text.
#include <cstdint>
#include <span>
#include <string>

namespace quven {

bool is_valid_utf8(std::span<const uint8_t> bytes);

std::string utf8_with_replacement(std::span<const uint8_t> bytes);

}  // namespace quven
