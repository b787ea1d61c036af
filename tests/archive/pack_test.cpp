/*
 * Tests pack, which turns named files into an archive and a PackReport. Files with native pixel
 * data in a supported layout are coded in stacks, and other files are stored whole with a
 * StoreReason. The helpers pack, parse and unpack through the fixtures, and check that the
 * report's sums match the header fields. The tests fix how slices are ordered into stacks, slab
 * sizes, coded-record fields, and where each section lands. They also check that the output does
 * not change with the thread count.
 */
#include "quven/archive/pack.h"

#include <gtest/gtest.h>

#include "archive/archive_fixtures.h"
#include "quven/archive/zstd.h"
#include "quven/codec/container.h"
#include "quven/codec/sha256.h"

namespace quven {
namespace {

using archive_testing::Files;
using archive_testing::load;
using archive_testing::Slice;

// The same axial orientation on two slices, so they can share one stack.
const char* const kAxial = "1\\0\\0\\0\\1\\0";

PackOutput pack_ok(const Files& files, const PackSettings& s = archive_testing::settings()) {
  auto out = archive_testing::pack(files, s);
  if (!out) ADD_FAILURE() << out.error().display();
  // On failure an empty output is returned after the failure is recorded, so later checks fail
  // instead of crashing.
  return out ? std::move(*out) : PackOutput{};
}

Archive parse_ok(const std::vector<uint8_t>& bytes) {
  auto archive = parse_archive(bytes);
  if (!archive) ADD_FAILURE() << archive.error().display();
  return archive ? std::move(*archive) : Archive{};
}

// Unpacks and compares with the input, names included.
void expect_round_trip(const Files& files, const PackOutput& out) {
  const Archive archive = parse_ok(out.archive);
  auto restored = archive_testing::plain(unpack_archive(archive, archive_testing::models()));
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(*restored, files.data);
  ASSERT_EQ(archive.entries.size(), files.names.size());
  for (size_t i = 0; i < files.names.size(); ++i) EXPECT_EQ(archive.entries[i].name, files.names[i]);
}

// The report's own arithmetic.
void expect_consistent(const PackOutput& out) {
  const PackReport& r = out.report;
  uint64_t stored = 0;
  for (const auto& [reason, count] : r.stored) stored += count;
  EXPECT_EQ(r.instances, r.coded + stored);
  const uint64_t table = load(out.archive, 24, 8);
  // The archive is the header, the 16-byte stack entries, the instance table, metadata, stored
  // files and containers, back to back. With no files this is just 72 bytes.
  EXPECT_EQ(r.output_bytes, 72 + 16 * r.stacks + table + r.metadata_bytes + r.stored_bytes + r.stack_bytes);
  EXPECT_EQ(r.output_bytes, out.archive.size());
}

std::map<std::string, uint64_t> stored_keys(const PackReport& r) {
  std::map<std::string, uint64_t> keys;
  for (const auto& [reason, count] : r.stored) keys[reason.debug_string()] = count;
  return keys;
}

// at() checks the index. The entry must be coded, because the coded() result is dereferenced.
const CodedInstance& coded(const Archive& a, size_t i) { return *a.entries.at(i).kind.coded(); }

uint16_t container_slab(const Archive& a, size_t stack) {
  const auto range = a.stacks.at(stack);
  // The container header is read from the stack's own byte range, with no size limit.
  return parse_container_header(a.data.subspan(range.offset, range.length), UINT64_MAX)->slab;
}

TEST(Pack, NoFiles) {
  const PackOutput out = pack_ok({});
  // The output must match write_archive for zero files byte for byte. The only nonzero report
  // field is output_bytes, which is 72.
  EXPECT_EQ(out.archive, write_archive(0, {}, {}, {}, {}));
  PackReport expected;
  expected.output_bytes = 72;
  EXPECT_EQ(out.report, expected);
  auto restored = archive_testing::unpack(out.archive);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->empty());
}

TEST(Pack, UnparsableFilesAreStoredInInputOrder) {
  Files files;
  files.add("a", {'h', 'e', 'l', 'l', 'o'});
  files.add("b", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'});
  files.add("c", {'x', 'y', 'z', 'w', 'v'});
  files.add("empty", {});
  const PackOutput out = pack_ok(files);
  expect_consistent(out);
  // The two 5-byte files share one key with a count of 2. The empty file is reported as having no
  // pixel data instead of as unparsable.
  EXPECT_EQ(stored_keys(out.report), (std::map<std::string, uint64_t>{
                                         {"Unparsable(\"unexpected end of data at offset 0\")", 2},
                                         {"Unparsable(\"unexpected end of data at offset 8\")", 1},
                                         {"NoPixelData", 1}}));  // an empty file is an empty data set
  EXPECT_EQ(out.report.stacks, 0u);
  EXPECT_EQ(out.report.metadata_bytes, 0u);
  EXPECT_EQ(out.report.coded, 0u);
  const Archive archive = parse_ok(out.archive);
  EXPECT_TRUE(archive.stacks.empty());
  // Stored files sit back to back in input order within the whole-file section, starting at offset
  // 0.
  uint64_t offset = 0;
  for (size_t i = 0; i < files.data.size(); ++i) {
    const StoredInstance& s = *archive.entries[i].kind.stored();
    EXPECT_EQ(s.offset, offset);
    offset += s.length;
    EXPECT_EQ(archive.entries[i].size, files.data[i].size());
    EXPECT_EQ(archive.entries[i].sha256, sha256_digest(files.data[i]));
  }
  EXPECT_EQ(offset, archive.whole_file.length);
  // With no stacks, the whole-file section runs to the end of the archive.
  EXPECT_EQ(archive.whole_file.offset + archive.whole_file.length, out.archive.size());
  expect_round_trip(files, out);
}

TEST(Pack, StoreReasons) {
  using testing::DicomWriter;
  Files files;
  {  // deflated, whatever its content
    DicomWriter w;
    // The transfer syntax (0002,0010) is the deflated one, so the bytes after it are never parsed
    // as a data set.
    w.element({0x0002, 0x0010}, "UI", std::string("1.2.840.10008.1.2.1.99")).raw("not a data set");
    files.add("deflated", w.bytes());
  }
  {  // float pixel data and no integer pixel data
    DicomWriter w;
    // Rows 1 and columns 2, with float pixel data (7FE0,0008) and no integer pixel data.
    w.us({0x0028, 0x0010}, 1).us({0x0028, 0x0011}, 2).element({0x7FE0, 0x0008}, "OF", std::string(8, '\0'));
    files.add("float", w.bytes());
  }
  {
    DicomWriter w;
    w.element({0x0008, 0x0018}, "UI", std::string("1.2"));
    files.add("no pixels", w.bytes());
  }
  {
    DicomWriter w;
    // Pixel data of undefined length holding one 4-byte item makes the file encapsulated.
    w.us({0x0028, 0x0010}, 1).header({0x7FE0, 0x0010}, "OB", testing::kUndefined);
    w.item(4).raw("abcd").sequence_end();
    files.add("encapsulated", w.bytes());
  }
  Slice wide;
  wide.bits_allocated = 32;
  files.add("32 bits", wide.bytes());
  Slice short_value;
  // 19 words are 38 bytes where the slice's dimensions call for 40, which gives the length message
  // below.
  short_value.words.assign(19, 1);
  files.add("short", short_value.bytes());
  // An identical second file adds to the same key, giving a count of 2.
  files.add("32 bits again", wide.bytes());
  Slice good;
  files.add("coded", good.bytes());
  const PackOutput out = pack_ok(files);
  expect_consistent(out);
  EXPECT_EQ(stored_keys(out.report),
            (std::map<std::string, uint64_t>{{"NoPixelData", 1},
                                             {"Encapsulated", 1},
                                             {"Deflated", 1},
                                             {"FloatPixels", 1},
                                             {"Layout(\"pixel data has 38 bytes, 40 expected\")", 1},
                                             {"Layout(\"unsupported pixel data: bits allocated other than 8 or 16\")", 2}}));
  // The map's own order: by tag, then message.
  std::vector<StoreReason::Kind> kinds;
  for (const auto& [reason, count] : out.report.stored) kinds.push_back(reason.kind());
  using K = StoreReason::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::NoPixelData, K::Encapsulated, K::Deflated, K::FloatPixels, K::Layout, K::Layout}));
  // Within Layout, messages compare by bytes, and "unsupported…" sorts after "pixel data…".
  EXPECT_EQ(out.report.stored.rbegin()->first.message(), "unsupported pixel data: bits allocated other than 8 or 16");
  EXPECT_EQ(out.report.coded, 1u);
  EXPECT_EQ(out.report.stacks, 1u);
  expect_round_trip(files, out);
}

