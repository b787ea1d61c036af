// Damaged archives without the sample corpus: every byte of a small archive
// that holds a stack with an irregular coded file, and a stored file, changed as
// it is and behind resealed table checksums, and every truncation, gives an
// error or the identical files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_fixtures.h"

namespace quven {
namespace {

using archive_testing::Files;
using archive_testing::Slice;

struct Packed {
  Files files;
  std::vector<uint8_t> archive;
};

const Packed& packed() {
  static const Packed p = [] {
    Packed out;
    for (uint32_t i = 0; i < 3; ++i) {
      Slice s;
      s.sop = "1.2.3." + std::to_string(i);
      s.position = "0\\0\\" + std::to_string(i);
      s.seed = i + 1;
      out.files.add("slice" + std::to_string(i), s.bytes());
    }
    Slice irregular;
    irregular.words = std::vector<uint16_t>(20, 0x0123);
    irregular.words[3] = 0xF456;
    irregular.trailing = {7};
    out.files.add("irregular", irregular.bytes());
    out.files.add("notes.txt", std::vector<uint8_t>{'n', 'o', 't', ' ', 'D', 'I', 'C', 'O', 'M'});
    out.archive = archive_testing::pack(out.files)->archive;
    return out;
  }();
  return p;
}

::testing::AssertionResult error_or_identical(std::span<const uint8_t> bytes) {
  const auto restored = archive_testing::unpack(bytes);
  if (!restored || *restored == packed().files.data) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "other files reported as success";
}

TEST(ArchiveDamage, SampleUnpacks) {
  const auto archive = parse_archive(packed().archive);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->stacks.size(), 1u);
  EXPECT_EQ(archive->entries.size(), 5u);
  EXPECT_NE(archive->metadata.length, 0u);
  EXPECT_NE(archive->whole_file.length, 0u);
  EXPECT_EQ(archive_testing::unpack(packed().archive), packed().files.data);
}

TEST(ArchiveDamage, EveryChangedByte) {
  const std::vector<uint8_t>& good = packed().archive;
  const uint64_t tables_end = parse_archive(good)->metadata.offset;
  for (uint64_t at = 0; at < good.size(); ++at) {
    for (const uint8_t mask : {uint8_t(1u << (at % 8)), uint8_t(0xFF)}) {
      std::vector<uint8_t> damaged = good;
      damaged[at] ^= mask;
      EXPECT_TRUE(error_or_identical(damaged)) << "byte " << at;
      // The header and the tables are covered by their checksums; behind
      // matching ones the change reaches every later check.
      if (at < tables_end) {
        EXPECT_FALSE(parse_archive(damaged)) << "byte " << at;
        archive_testing::reseal(damaged);
        EXPECT_TRUE(error_or_identical(damaged)) << "resealed byte " << at;
      }
    }
  }
}

TEST(ArchiveDamage, EveryTruncation) {
  const std::vector<uint8_t>& good = packed().archive;
  for (uint64_t length = 0; length < good.size(); ++length)
    EXPECT_FALSE(archive_testing::unpack(std::span<const uint8_t>(good).first(length))) << length << " bytes";
}

}  // namespace
}  // namespace quven
