/*
 * Turns a PixelError into text. text() looks up the attribute or reason in fixed tables, and
 * display() puts that text, or the two byte counts of a length error, into a sentence.
 */
#include "quven/dicom/pixel_error.h"

namespace quven {

std::string_view PixelError::text() const {
  // Both tables are indexed by enumerator value, so their entries must keep the order of
  // PixelAttribute and UnsupportedPixels.
  static constexpr std::string_view kKeywords[] = {"Rows", "Columns", "BitsAllocated"};
  static constexpr std::string_view kReasons[] = {
      "more than one sample per pixel",          "bits allocated other than 8 or 16",
      "inconsistent bits stored and high bit",   "empty frame",
      "pixel data larger than addressable memory",
  };
  switch (kind_) {
    case Kind::MissingAttribute: return kKeywords[static_cast<size_t>(attribute_)];
    case Kind::Unsupported: return kReasons[static_cast<size_t>(reason_)];
    // A length error has no keyword or reason, so text() returns an empty view for it.
    case Kind::Length: break;
  }
  return {};
}

std::string PixelError::display() const {
  switch (kind_) {
    case Kind::MissingAttribute: return "missing attribute " + std::string(text());
    case Kind::Unsupported: return "unsupported pixel data: " + std::string(text());
    case Kind::Length:
      return "pixel data has " + std::to_string(actual_) + " bytes, " + std::to_string(expected_) + " expected";
  }
  return {};
}

}  // namespace quven
