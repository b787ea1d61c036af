/*
 * Tests the parsers for DICOM values: plain text, integer strings, decimal strings read into a
 * fixed count of doubles, and unsigned shorts in the transfer syntax's byte order. Each table
 * pairs raw bytes with the expected result, where nullopt marks a rejected value, and prints the
 * value on failure.
 */
#include "quven/dicom/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

namespace quven {
namespace {

// Views the string's bytes in place, so the sv literals keep their embedded NULs.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using namespace std::literals;

// Trailing spaces and NULs and leading spaces are dropped, but a leading NUL and tabs are kept;
// nothing left gives nullopt, and an invalid byte turns into U+FFFD.
TEST(DicomValues, TextValue) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"1.2.3", "1.2.3"},
      {"  1.2 3 \0 \0"sv, "1.2 3"},  // trailing NUL and space, leading space
      {"\0 x"sv, "\0 x"s},            // a leading NUL stays
      {"\t x\t", "\t x\t"},           // other whitespace stays
      {"", std::nullopt},
      {" \0  \0"sv, std::nullopt},
      {"ab\xFF ", "ab\uFFFD"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_value(bytes(value)), text) << value;
}

// Only the first backslash piece is parsed, after trimming spaces and NULs but not tabs: an
// optional sign, any leading zeros and ASCII digits that fit int64, with the whole value valid
// UTF-8.
TEST(DicomValues, IntegerString) {
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-0007", -7},
      {" \0 12 \0"sv, 12},
      {"12\\x", 12},
      {"\\12", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"\t12", std::nullopt},
      {"12.0", std::nullopt},
      {"\xD9\xA3", std::nullopt},      // ARABIC-INDIC DIGIT THREE is no ASCII digit
      {"12\\\xFF", std::nullopt},      // invalid UTF-8 anywhere in the value
  };
  for (const auto& [value, number] : cases) EXPECT_EQ(integer_string_value(bytes(value)), number) << value;
}

// Any White_Space character may surround the number; underflow keeps the sign of zero, and a value
// rounding past the largest double, infinity or NaN is rejected.
TEST(DicomValues, DecimalStringGrammar) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"1", 1.0},
      {"+1.5", 1.5},
      {"-.5e-3", -0.0005},
      {"5.", 5.0},
      {"007.25E+2", 725.0},
      {"1e5", 1e5},
      {" \t1.5\r\n", 1.5},
      {"\xC2\xA0\xE3\x80\x80-2\xE2\x80\xAF\xC2\x85", -2.0},  // NBSP, ideographic space, NNBSP, NEL
      {"1e-400", 0.0},
      {"-1e-99999999999999999999", -0.0},
      {"0e99999999999999999999", 0.0},
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623159e308", std::nullopt},  // rounds beyond the largest double
      {"1e999", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"1 .5", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // FULLWIDTH DIGIT ONE
      {"1\x0B", 1.0},
      {"\xE2\x80\x8B" "1", std::nullopt},  // ZERO WIDTH SPACE has no White_Space property
  };
  for (const auto& [value, number] : cases) {
    const auto result = decimal_string_values<1>(bytes(value));
    ASSERT_EQ(result.has_value(), number.has_value()) << value;
    if (number) {
      EXPECT_EQ((*result)[0], *number) << value;
      // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
      EXPECT_EQ(std::signbit((*result)[0]), std::signbit(*number)) << value;
    }
  }
}

// 2^53 + 1 is a tie and goes to the even 2^53, while any later nonzero digit rounds it up to 2^53
// + 2.
TEST(DicomValues, DecimalStringRoundsCorrectly) {
  const std::pair<std::string_view, double> cases[] = {
      {"0.1", 0x1.999999999999ap-4},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"9007199254740993", 0x1p+53},  // a tie goes to even
      {"9007199254740995", 0x1.0000000000002p+53},
      {"9007199254740993.00000000000000000000000001", 0x1.0000000000001p+53},
      {"4.9e-324", 0x0.0000000000001p-1022},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
      {"123456789012345678901234567890e-30", 0x1.f9add3746f65fp-4},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"8.589973e9", 0x1.00004b04p+33},
  };
  for (const auto& [value, number] : cases) EXPECT_EQ(decimal_string_values<1>(bytes(value)), (std::array{number})) << value;
}

// Each of the first N pieces must be a number, with spaces around it allowed; fewer pieces or an
// empty one fails.
TEST(DicomValues, DecimalStringPieces) {
  const std::pair<std::string_view, std::optional<std::array<double, 3>>> cases[] = {
      {"1\\2\\3", std::array{1.0, 2.0, 3.0}},
      {"1\\2\\3\\4", std::array{1.0, 2.0, 3.0}},
      {"1\\2\\3\\not a number", std::array{1.0, 2.0, 3.0}},  // pieces past the third are not read
      {"1\\2\\3 \0 "sv, std::array{1.0, 2.0, 3.0}},
      {"1 \\ 2\\3\t", std::array{1.0, 2.0, 3.0}},
      {"1\\2", std::nullopt},
      {"1\\\\3", std::nullopt},
      {"1\\2\\", std::nullopt},
      {"1\\2\\3\\\xFF", std::nullopt},  // the whole value must be UTF-8
  };
  for (const auto& [value, numbers] : cases) EXPECT_EQ(decimal_string_values<3>(bytes(value)), numbers) << value;
}

// The first two bytes are read, little endian unless the syntax is big endian; a third byte is
// ignored, and fewer than two give nullopt.
TEST(DicomValues, UnsignedShort) {
  EXPECT_EQ(unsigned_short_value(bytes("\x01\x02"), TransferSyntax::ExplicitVrLittleEndian), 0x0201);
  EXPECT_EQ(unsigned_short_value(bytes("\x01\x02"), TransferSyntax::ImplicitVrLittleEndian), 0x0201);
  EXPECT_EQ(unsigned_short_value(bytes("\x01\x02\x03"), TransferSyntax::ExplicitVrBigEndian), 0x0102);
  EXPECT_EQ(unsigned_short_value(bytes("\x01"), TransferSyntax::ExplicitVrLittleEndian), std::nullopt);
  EXPECT_EQ(unsigned_short_value(bytes(""), TransferSyntax::ExplicitVrBigEndian), std::nullopt);
}

}  // namespace
}  // namespace quven
