#pragma once
// How the data set of a file is encoded, as far as walking it is concerned.
#include <cstdint>

namespace quven {

// Numbered 0 to 3 in this order.
enum class TransferSyntax : uint8_t {
  ImplicitVrLittleEndian,
  ExplicitVrLittleEndian,
  ExplicitVrBigEndian,
  DeflatedExplicitVrLittleEndian,  // deflate-compressed; never walked
};

}  // namespace quven
