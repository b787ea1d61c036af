/*
 * Tests ByteReader, ByteWriter and the load and store helpers against one fixed eight-byte buffer.
 * Reads and writes are little-endian unless std::endian::big is passed as a template argument. A
 * read that runs past the end returns 0, marks the reader truncated and leaves nothing remaining.
 * The round trip of a mixed record shows that writer and reader agree on one layout: integers in
 * little-endian order and byte arrays as they stand.
 */
#include "quven/platform/byte_cursor.h"

#include <gtest/gtest.h>

namespace quven {
namespace {

// The last byte has its top bit set, so a signed read that ends on it comes out negative.
constexpr uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
constexpr std::span<const uint8_t> kAll(kBytes);

TEST(ByteCursor, ReadsEachWidthInEitherOrder) {
  struct Case {
    const char* name;
    uint64_t (*read)(ByteReader&);
    uint64_t expected;
    uint64_t width;
  };
  const Case cases[] = {
      {"u8", [](ByteReader& r) -> uint64_t { return r.u8(); }, 0x01, 1},
      {"u16", [](ByteReader& r) -> uint64_t { return r.u16(); }, 0x0201, 2},
      {"u16 big", [](ByteReader& r) -> uint64_t { return r.u16<std::endian::big>(); }, 0x0102, 2},
      {"u32", [](ByteReader& r) -> uint64_t { return r.u32(); }, 0x04030201, 4},
      {"u32 big", [](ByteReader& r) -> uint64_t { return r.u32<std::endian::big>(); }, 0x01020304, 4},
      {"u64", [](ByteReader& r) -> uint64_t { return r.u64(); }, 0x8807060504030201, 8},
  };
  for (const Case& c : cases) {
    // A fresh reader per case, so the position after one read equals that read's width.
    ByteReader whole(kBytes);
    EXPECT_EQ(c.read(whole), c.expected) << c.name;
    EXPECT_FALSE(whole.truncated()) << c.name;
    EXPECT_EQ(whole.position(), c.width) << c.name;
    EXPECT_EQ(whole.remaining(), sizeof kBytes - c.width) << c.name;
    // One byte short: 0, and the reader stays truncated.
    ByteReader cut(kAll.first(c.width - 1));
    // For u64 the cut reader holds 7 bytes, and remaining() is 0 afterwards, so a failed read
    // consumes whatever was left.
    EXPECT_EQ(c.read(cut), 0u) << c.name;
    EXPECT_TRUE(cut.truncated()) << c.name;
    EXPECT_EQ(cut.remaining(), 0u) << c.name;
  }
  // Reads bytes 05 06 07 88, that is 0x88070605, which as int32 is 0x88070605 - 2^32 =
  // -0x77F8F9FB.
  ByteReader r(kAll.subspan(4));
  EXPECT_EQ(r.i32(), -0x77F8F9FB);  // 0x88070605 as a signed number
}

TEST(ByteCursor, TruncationIsSticky) {
  ByteReader r(kBytes);
  EXPECT_EQ(r.u32(), 0x04030201u);
  EXPECT_EQ(r.u64(), 0u);  // only 4 bytes left
  EXPECT_TRUE(r.truncated());
  // Every later read fails too, even one that would fit the bytes left before.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_TRUE(r.truncated());
}

TEST(ByteCursor, ViewsSkipsAndStartPositions) {
  ByteReader r(kBytes);
  r.skip(2);
  // Starts at offset 2 after the skip and moves the position to 5.
  const std::span<const uint8_t> view = r.bytes(3);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view.data(), kBytes + 2);  // in place, not copied
  EXPECT_EQ(r.rest().data(), kBytes + 5);
  // Only bytes 5 to 7 remain, so asking for 4 truncates.
  EXPECT_TRUE(r.bytes(4).empty());
  EXPECT_TRUE(r.truncated());

  // The second constructor argument is a start position: from 6 it reads 07 88, which gives
  // 0x8807.
  EXPECT_EQ(ByteReader(kBytes, 6).u16(), 0x8807);
  // A start equal to the size is valid and empty, while a start past the end truncates at once.
  EXPECT_FALSE(ByteReader(kBytes, 8).truncated());  // at the end: nothing read yet
  EXPECT_TRUE(ByteReader(kBytes, 9).truncated());
  EXPECT_EQ(ByteReader(kBytes, 9).remaining(), 0u);
}

TEST(ByteCursor, FieldsRoundTrip) {
  struct Record {
    std::array<uint8_t, 3> tag{};
    uint8_t a = 0;
    uint16_t b = 0;
    int32_t c = 0;
    uint64_t d = 0;
  };
  // The field c = -2 is written as FE FF FF FF, and d is written low byte first.
  const Record in{{'Q', 'V', 'D'}, 0xFE, 0xBEEF, -2, 0x0102030405060708};
  std::vector<uint8_t> out{0xAA};  // appends after what is there
  ByteWriter w(out);
  w.fields(in.tag, in.a, in.b, in.c, in.d);
  const std::vector<uint8_t> expected{0xAA, 'Q', 'V', 'D', 0xFE, 0xEF, 0xBE, 0xFE, 0xFF, 0xFF, 0xFF,
                                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(out, expected);

  Record back;
  // Start 1 skips the 0xAA prefix that the writer appended after.
  ByteReader r(out, 1);
  r.fields(back.tag, back.a, back.b, back.c, back.d);
  EXPECT_FALSE(r.truncated());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(back.tag, in.tag);
  EXPECT_EQ(back.a, in.a);
  EXPECT_EQ(back.b, in.b);
  EXPECT_EQ(back.c, in.c);
  EXPECT_EQ(back.d, in.d);

  // A short record: the fields from the first one that does not fit are 0.
  Record cut = in;
  // Start 1 with 8 bytes leaves 7: tag, a and b take 6, so the single byte left cannot hold c. The
  // copy starts from `in`, so the zeros show that those fields were overwritten.
  ByteReader short_reader(std::span<const uint8_t>(out).first(8), 1);
  short_reader.fields(cut.tag, cut.a, cut.b, cut.c, cut.d);
  EXPECT_TRUE(short_reader.truncated());
  EXPECT_EQ(cut.b, in.b);
  EXPECT_EQ(cut.c, 0);
  EXPECT_EQ(cut.d, 0u);
}

TEST(ByteCursor, WriterWidths) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(0x01);
  w.u16(0x0302);
  w.u32(0x07060504);
  w.i32(-1);
  w.u64(0x1);
  const uint8_t raw[] = {0xCC, 0xDD};
  // Raw bytes are appended as they are, without a length before them.
  w.bytes(raw);
  const std::vector<uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0xCC, 0xDD};
  EXPECT_EQ(out, expected);
}

TEST(ByteCursor, LoadsAndStoresAtAPointer) {
  // load reads at a plain pointer, here 07 88, without a cursor or a bounds check.
  EXPECT_EQ(load<uint16_t>(kBytes + 6), 0x8807);
  EXPECT_EQ((load<uint16_t, std::endian::big>(kBytes + 6)), 0x0788);
  EXPECT_EQ(load<int16_t>(kBytes + 6), static_cast<int16_t>(0x8807));
  uint8_t out[4] = {};
  store<uint32_t>(out, 0x11223344);
  EXPECT_EQ(load<uint32_t>(out), 0x11223344u);
  // A little-endian store puts the low byte 0x44 first.
  EXPECT_EQ(out[0], 0x44);
  store<uint16_t, std::endian::big>(out, 0xABCD);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
}

}  // namespace
}  // namespace quven
