/*
 * Formats a ModelId as hex, two digits per byte, high nibble first: 0xA7 becomes "a7".
 */
#include "quven/codec/model_id.h"

namespace quven {

std::string format_model_id(const ModelId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * id.size());
  for (uint8_t byte : id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

}  // namespace quven
