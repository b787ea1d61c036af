#pragma once
// How the data set of a file is encoded, as far as walking it is concerned.
#include <bit>
#include <cstdint>

namespace quven {

enum class TransferSyntax : uint8_t {
  ImplicitVrLittleEndian,
  ExplicitVrLittleEndian,
  ExplicitVrBigEndian,
  DeflatedExplicitVrLittleEndian,  // deflate-compressed; never walked
};

// The byte order of tags, lengths and 16-bit values in the data set.
constexpr std::endian byte_order(TransferSyntax syntax) {
  return syntax == TransferSyntax::ExplicitVrBigEndian ? std::endian::big : std::endian::little;
}

}  // namespace quven
