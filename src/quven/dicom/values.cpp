#include "quven/dicom/values.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "quven/platform/byte_cursor.h"
#include "quven/platform/utf8.h"

namespace quven {
namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_nul_or_space(char c) { return c == '\0' || c == ' '; }

std::string_view trim_nul_and_space(std::string_view text) {
  while (!text.empty() && is_nul_or_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && is_nul_or_space(text.front())) text.remove_prefix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters with the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The code point of one whole sequence of valid UTF-8.
uint32_t code_point(std::string_view sequence) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(sequence[k]); };
  if (sequence.size() == 1) return byte(0);
  uint32_t cp = byte(0) & (0x7F >> sequence.size());
  for (size_t k = 1; k < sequence.size(); ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return cp;
}

// Removes Unicode whitespace at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t length = 1;
    while (length < text.size() && is_continuation(text[length])) ++length;
    if (!is_white_space(code_point(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    if (!is_white_space(code_point(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Sign, digits with at most one point and at least one digit, then an
// optional exponent. Checked first because from_chars also takes words such
// as "inf" and stops quietly before trailing garbage.
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t first = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == first) return false;
  }
  return i == s.size();
}

// For a number of the grammar above with a non-zero digit: whether its
// magnitude is below 1. from_chars reports overflow and underflow alike as
// out of range; only overflow leaves the doubles, underflow rounds to zero.
bool below_one(std::string_view s) {
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  const size_t mantissa_end = std::min(s.find_first_of("eE"), s.size());
  const std::string_view mantissa = s.substr(0, mantissa_end);
  // Decimal exponent of the leading non-zero digit, without the exponent part.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t lead = mantissa.find_first_not_of("0.");
  if (lead == std::string_view::npos) return true;
  const int64_t lead_exponent = lead < point ? static_cast<int64_t>(point - lead - 1)
                                             : -static_cast<int64_t>(lead - point);
  int64_t exponent = 0;
  if (mantissa_end < s.size()) {
    std::string_view e = s.substr(mantissa_end + 1);
    const bool negative = e.front() == '-';
    if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
    // Saturate: anything beyond a few thousand decides the same way.
    for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  return lead_exponent + exponent < 0;
}

bool parse_decimal(std::string_view piece, double& out) {
  if (!is_decimal_number(piece)) return false;
  const bool negative = piece.front() == '-';
  if (piece.front() == '+') piece.remove_prefix(1);  // from_chars takes no '+'
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out, std::chars_format::general);
  if (end != piece.data() + piece.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    if (!below_one(piece)) return false;
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc{};
}

}  // namespace

std::optional<std::string> text_value(std::span<const uint8_t> value) {
  std::string text = utf8_with_replacement(value);
  size_t end = text.size();
  while (end > 0 && is_nul_or_space(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && text[begin] == ' ') ++begin;
  if (begin == end) return std::nullopt;
  if (begin > 0 || end < text.size()) text = text.substr(begin, end - begin);
  return text;
}

std::optional<int64_t> integer_string_value(std::span<const uint8_t> value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view text = as_text(value);
  text = trim_nul_and_space(text.substr(0, text.find('\\')));
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude))
      return std::nullopt;
  }
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic reaches INT64_MIN without overflow.
  return negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
}

bool read_decimal_strings(std::span<const uint8_t> value, std::span<double> out) {
  if (!is_valid_utf8(value)) return false;
  std::string_view text = as_text(value);
  while (!text.empty() && is_nul_or_space(text.back())) text.remove_suffix(1);
  bool more = true;  // whether a piece is left
  for (double& number : out) {
    if (!more) return false;
    const size_t cut = text.find('\\');
    if (!parse_decimal(trim_white_space(text.substr(0, cut)), number)) return false;
    more = cut != std::string_view::npos;
    if (more) text.remove_prefix(cut + 1);
  }
  return true;
}

std::optional<uint16_t> unsigned_short_value(std::span<const uint8_t> value, TransferSyntax syntax) {
  ByteReader reader(value);
  const uint16_t number =
      byte_order(syntax) == std::endian::big ? reader.u16<std::endian::big>() : reader.u16<std::endian::little>();
  if (reader.truncated()) return std::nullopt;
  return number;
}

}  // namespace quven
