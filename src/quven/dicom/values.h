#pragma once
// Readers of the few attribute values the archive needs. Each takes exactly
// the bytes of one element value and never fails: a value it cannot
// interpret is absent, so odd attributes never make a file unreadable.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quven/dicom/transfer_syntax.h"

namespace quven {

// UTF-8 with replacement, trailing NUL and space and leading spaces removed;
// absent when nothing is left.
std::optional<std::string> text_value(std::span<const uint8_t> value);

// An IS value: the text before the first backslash, NUL and space trimmed at
// both ends, an optional sign and ASCII digits that fit in int64.
std::optional<int64_t> integer_string_value(std::span<const uint8_t> value);

// The first out.size() numbers of a DS value into `out`; false, with `out`
// unspecified, when any of them is missing, malformed or not finite.
bool read_decimal_strings(std::span<const uint8_t> value, std::span<double> out);

// The first N numbers of a DS value, each the double nearest to its decimal.
template <size_t N>
std::optional<std::array<double, N>> decimal_string_values(std::span<const uint8_t> value) {
  std::array<double, N> out{};
  if (!read_decimal_strings(value, out)) return std::nullopt;
  return out;
}

// A US value: the first two bytes, in the byte order of the syntax.
std::optional<uint16_t> unsigned_short_value(std::span<const uint8_t> value, TransferSyntax syntax);

}  // namespace quven
