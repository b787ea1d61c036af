/*
 * Turns codec errors into text: display gives a readable message for each kind, debug gives the
 * kind's name with its payload. Text payloads in debug pass through quoted_escaped, which walks
 * the text one UTF-8 code point at a time with next_code_point. Code points that printable rejects
 * are written as escapes.
 */
#include "quven/codec/error.h"

#include <cstdio>

namespace quven {
namespace {

// debug indexes this by the kind's integer value, so its order has to follow the Kind enumerators.
constexpr const char* kNames[] = {"NotQuven", "Truncated",    "Unsupported",   "Corrupt",  "Checksum",
                                  "UnknownModel", "Model", "InvalidVolume", "TooLarge"};

// Decodes one UTF-8 code point at text[i]; invalid bytes come back as
// themselves with a length of 1.
uint32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes. A continuation byte or 0xF8 and
  // above gives 0.
  size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return b0;
  }
  // Keeps the lead byte's payload bits: for length 2 the mask is 0x7F >> 2 = 0x1F. So 0xC3 0xA9
  // gives (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    // A byte that is not 10xxxxxx ends the sequence early; only the lead byte is consumed, and the
    // bytes after it are read again.
    if ((byte(i + k) >> 6) != 2) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// Control characters and the Unicode separators and format characters that
// debug renderings escape.
bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return false;
  return true;
}

}  // namespace

std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          // Printable code points keep their original bytes rather than being re-encoded.
          out.append(text.substr(start, i - start));
        } else {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", cp);
          out += buffer;
        }
    }
  }
  out += '"';
  return out;
}

CodecError CodecError::unknown_model(const ModelId& id) {
  CodecError e(Kind::UnknownModel);
  e.id_ = id;
  return e;
}

CodecError CodecError::too_large(uint64_t samples) {
  CodecError e(Kind::TooLarge);
  e.count_ = samples;
  return e;
}

std::string CodecError::display() const {
  switch (kind_) {
    case Kind::NotQuven: return "not a Quven container";
    case Kind::Truncated: return "container is truncated";
    case Kind::Unsupported: return "unsupported: " + text_;
    case Kind::Corrupt: return "corrupt container: " + text_;
    case Kind::Checksum: return "checksum mismatch in " + text_;
    case Kind::UnknownModel: return "model " + format_model_id(id_) + " is not available";
    case Kind::Model: return "invalid model: " + text_;
    case Kind::InvalidVolume: return "invalid volume: " + text_;
    case Kind::TooLarge: return "cannot allocate " + std::to_string(count_) + " samples";
  }
  // Reached only for a kind value outside the cases above.
  return {};
}

std::string CodecError::debug() const {
  const std::string name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::NotQuven:
    case Kind::Truncated: return name;
    case Kind::UnknownModel: return name + "(" + format_model_id(id_) + ")";
    case Kind::TooLarge: return name + "(" + std::to_string(count_) + ")";
    default: return name + "(" + quoted_escaped(text_) + ")";
  }
}

}  // namespace quven
