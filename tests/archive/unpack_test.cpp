/*
 * Exercises restoring packed DICOM files from a parsed archive, along with the checks that stop
 * damaged archives on the way. The Unpacked fixture packs a set of files, parses them, decodes
 * every stack and reads the metadata section once. Each test then edits the parsed entries,
 * volumes or metadata and reruns restore_instance on that one step. The tests cover
 * decompress_exact's size bounds, the metadata size limit, section and slice ranges, the
 * stored-sample range and the final digest. unpack_archive runs the whole path and fails as a
 * whole when any stack fails to decode.
 */
#include "quven/archive/unpack.h"

#include <gtest/gtest.h>

#include "archive/archive_fixtures.h"
#include "quven/archive/zstd.h"

namespace quven {
namespace {

using archive_testing::Files;
using archive_testing::plain;
using archive_testing::Slice;

// A packed archive with its parsed form, decoded stacks and metadata, so that
// single steps of the unpacker can be run on doctored copies.
struct Unpacked {
  // The input files, in the same order as the archive's entries; restore(i) is compared with
  // data[i].
  Files files;
  std::vector<uint8_t> bytes;
  Archive archive;
  // One decoded volume per stack, in the order of archive.stacks.
  std::vector<Volume> volumes;
  // The whole decompressed metadata section, which coded entries address by offset.
  ByteBuffer metadata;

