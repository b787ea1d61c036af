/*
 * Checks the exact text that ArchiveError values display, including wrapped codec and zstd errors,
 * and the debug strings and ordering of StoreReason. That ordering matters because pack reports
 * keep their stored counts in a map keyed by StoreReason.
 */
#include "quven/archive/error.h"

#include <gtest/gtest.h>

#include <map>

#include "quven/archive/report.h"

namespace quven {
namespace {

TEST(ArchiveError, Messages) {
  // Each pair holds an error and its exact display. Corrupt, unsupported, zstd and too-large
  // errors get a prefix naming their kind. A wrapped CodecError shows only the codec's own text,
  // with no prefix.
  const std::pair<ArchiveError, std::string> cases[] = {
      {ArchiveError::not_archive(), "not a Quven DICOM archive"},
      {ArchiveError::corrupt("header checksum mismatch"), "corrupt archive: header checksum mismatch"},
      {ArchiveError::unsupported("archive version 2"), "unsupported archive: archive version 2"},
      {ArchiveError::instance_digest(3), "instance 3 does not match its SHA-256"},
      {ArchiveError::instance_digest(0), "instance 0 does not match its SHA-256"},
      {ArchiveError::codec(CodecError::truncated()), "container is truncated"},
      {ArchiveError::codec(CodecError::checksum("stream of tile 3")), "checksum mismatch in stream of tile 3"},
      {ArchiveError::zstd("Unknown frame descriptor"), "zstd: Unknown frame descriptor"},
      {ArchiveError::too_large("instance does not fit in memory"), "too large: instance does not fit in memory"},
  };
  // Runs every case, so one wrong message does not hide the ones after it.
  for (const auto& [error, message] : cases) EXPECT_EQ(error.display(), message);
}

TEST(ArchiveError, FromZstdUsesTheLibrarysName) {
  // ZSTD_error_dstSize_tooSmall is 70; codes are returned negated.
  const ArchiveError e = ArchiveError::from_zstd(static_cast<size_t>(-70));
  // The kind must be Zstd, and the text must come from the library's own name for that code, not
  // from the number.
  EXPECT_EQ(e.kind(), ArchiveError::Kind::Zstd);
  EXPECT_EQ(e.display(), "zstd: Destination buffer is too small");
}

TEST(StoreReason, DebugStrings) {
  EXPECT_EQ(StoreReason::no_pixel_data().debug_string(), "NoPixelData");
  EXPECT_EQ(StoreReason::encapsulated().debug_string(), "Encapsulated");
  EXPECT_EQ(StoreReason::deflated().debug_string(), "Deflated");
  EXPECT_EQ(StoreReason::float_pixels().debug_string(), "FloatPixels");
  EXPECT_EQ(StoreReason::unparsable("unexpected end of data at offset 0").debug_string(),
            "Unparsable(\"unexpected end of data at offset 0\")");
  EXPECT_EQ(StoreReason::layout("missing attribute Rows").debug_string(), "Layout(\"missing attribute Rows\")");
  EXPECT_EQ(StoreReason::layout(std::string("a\"b\\c\td\r\n\0e\x01", 12)).debug_string(),
            "Layout(\"a\\\"b\\\\c\\td\\r\\n\\0e\\u{1}\")");
}

TEST(StoreReason, OrderIsTagThenMessageBytes) {
  // StoreReason is a map key here, so it needs an ordering. The two layout("a") values compare
  // equal and merge into one key with a count of 2.
  std::map<StoreReason, int> stored;
  for (const StoreReason& r :
       {StoreReason::layout("b"), StoreReason::float_pixels(), StoreReason::layout("ab"), StoreReason::layout("a"),
        StoreReason::unparsable("\xC3\xA9"), StoreReason::unparsable("z"), StoreReason::no_pixel_data(),
        StoreReason::deflated(), StoreReason::encapsulated(), StoreReason::layout("a")})
    ++stored[r];
  std::vector<std::string> keys;
  // Records each key with its count in map order, so the expected list pins both the order and the
  // merging. Kinds sort as Unparsable, NoPixelData, Encapsulated, Deflated, FloatPixels, Layout.
  // Within Layout, "a" comes before "ab", which comes before "b".
  for (const auto& [reason, count] : stored) keys.push_back(reason.debug_string() + "=" + std::to_string(count));
  // 0xC3 sorts after 'z': bytes compare unsigned.
  EXPECT_EQ(keys, (std::vector<std::string>{"Unparsable(\"z\")=1", "Unparsable(\"\xC3\xA9\")=1", "NoPixelData=1",
                                            "Encapsulated=1", "Deflated=1", "FloatPixels=1", "Layout(\"a\")=2",
                                            "Layout(\"ab\")=1", "Layout(\"b\")=1"}));
}

}  // namespace
}  // namespace quven