TEST(Pack, LongNamesAreCut) {
  Files files;
  files.add(std::string(70000, 'n'), {1, 2, 3});
  const PackOutput out = pack_ok(files);
  const uint64_t table = load(out.archive, 16, 8);
  // The name length field at record offset 40 is capped at 65535. The table is then one stored
  // record of 59 + 65535 bytes.
  EXPECT_EQ(load(out.archive, table + 40, 2), 65535u);
  EXPECT_EQ(load(out.archive, 24, 8), 59u + 65535);
  EXPECT_EQ(parse_ok(out.archive).entries[0].name, std::string(65535, 'n'));
}

TEST(Pack, UnpositionedSliceGoesFirstWithSingleSliceSlabs) {
  Slice positioned, unpositioned;
  positioned.orientation = unpositioned.orientation = kAxial;
  positioned.position = "0\\0\\-5";
  positioned.seed = 2;
  Files files;
  files.add("positioned", positioned.bytes());
  files.add("unpositioned", unpositioned.bytes());
  const PackOutput out = pack_ok(files);
  const Archive a = parse_ok(out.archive);
  ASSERT_EQ(a.stacks.size(), 1u);
  // The unpositioned slice comes first in the stack and the positioned one second. While the
  // unpositioned slice is there, the container's slab is 1.
  EXPECT_EQ(coded(a, 1).first_slice, 0u);
  EXPECT_EQ(coded(a, 0).first_slice, 1u);
  EXPECT_EQ(container_slab(a, 0), 1);
  expect_round_trip(files, out);

  unpositioned.position = "0\\0\\-7";
  // Only the bytes change; the name "unpositioned" stays at index 1.
  files.data[1] = unpositioned.bytes();
  const PackOutput both = pack_ok(files);
  const Archive b = parse_ok(both.archive);
  EXPECT_EQ(coded(b, 1).first_slice, 0u);  // -7 before -5
  // Once both slices have positions they are ordered by position, and the slab is 32.
  EXPECT_EQ(container_slab(b, 0), 32);
  expect_round_trip(files, both);
}

