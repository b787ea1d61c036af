/*
 * Covers the binary layout that write_archive produces and that parse_archive and read_instance
 * check. The layout is a 72-byte header of magic, version, flags, two counts, offset/length pairs
 * and two CRC32C checksums, then a 16-byte entry per stack and then the instance records. Tests
 * build archives from hand-made entries and damage chosen fields with put. Where needed they
 * reseal the checksums so that a later check is reached. Because each case expects one specific
 * error, the tests also fix which check runs first.
 */
#include "quven/archive/format.h"

#include <gtest/gtest.h>

#include "archive/archive_fixtures.h"
#include "quven/platform/crc32c.h"

namespace quven {
namespace {

using archive_testing::load;
using archive_testing::put;
using archive_testing::reseal;

// The fixed size and one nonzero digest byte give the round trip non-default values to compare.
// The offset and length point into the whole-file section.
InstanceEntry stored_entry(std::string name, uint64_t offset, uint64_t length) {
  InstanceEntry e;
  e.name = std::move(name);
  e.size = 1000;
  e.sha256[0] = 0xAB;
  e.kind.value = InstanceKind::Stored{offset, length};
  return e;
}

// All fields are distinct non-default values, so a write or read that swaps fields fails the
// comparison.
InstanceEntry coded_entry(uint32_t stack) {
  InstanceEntry e;
  e.name = "slice";
  e.size = 77;
  e.sha256[31] = 0xCD;
  e.kind.value = InstanceKind::Coded{stack, 3, PixelLayout{7, 9, 2, 16, 12, 15, true, true},
                                     BitConvention::Irregular, 11, 12, 13, 14};
  return e;
}

std::vector<uint8_t> table_of(const std::vector<InstanceEntry>& entries) {
  std::vector<uint8_t> table;
  for (const auto& e : entries) write_instance(table, e);
  return table;
}

// An archive of the given records whose sections are all inside it.
std::vector<uint8_t> archive_of(const std::vector<InstanceEntry>& entries, uint64_t stacks = 1) {
  // Section sizes are 10, 20 and 5 per container. For example, archive_of({}, 2) is 72 + 32 + 10 +
  // 20 + 10 = 144 bytes, and stored_entry("a", 0, 20) exactly fills the whole-file section.
  const std::vector<uint8_t> metadata(10, 1), whole_file(20, 2);
  const std::vector<std::vector<uint8_t>> containers(stacks, std::vector<uint8_t>(5, 3));
  return write_archive(entries.size(), table_of(entries), metadata, whole_file, containers);
}

ArchiveError parse_error(std::span<const uint8_t> data) {
  auto archive = parse_archive(data);
  EXPECT_FALSE(archive.has_value());
  return archive ? ArchiveError::not_archive() : archive.error();
}

TEST(ArchiveFormat, NotAnArchive) {
  std::vector<uint8_t> data = archive_of({});
  // 71 bytes is one short of the header. That is reported as not an archive, not as corrupt.
  EXPECT_EQ(parse_error(std::span(data).first(71)), ArchiveError::not_archive());
  const std::vector<uint8_t> empty = write_archive(0, {}, {}, {}, {});
  // An archive with no files is exactly the header.
  ASSERT_EQ(empty.size(), 72u);
  std::vector<uint8_t> wrong = empty;
  wrong[0] = 0x88;
  // A wrong first magic byte is also not an archive.
  EXPECT_EQ(parse_error(wrong), ArchiveError::not_archive());
}

TEST(ArchiveFormat, ZeroFiles) {
  const std::vector<uint8_t> d = write_archive(0, {}, {}, {}, {});
  const std::vector<uint8_t> magic(d.begin(), d.begin() + 4);
  EXPECT_EQ(magic, (std::vector<uint8_t>{0x89, 'Q', 'V', 'D'}));
  // Version 1 at byte 4 and flags 0 at byte 6.
  EXPECT_EQ(load(d, 4, 2), 1u);
  EXPECT_EQ(load(d, 6, 2), 0u);
  for (uint64_t at : {8, 12}) EXPECT_EQ(load(d, at, 4), 0u);
  // With nothing after the header, every section offset is 72 and every length is 0.
  for (uint64_t at : {16, 32, 48}) EXPECT_EQ(load(d, at, 8), 72u);
  for (uint64_t at : {24, 40, 56}) EXPECT_EQ(load(d, at, 8), 0u);
  EXPECT_EQ(load(d, 64, 4), 0u);
  // The table checksum at 64 is 0 for an empty table. The header checksum at 68 covers the first
  // 68 bytes, because there is no stack table.
  EXPECT_EQ(load(d, 68, 4), crc32c(std::span(d).first(68)));
  auto archive = parse_archive(d);
  ASSERT_TRUE(archive.has_value());
  EXPECT_TRUE(archive->entries.empty());
  EXPECT_TRUE(archive->stacks.empty());
}

TEST(ArchiveFormat, VersionThenFlags) {
  std::vector<uint8_t> d = archive_of({});
  put(d, 4, 2, 2);
  put(d, 6, 1, 2);
  // Both fields are wrong here, and the version is reported, so the version is checked first.
  EXPECT_EQ(parse_error(d).display(), "unsupported archive: archive version 2");
  put(d, 4, 1, 2);
  // With the version restored to 1, the flags are reported.
  EXPECT_EQ(parse_error(d).display(), "unsupported archive: archive flags");
}

TEST(ArchiveFormat, StackTableIsReadBeforeTheChecksum) {
  std::vector<uint8_t> d = archive_of({}, 2);
  // For the 144-byte archive this gives 3 + 4 = 7 stack entries, needing 112 bytes where only 72
  // follow the header. Truncation is reported instead of a checksum mismatch.
  put(d, 12, 3 + (d.size() - 72) / 16, 4);  // more entries than the data holds; checksum now wrong too
  EXPECT_EQ(parse_error(d), ArchiveError::corrupt("truncated"));
}

TEST(ArchiveFormat, ChecksumCoverage) {
  const std::vector<uint8_t> good = archive_of({stored_entry("a", 0, 20), coded_entry(0)}, 2);
  ASSERT_TRUE(parse_archive(good).has_value());
  // The instance table offset is read from header field 16.
  const uint64_t table = load(good, 16, 8);
  // The header checksum covers bytes 0..67 (the table checksum too) and the
  // stack table; the table checksum covers the instance table.
  for (uint64_t at : {8ul, 20ul, 40ul, 64ul, 65ul, 67ul, 72ul, 72ul + 31}) {
    std::vector<uint8_t> d = good;
    d[at] ^= 0x10;
    // Bytes 72 and 103 are the first and last bytes of the two-entry stack table.
    EXPECT_EQ(parse_error(d), ArchiveError::corrupt("header checksum mismatch")) << at;
  }
  // The table has a 60-byte stored record and a 102-byte coded record. table + 50 falls in the
  // first record. The archive ends with 10 metadata, 20 whole-file and 10 container bytes, so the
  // third position is the table's last byte.
  for (uint64_t at : {table, table + 50, good.size() - 1 - 10 - 20 - 10}) {
    std::vector<uint8_t> d = good;
    d[at] ^= 0x10;
    EXPECT_EQ(parse_error(d), ArchiveError::corrupt("instance table checksum mismatch")) << at;
  }
  std::vector<uint8_t> d = good;
  d[68] ^= 1;
  // Damaging the stored header checksum itself is also caught as a header mismatch.
  EXPECT_EQ(parse_error(d), ArchiveError::corrupt("header checksum mismatch"));
  d = good;
  d.back() ^= 1;  // a container byte: not covered here
  EXPECT_TRUE(parse_archive(d).has_value());
}

TEST(ArchiveFormat, InstanceTableLength) {
  for (uint64_t count : {0, 1}) {
    const std::vector<InstanceEntry> entries{stored_entry("x", 0, 1)};
    std::vector<uint8_t> table = table_of(entries);
    if (count == 0) table.resize(0);
    table.push_back(0);  // one byte more than the records
    const std::vector<uint8_t> d = write_archive(count, table, {}, {}, {});
    // Bytes left over after the declared number of records are an error, both with zero records
    // and with one.
    EXPECT_EQ(parse_error(d), ArchiveError::corrupt("instance table length")) << count;
  }
}

TEST(ArchiveFormat, MissingStackIsReportedAfterEveryRecord) {
  // With 2 stacks only indices 0 and 1 exist, so index 2 is rejected and index 1 is accepted.
  EXPECT_EQ(parse_error(archive_of({coded_entry(2)}, 2)), ArchiveError::corrupt("instance refers to a missing stack"));
  EXPECT_TRUE(parse_archive(archive_of({coded_entry(1)}, 2)).has_value());
  // A later record that does not fit wins.
  std::vector<InstanceEntry> entries{coded_entry(2), stored_entry("b", 0, 1)};
  std::vector<uint8_t> table = table_of(entries);
  // Removing the last byte cuts the second record. That truncation is reported instead of the
  // earlier missing stack, so stack references are checked only after every record is read.
  table.pop_back();
  std::vector<uint8_t> d = write_archive(2, table, {}, {}, {std::vector<uint8_t>(4, 0), std::vector<uint8_t>(4, 0)});
  EXPECT_EQ(parse_error(d), ArchiveError::corrupt("truncated"));
}

TEST(ArchiveFormat, SectionBounds) {
  const std::vector<uint8_t> good = archive_of({stored_entry("a", 0, 20)}, 2);
  const uint64_t size = good.size();
  // (offset field, length field) of the second stack, the metadata and the whole-file section.
  for (auto [offset_at, length_at] : {std::pair<uint64_t, uint64_t>{88, 96}, {32, 40}, {48, 56}}) {
    std::vector<uint8_t> d = good;
    // Offset 10 plus length 2^64 - 10 wraps to 0 and is caught as a bounds overflow.
    put(d, offset_at, 10, 8);
    put(d, length_at, UINT64_MAX - 9, 8);
    reseal(d);
    EXPECT_EQ(parse_error(d), ArchiveError::corrupt("section bounds")) << offset_at;
    // Now the section ends at size + 1, one byte past the archive.
    put(d, length_at, size - 9, 8);
    reseal(d);
    EXPECT_EQ(parse_error(d), ArchiveError::corrupt("section outside the archive")) << offset_at;
    // Now it ends exactly at the archive's end, which is accepted.
    put(d, length_at, size - 10, 8);
    reseal(d);
    EXPECT_TRUE(parse_archive(d).has_value()) << offset_at;  // overlapping sections are accepted
  }
  std::vector<uint8_t> d = good;
  // The instance table length at 24 overflows the same way.
  put(d, 24, UINT64_MAX, 8);
  reseal(d);
  EXPECT_EQ(parse_error(d), ArchiveError::corrupt("section bounds"));
  d = good;
  d.push_back(0);  // bytes after the last container
  // Extra bytes at the end do not make the archive invalid.
  EXPECT_TRUE(parse_archive(d).has_value());
}

TEST(ArchiveFormat, RecordsRoundTrip) {
  std::string long_name(65534, 'n');
  // Names are capped at 65535 bytes. 65534 'n' plus the two-byte character would need 65536, so
  // only the first byte of the character fits.
  long_name += "\xC3\xA9";  // the cut falls inside this character
  long_name += "tail";
  const std::vector<InstanceEntry> entries{stored_entry("first.dcm", 5, 15), coded_entry(0), stored_entry(long_name, 0, 5)};
  const std::vector<uint8_t> table = table_of(entries);
  // A stored record is 59 bytes plus the name and a coded record is 97 plus the name; the names
  // are 9, 5 and 65535 bytes.
  EXPECT_EQ(table.size(), (59 + 9) + (97 + 5) + (59 + 65535));
  ByteReader cursor(table);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto entry = read_instance(cursor);
    ASSERT_TRUE(entry.has_value()) << i;
    InstanceEntry expected = entries[i];
    // The lone lead byte left by the cut reads back as U+FFFD (EF BF BD).
    if (i == 2) expected.name = std::string(65534, 'n') + "\xEF\xBF\xBD";
    EXPECT_EQ(*entry, expected) << i;
  }
  // Reading must consume the table exactly, with no bytes left over.
  EXPECT_EQ(cursor.position(), table.size());
}

TEST(ArchiveFormat, InvalidUtf8NamesAreReplaced) {
  std::vector<uint8_t> table = table_of({stored_entry("AxB", 0, 0)});
  // The name length sits at 40 and the name starts at 42, so byte 43 is the 'x'.
  table[43] = 0xFF;
  ByteReader cursor(table);
  EXPECT_EQ(read_instance(cursor)->name, "A\xEF\xBF\xBD" "B");
}

TEST(ArchiveFormat, TruncatedRecords) {
  for (const InstanceEntry& e : {stored_entry("abc", 1, 2), coded_entry(0)}) {
    const std::vector<uint8_t> table = table_of({e});
    for (uint64_t cut = 0; cut < table.size(); ++cut) {
      ByteReader cursor(std::span<const uint8_t>(table).first(cut));
      EXPECT_EQ(read_instance(cursor).error(), ArchiveError::corrupt("truncated")) << cut;
    }
  }
}

TEST(ArchiveFormat, KindLayoutAndConvention) {
  const std::vector<uint8_t> base = table_of({coded_entry(0)});
  // The kind byte follows the 42 fixed bytes and the 5-byte name "slice". The single-byte fields
  // start 20 bytes after the kind byte.
  const uint64_t kind = 42 + 5, bytes = kind + 1 + 20;  // the kind byte; the six single bytes
  const auto read = [&](std::vector<uint8_t> t, uint64_t keep) {
    t.resize(keep);
    ByteReader cursor(t);
    return read_instance(cursor);
  };
  std::vector<uint8_t> t = base;
  // Kind 2 is outside the accepted kinds.
  t[kind] = 2;
  EXPECT_EQ(read(t, t.size()).error(), ArchiveError::corrupt("instance kind"));
  // {offset in the tail, value}; frames, rows and columns (at 8, 12, 16) are
  // zeroed whole.
  const std::pair<uint64_t, uint8_t> cases[] = {
      {20, 12}, {20, 8},  // bits allocated 12; 8 below bits stored 12
      {21, 0},  {21, 17}, {22, 16}, {22, 10}, {23, 2}, {24, 2}, {8, 0}, {12, 0}, {16, 0},
  };
  for (auto [at, value] : cases) {
    t = base;
    const uint64_t field = kind + 1 + at;
    // Four-byte fields are zeroed, not set to the single-byte value.
    if (at < 20) std::fill_n(t.begin() + field, 4, 0);
    else t[field] = value;
    // Reported as soon as the six bytes are read, even when the record ends there.
    EXPECT_EQ(read(t, bytes + 6).error(), ArchiveError::corrupt("pixel layout of an instance")) << at;
  }
  t = base;
  // A consistent 8-bit layout is accepted, which shows the rejections above come from the values.
  t[bytes + 0] = 8, t[bytes + 1] = 8, t[bytes + 2] = 7;  // bits allocated 8, stored 8, high bit 7
  EXPECT_TRUE(read(t, t.size()).has_value());
  t = base;
  // Byte 5 of the six is the bit convention, and 3 is outside its accepted values.
  t[bytes + 5] = 3;
  EXPECT_EQ(read(t, bytes + 6).error(), ArchiveError::corrupt("bit convention of an instance"));
  // The unchanged record cut at the same point gives truncation, so the earlier errors came from
  // the field values and not from the cut.
  EXPECT_EQ(read(base, bytes + 6).error(), ArchiveError::corrupt("truncated"));
}

}  // namespace
}  // namespace quven