  // Every step's result is dereferenced without a check, so the fixture is for inputs that pack,
  // parse and decode cleanly.
  explicit Unpacked(Files f) : files(std::move(f)) {
    bytes = archive_testing::pack(files)->archive;
    archive = *parse_archive(bytes);
    const DecodeOptions options{std::nullopt, &archive_testing::models(), uint64_t{1} << 34, true};
    for (uint64_t s = 0; s < archive.stacks.size(); ++s) volumes.push_back(*decode_stack(archive, s, options));
    metadata = *read_metadata(archive);
  }
  // Returns a reference, so tests edit the entry in place; std::get throws if entry i holds the
  // other kind, and at() throws past the end.
  CodedInstance& coded(size_t i) { return std::get<CodedInstance>(archive.entries.at(i).kind.value); }
  StoredInstance& stored(size_t i) { return std::get<StoredInstance>(archive.entries.at(i).kind.value); }
  // Restores from the fixture's own, possibly edited, archive, volumes and metadata rather than
  // from bytes, so a single doctored field reaches restore_instance as set.
  ArchiveResult<std::vector<uint8_t>> restore(size_t i) const {
    return archive_testing::plain(restore_instance(archive, volumes, metadata, i));
  }
};

// Two slices that differ in instance number and seed form one two-slice stack with different
// pixels, and the eight bytes are kept as a stored file. Entries 0 and 1 are therefore coded and
// entry 2 is stored.
Files two_slices_and_a_stored_file() {
  Slice a, b;
  a.instance = "1";
  b.instance = "2";
  b.seed = 5;
  Files files;
  files.add("a", a.bytes());
  files.add("b", b.bytes());
  files.add("stored", {1, 2, 3, 4, 5, 6, 7, 8});
  return files;
}

// Rebuilds a volume with one sample replaced, always as 16-bit signed and with the source's
// dimensions.
Volume volume_with(const Volume& v, size_t index, int32_t value) {
  std::vector<int32_t> samples = v.samples();
  samples[index] = value;
  return *Volume::create(v.slices(), v.rows(), v.columns(), 16, true, std::move(samples));
}

TEST(Unpack, RestoresEveryFile) {
  Unpacked u(two_slices_and_a_stored_file());
  // Each file is checked alone through restore_instance, then the whole archive through the public
  // unpack path.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(u.restore(i), u.files.data[i]) << i;
  EXPECT_EQ(archive_testing::unpack(u.bytes), u.files.data);
}

TEST(Unpack, DecompressExactBound) {
  // A one-byte input may declare at most 131072 bytes. 131073 is refused before any decoding,
  // while 131072 passes the bound and only then fails as zstd data.
  const std::vector<uint8_t> one_byte{0x28};
  const auto refused = decompress_exact(one_byte, 131073);
  EXPECT_EQ(refused.error(), ArchiveError::corrupt("declared size exceeds what the zstd frame can hold"));
  const auto admitted = decompress_exact(one_byte, 131072);
  EXPECT_EQ(admitted.error().kind(), ArchiveError::Kind::Zstd);  // admitted, then not a zstd frame
  // An empty input declaring UINT64_MAX bytes is refused by the same bound.
  EXPECT_EQ(decompress_exact({}, UINT64_MAX).error(),
            ArchiveError::corrupt("declared size exceeds what the zstd frame can hold"));
}

// The declared size must match the frame exactly: one byte more is reported as a length error
// after decoding, and one byte less fails inside zstd because the output buffer is too small.
TEST(Unpack, DecompressExactLength) {
  const std::vector<uint8_t> content(1000, 'q');
  const std::vector<uint8_t> frame = *zstd_compress(content, 19);
  EXPECT_EQ(plain(decompress_exact(frame, 1000)), content);
  EXPECT_EQ(decompress_exact(frame, 1001).error(), ArchiveError::corrupt("zstd frame length"));
  EXPECT_EQ(decompress_exact(frame, 999).error(), ArchiveError::zstd("Destination buffer is too small"));
  const std::vector<uint8_t> empty = *zstd_compress({}, 19);
  // An empty frame declared as 0 bytes gives an empty result.
  EXPECT_EQ(plain(decompress_exact(empty, 0)), std::vector<uint8_t>{});
  std::vector<uint8_t> damaged = frame;
  // Flipping the first byte spoils the frame header, which zstd reports with its own message.
  damaged[0] ^= 0xFF;
  EXPECT_EQ(decompress_exact(damaged, 1000).error(), ArchiveError::zstd("Unknown frame descriptor"));
}

// others collects the remaining lengths of the two coded entries, so the first entry's prefix
// length sets the total that is checked against the 2^31 cap.
TEST(Unpack, MetadataSizeLimit) {
  Unpacked u(two_slices_and_a_stored_file());
  Archive a = u.archive;
  CodedInstance& first = std::get<CodedInstance>(a.entries[0].kind.value);
  const CodedInstance& second = std::get<CodedInstance>(a.entries[1].kind.value);
  const uint64_t others = second.prefix_len + second.suffix_len + second.trailing_len + first.suffix_len;
  // A total of exactly 2^31 passes the limit (and then cannot come from this frame).
  first.prefix_len = (uint64_t{1} << 31) - others;
  EXPECT_EQ(read_metadata(a).error(), ArchiveError::corrupt("declared size exceeds what the zstd frame can hold"));
  // One byte over 2^31 is caught by the size check itself, before any decompression.
  ++first.prefix_len;
  EXPECT_EQ(read_metadata(a).error(), ArchiveError::corrupt("metadata size"));
  // UINT64_MAX - 3 plus the first entry's other lengths wraps 64 bits, and the sum must report
  // this instead of coming out small.
  first.prefix_len = UINT64_MAX - 3;  // overflows within one entry
  EXPECT_EQ(read_metadata(a).error(), ArchiveError::corrupt("metadata size"));
  // With both halves at UINT64_MAX / 2, the first entry alone totals UINT64_MAX - 1, and only
  // adding the second entry's lengths overflows.
  first.prefix_len = UINT64_MAX / 2;
  first.suffix_len = UINT64_MAX / 2;  // fine alone, overflows with the next entry
  EXPECT_EQ(read_metadata(a).error(), ArchiveError::corrupt("metadata size"));
}

TEST(Unpack, EmptyMetadataSection) {
  Unpacked u(two_slices_and_a_stored_file());
  const uint64_t length = u.archive.metadata.length;
  // A zero-length section is returned as an empty buffer without decompressing; unpacking then
  // fails once the first coded entry points into it.
  u.archive.metadata.length = 0;
  EXPECT_EQ(plain(read_metadata(u.archive)), std::vector<uint8_t>{});
  EXPECT_EQ(unpack_archive(u.archive, archive_testing::models()).error(),
            ArchiveError::corrupt("section outside the archive"));
  // Prefix and suffix past 2^64: "section bounds" with empty metadata ...
  u.coded(0).prefix_len = UINT64_MAX;
  EXPECT_EQ(unpack_archive(u.archive, archive_testing::models()).error(), ArchiveError::corrupt("section bounds"));
  // ... and "metadata size" when the section is not empty, since it is read first.
  u.archive.metadata.length = length;
  EXPECT_EQ(unpack_archive(u.archive, archive_testing::models()).error(), ArchiveError::corrupt("metadata size"));
}

TEST(Unpack, DamagedStackFailsTheWholeCall) {
  Unpacked u(two_slices_and_a_stored_file());
  std::vector<uint8_t> damaged = u.bytes;
  damaged.back() ^= 0x40;  // the last byte of the only container's last tile stream
  // The damaged copy still parses; the fault shows only when the stack is decoded, as a codec
  // checksum error.
  auto archive = *parse_archive(damaged);
  const auto error = unpack_archive(archive, archive_testing::models()).error();
  EXPECT_EQ(error.kind(), ArchiveError::Kind::Codec);
  EXPECT_EQ(error.codec_error()->kind(), CodecError::Kind::Checksum);
  // Also when no file refers to the stack.
  archive.entries.erase(archive.entries.begin(), archive.entries.begin() + 2);
  EXPECT_EQ(unpack_archive(archive, archive_testing::models()).error(), error);
  // A provider without the models.
  const ModelList none({});
  EXPECT_EQ(unpack_archive(u.archive, none).error().display(),
            "model " + format_model_id(builtin_models().model_2d.id) + " is not available");
}

// A coded entry's rows and columns must equal its stack's, and first_slice plus frames must not
// exceed the stack's slice count.
TEST(Unpack, GeometryAndSlices) {
  Unpacked u(two_slices_and_a_stored_file());
  ASSERT_EQ(u.volumes[0].slices(), 2u);
  const CodedInstance original = u.coded(1);
  u.coded(1).layout.rows = 5;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("instance geometry does not match its stack"));
  u.coded(1) = original;
  u.coded(1).layout.columns = 4;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("instance geometry does not match its stack"));
  u.coded(1) = original;
  u.coded(1).first_slice = 0;
  u.coded(1).layout.frames = 2;  // first slice + frames = slices: accepted, but not the packed file
  // These values pass the geometry checks, so restoration runs and fails only at the digest,
  // because two frames do not make the packed file.
  EXPECT_EQ(u.restore(1).error(), ArchiveError::instance_digest(1));
  u.coded(1).first_slice = 1;  // one more
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("instance slices outside its stack"));
  // Both fields at their maximum still give the range error.
  u.coded(1).first_slice = UINT32_MAX;
  u.coded(1).layout.frames = UINT32_MAX;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("instance slices outside its stack"));
}