TEST(Pack, MultiFrameFilesFormStacksOfTheirOwn) {
  Slice multi, single;
  multi.frames = "3";
  Files files;
  files.add("multi a", multi.bytes());
  files.add("single", single.bytes());
  multi.seed = 9;
  files.add("multi b", multi.bytes());
  const PackOutput out = pack_ok(files);
  const Archive a = parse_ok(out.archive);
  ASSERT_EQ(a.stacks.size(), 3u);
  // The single-frame stack first, then the multi-frame ones by input index.
  EXPECT_EQ(coded(a, 1).stack, 0u);
  EXPECT_EQ(coded(a, 0).stack, 1u);
  EXPECT_EQ(coded(a, 2).stack, 2u);
  EXPECT_EQ(coded(a, 0).layout.frames, 3u);
  // A multi-frame stack's container also uses a slab of 32.
  EXPECT_EQ(container_slab(a, 1), 32);
  expect_round_trip(files, out);
}

TEST(Pack, CodedRecordsAndMetadataBlocks) {
  Slice irregular, next;
  irregular.instance = "1";
  irregular.words = std::vector<uint16_t>(20, 0x0123);
  // 0xF123 sets bits above the 12 stored ones, so this file is Irregular while the other stays
  // Clean.
  irregular.words[3] = 0xF123;
  // One byte after the pixel words, recorded as trailing_len 1.
  irregular.trailing = {7};
  next.instance = "2";
  Files files;
  files.add("next", next.bytes());
  files.add("irregular", irregular.bytes());
  const PackOutput out = pack_ok(files);
  const Archive a = parse_ok(out.archive);
  const CodedInstance& first = coded(a, 1);
  const CodedInstance& second = coded(a, 0);
  EXPECT_EQ(first.convention, BitConvention::Irregular);
  EXPECT_EQ(second.convention, BitConvention::Clean);
  EXPECT_EQ(first.layout, (PixelLayout{4, 5, 1, 16, 12, 11, false, false}));
  EXPECT_EQ(first.trailing_len, 1u);
  EXPECT_EQ(first.suffix_len, 16u);  // the 12-byte header of the pad element and its 4 bytes
  // The file is the prefix, 41 pixel bytes (40 from the words plus the trailing byte) and the
  // suffix.
  EXPECT_EQ(first.prefix_len + 41 + first.suffix_len, files.data[1].size());
  EXPECT_EQ(first.metadata_offset, 0u);
  // The irregular file has instance 1 and comes first. Its metadata block holds its prefix,
  // suffix, trailing byte and 40 pixel bytes, and the next file's block starts right after it.
  EXPECT_EQ(second.metadata_offset, first.prefix_len + first.suffix_len + 1 + 2 * 20);
  expect_round_trip(files, out);
}

