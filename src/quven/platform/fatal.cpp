/*
 * Builds FatalError; fatal throws it, so every call to fatal leaves by exception.
 */
#include "quven/platform/fatal.h"

namespace quven {

FatalError::FatalError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void fatal(std::string_view message, std::source_location where) {
  throw FatalError(std::string(message), where);
}

}  // namespace quven