TEST(Unpack, MetadataBlockBounds) {
  Unpacked u(two_slices_and_a_stored_file());
  const CodedInstance original = u.coded(1);
  // An offset of UINT64_MAX makes offset plus block length overflow, which is reported as a bounds
  // error rather than a range outside the section.
  u.coded(1).metadata_offset = UINT64_MAX;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("section bounds"));
  // One byte past the offset at which prefix and suffix would end exactly at the end of the
  // metadata.
  u.coded(1).metadata_offset = u.metadata.size() - original.prefix_len - original.suffix_len + 1;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("section outside the archive"));
  u.coded(1) = original;
  u.coded(1).convention = BitConvention::Irregular;  // its plane would lie past the metadata
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("section outside the archive"));
  // With huge dimensions, the entry is rejected as a geometry mismatch, whatever plane size those
  // dimensions would imply.
  u.coded(1).layout.frames = UINT32_MAX;
  u.coded(1).layout.rows = u.coded(1).layout.columns = UINT32_MAX;
  EXPECT_EQ(u.restore(1).error(), ArchiveError::corrupt("instance geometry does not match its stack"));
}

TEST(Unpack, StoredRanges) {
  Unpacked u(two_slices_and_a_stored_file());
  const StoredInstance original = u.stored(2);
  // An overflowing offset gives "section bounds"; a valid offset whose range ends past the
  // whole-file section gives "section outside the archive".
  u.stored(2).offset = UINT64_MAX;
  EXPECT_EQ(u.restore(2).error(), ArchiveError::corrupt("section bounds"));
  u.stored(2).offset = 1;
  EXPECT_EQ(u.restore(2).error(), ArchiveError::corrupt("section outside the archive"));
  u.stored(2) = original;
  // The whole-file section gets the same two errors: for a length that overflows, and for one as
  // long as the whole archive, which cannot fit after the section's start.
  u.archive.whole_file.length = UINT64_MAX;
  EXPECT_EQ(u.restore(2).error(), ArchiveError::corrupt("section bounds"));
  u.archive.whole_file.length = u.bytes.size();
  EXPECT_EQ(u.restore(2).error(), ArchiveError::corrupt("section outside the archive"));
}