TEST(Pack, AllCodedOrAllStored) {
  Slice slice;
  Files coded_files;
  coded_files.add("a", slice.bytes());
  const PackOutput all_coded = pack_ok(coded_files);
  expect_consistent(all_coded);
  EXPECT_EQ(all_coded.report.stored_bytes, 0u);
  EXPECT_TRUE(all_coded.report.stored.empty());
  // With nothing stored, the whole-file section starts right where the metadata ends.
  EXPECT_EQ(load(all_coded.archive, 48, 8),
            72 + 16 + load(all_coded.archive, 24, 8) + all_coded.report.metadata_bytes);

  Files stored_files;
  stored_files.add("a", {1, 2, 3});
  const PackOutput all_stored = pack_ok(stored_files);
  EXPECT_EQ(all_stored.report.stacks, 0u);
  EXPECT_EQ(all_stored.report.coded, 0u);
  // With no stacks, the instance table starts right after the header.
  EXPECT_EQ(load(all_stored.archive, 16, 8), 72u);
}

TEST(Pack, StackTableOffsets) {
  Slice a, b;
  b.series = "2";
  b.rows = 30;
  // A different series and different dimensions put b in a stack of its own.
  b.columns = 20;
  Files files;
  files.add("a", a.bytes());
  files.add("b", b.bytes());
  files.add("stored", {9, 9});
  const PackOutput out = pack_ok(files);
  expect_consistent(out);
  const Archive archive = parse_ok(out.archive);
  ASSERT_EQ(archive.stacks.size(), 2u);
  // Two stack entries take 32 bytes. Containers follow the stored files and sit back to back up to
  // the end of the archive.
  const uint64_t first = 72 + 32 + load(out.archive, 24, 8) + out.report.metadata_bytes + out.report.stored_bytes;
  EXPECT_EQ(archive.stacks[0].offset, first);
  EXPECT_EQ(archive.stacks[1].offset, first + archive.stacks[0].length);
  EXPECT_EQ(archive.stacks[1].offset + archive.stacks[1].length, out.archive.size());
  EXPECT_EQ(out.report.stack_bytes, archive.stacks[0].length + archive.stacks[1].length);
  // Metadata starts right after the instance table.
  EXPECT_EQ(archive.metadata.offset, 72 + 32 + load(out.archive, 24, 8));
  expect_round_trip(files, out);
}

TEST(Pack, SignedAndEightBitLayouts) {
  Files files;
  Slice sign_extended;
  sign_extended.is_signed = true;
  // Each word is a 12-bit value with its sign bit copied into the top four bits; for example,
  // 0xF800 is -2048 and 0x07FF is 2047. That gives the SignExtended convention.
  sign_extended.words = {0xFFFF, 0xF800, 0x07FF, 0x0000, 0x0123};
  sign_extended.rows = 1;
  files.add("sign extended", sign_extended.bytes());
  Slice bytes8;
  bytes8.bits_allocated = bytes8.bits_stored = 8;
  bytes8.high_bit = 7;
  bytes8.trailing = {0};
  files.add("8 bits", bytes8.bytes());
  Slice high;
  high.high_bit = 15;  // samples in the top 12 bits
  files.add("high bit 15", high.bytes());
  const PackOutput out = pack_ok(files);
  const Archive a = parse_ok(out.archive);
  EXPECT_EQ(coded(a, 0).convention, BitConvention::SignExtended);
  // All three unusual layouts are coded, not stored.
  EXPECT_EQ(out.report.coded, 3u);
  expect_round_trip(files, out);
}

TEST(Pack, CodecFailuresAreWrapped) {
  Files files;
  files.add("a", Slice{}.bytes());
  PackSettings s = archive_testing::settings();
  // A stripe of 0 makes the codec fail. The error is wrapped with kind Codec, and its text is the
  // codec's own.
  s.params.stripe = 0;
  auto out = archive_testing::pack(files, s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ArchiveError::Kind::Codec);
  EXPECT_EQ(out.error().display(), "invalid volume: tile dimensions must be positive");
}

TEST(Pack, BytesDoNotDependOnThreads) {
  Files files;
  for (int i = 0; i < 3; ++i) {
    Slice s;
    s.rows = 40;
    s.seed = i + 1;
    s.instance = std::to_string(i);
    files.add(std::to_string(i), s.bytes());
  }
  PackSettings s = archive_testing::settings();
  s.params.stripe = 8;
  const PackOutput base = pack_ok(files, s);
  // Thread counts 1 and 3 must give bytes identical to the pack made with the fixture's default
  // thread setting.
  for (uint64_t threads : {1, 3}) {
    s.params.threads = threads;
    EXPECT_EQ(pack_ok(files, s).archive, base.archive) << threads;
  }
}

}  // namespace
}  // namespace quven
