/*
 * Checks that each CodecError kind gives the expected display message and debug text, and that
 * debug text escapes quotes, backslashes, control characters and NUL while leaving non-ASCII text
 * as it is.
 */
#include "quven/codec/error.h"

#include <gtest/gtest.h>

namespace quven {
namespace {

TEST(CodecError, MessagesAndDebugTexts) {
  ModelId id{};
  // Bytes 0 to 15 make the hex form read 000102…0f in both texts.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  struct Case {
    CodecError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CodecError::not_quven(), "not a Quven container", "NotQuven"},
      {CodecError::truncated(), "container is truncated", "Truncated"},
      {CodecError::unsupported("container flags 0x0004"), "unsupported: container flags 0x0004",
       "Unsupported(\"container flags 0x0004\")"},
      {CodecError::corrupt("header length"), "corrupt container: header length", "Corrupt(\"header length\")"},
      {CodecError::checksum("stream of tile 3"), "checksum mismatch in stream of tile 3",
       "Checksum(\"stream of tile 3\")"},
      {CodecError::unknown_model(id), "model 000102030405060708090a0b0c0d0e0f is not available",
       "UnknownModel(000102030405060708090a0b0c0d0e0f)"},
      {CodecError::model("truncated priors"), "invalid model: truncated priors", "Model(\"truncated priors\")"},
      {CodecError::invalid_volume("empty dimension"), "invalid volume: empty dimension",
       "InvalidVolume(\"empty dimension\")"},
      {CodecError::too_large(1000), "cannot allocate 1000 samples", "TooLarge(1000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CodecError, DebugEscapesText) {
  // Quote, backslash, newline, carriage return and tab each get a backslash escape.
  EXPECT_EQ(CodecError::model("a\"b\\c\nd\re\tf").debug(), R"(Model("a\"b\\c\nd\re\tf"))");
  // The length constructor keeps the embedded NUL, which debug writes as \0.
  EXPECT_EQ(CodecError::model(std::string("x\0y", 3)).debug(), R"(Model("x\0y"))");
  EXPECT_EQ(CodecError::model("\x01\x7f").debug(), R"(Model("\u{1}\u{7f}"))");
  // UTF-8 characters outside ASCII pass through unescaped.
  EXPECT_EQ(CodecError::model("caf\u00e9 \u00d7").debug(), "Model(\"caf\u00e9 \u00d7\")");
}

}  // namespace
}  // namespace quven