TEST(Unpack, StoredRangeCheck) {
  // The frame's recorded size decides: fewer bytes than the frame holds is a
  // zstd error, more is a length error.
  Unpacked u(two_slices_and_a_stored_file());
  // The stored file is 8 bytes: declaring 7 makes zstd fail on a too-small buffer, and declaring 9
  // gives the length error, as in decompress_exact.
  u.archive.entries[2].size = 7;
  EXPECT_EQ(u.restore(2).error().kind(), ArchiveError::Kind::Zstd);
  u.archive.entries[2].size = 9;
  EXPECT_EQ(u.restore(2).error(), ArchiveError::corrupt("zstd frame length"));
}

TEST(Unpack, StoredSampleRange) {
  // A 16-bit stack read back with the layout of 12 bits stored.
  Slice wide;
  wide.bits_stored = 16;
  wide.high_bit = 15;
  wide.is_signed = true;
  Files files;
  files.add("wide", wide.bytes());
  Unpacked u(std::move(files));
  CodedInstance& c = u.coded(0);
  // The entry now claims 12 bits while the volume still holds 16-bit samples, so restoring must
  // check each sample against the 12-bit range.
  c.layout.bits_stored = 12;
  c.layout.high_bit = 11;
  const Volume original = u.volumes[0];
  const auto restore_with = [&](int32_t value) {
    std::vector<int32_t> samples = original.samples();
    // Masking with 0x3FF keeps values in 0..1023, inside both signed -2048..2047 and unsigned
    // 0..4095, so sample 7 alone decides the outcome.
    for (int32_t& s : samples) s &= 0x3FF;  // every other sample inside both ranges
    samples[7] = value;
    // The volume is rebuilt for each call with the single slice's 1 x 4 x 5 dimensions.
    u.volumes[0] = *Volume::create(1, 4, 5, 16, true, std::move(samples));
    return u.restore(0);
  };
  const ArchiveError outside = ArchiveError::corrupt("pixel values outside the stored range");
  const ArchiveError accepted = ArchiveError::instance_digest(0);  // the bytes are not the packed ones
  // Signed 12-bit: -2048 and 2047 pass on to the digest check, while 2048 and -2049 are out of
  // range.
  c.layout.is_signed = true;
  EXPECT_EQ(restore_with(-2048).error(), accepted);
  EXPECT_EQ(restore_with(2047).error(), accepted);
  EXPECT_EQ(restore_with(2048).error(), outside);
  EXPECT_EQ(restore_with(-2049).error(), outside);
  // Unsigned 12-bit: 0..4095 pass, so 4096 and -1 are out of range.
  c.layout.is_signed = false;
  EXPECT_EQ(restore_with(4095).error(), accepted);
  EXPECT_EQ(restore_with(4096).error(), outside);
  EXPECT_EQ(restore_with(-1).error(), outside);
}

TEST(Unpack, AnyChangedByteFailsTheDigest) {
  Slice irregular;
  // Every word but one is 0x0ABC; that one word with different high bits, plus the three trailing
  // bytes, gives an entry with the irregular convention, as the assertion requires, so its block
  // includes a plane.
  irregular.words = std::vector<uint16_t>(20, 0x0ABC);
  irregular.words[5] = 0xFABC;
  irregular.trailing = {1, 2, 3};
  Files files;
  files.add("irregular", irregular.bytes());
  Unpacked u(std::move(files));
  ASSERT_EQ(u.coded(0).convention, BitConvention::Irregular);
  ASSERT_EQ(u.restore(0), u.files.data[0]);
  // Every byte of the metadata block: prefix, suffix, trailing bytes, plane.
  for (size_t at = 0; at < u.metadata.size(); ++at) {
    // Each byte is flipped and then flipped back, so every pass tests exactly one change against
    // an otherwise intact block.
    u.metadata[at] ^= 0x01;
    EXPECT_EQ(u.restore(0).error(), ArchiveError::instance_digest(0)) << at;
    u.metadata[at] ^= 0x01;
  }
  // Every sample of the stack.
  const Volume original = u.volumes[0];
  for (size_t at = 0; at < original.samples().size(); ++at) {
    // Each sample's low bit is flipped in a fresh copy of the original volume, so changes never
    // accumulate.
    u.volumes[0] = volume_with(original, at, original.samples()[at] ^ 1);
    EXPECT_EQ(u.restore(0).error(), ArchiveError::instance_digest(0)) << at;
  }
  u.volumes[0] = original;
  // The stored digest is itself covered: one flipped bit in its last byte also fails.
  u.archive.entries[0].sha256[31] ^= 1;
  EXPECT_EQ(u.restore(0).error(), ArchiveError::instance_digest(0));
}

}  // namespace
}  // namespace quven
