/*
 * Renders a StoreReason as the report's key. The result is the variant name alone, or, for
 * Unparsable and Layout, the name with the message quoted and escaped in parentheses.
 */
#include "quven/archive/report.h"

#include "quven/codec/error.h"

namespace quven {

std::string StoreReason::debug_string() const {
  switch (kind_) {
    case Kind::Unparsable: return "Unparsable(" + quoted_escaped(message_) + ")";
    case Kind::NoPixelData: return "NoPixelData";
    case Kind::Encapsulated: return "Encapsulated";
    case Kind::Deflated: return "Deflated";
    case Kind::FloatPixels: return "FloatPixels";
    case Kind::Layout: return "Layout(" + quoted_escaped(message_) + ")";
  }
  return {};
}

}  // namespace quven
