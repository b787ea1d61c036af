#include "quven/platform/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quven {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DicomUtf8, ReplacesEachMaximalSubpartOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      // The example of the Unicode Standard (table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"a\xF0\x9F\x98", "a\uFFFD"},                         // cut inside a character
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},               // overlong: E0 takes A0 to BF only
      {"\xC0\xAF", "\uFFFD\uFFFD"},                         // C0 never starts a sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},               // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},     // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF itself
      {"\xF5\x80", "\uFFFD\uFFFD"},
      {"\xE2\x82x", "\uFFFDx"},
      {"\xFF", "\uFFFD"},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(utf8_with_replacement(bytes(input)), output);
    EXPECT_EQ(is_valid_utf8(bytes(input)), input == output);
  }
}

}  // namespace
}  // namespace quven
