/*
 * Formats a tag as parenthesised, comma-separated four-digit hexadecimal fields.
 */
#include "quven/dicom/tag.h"

#include <cstdio>

namespace quven {

std::string Tag::display() const {
  // Eleven characters plus the terminating NUL.
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, "(%04X,%04X)", unsigned{group}, unsigned{element});
  return buffer;
}

}  // namespace quven
