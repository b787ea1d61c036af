/*
 * Exercises parse_dataset and skip_sequence on byte streams built with DicomWriter. The tests
 * cover how the transfer syntax is taken from the meta group or guessed, which attributes are
 * extracted and which occurrence wins, and where pixel data starts and ends. They also check the
 * error kind and offset for each truncated or malformed layout. The helpers with_meta, parse_ok
 * and parse_error build a file head and unwrap the expected outcome, so each test states only
 * bytes and results. The last tests cut and randomly damage one valid file to check that results
 * and offsets stay inside the input.
 */
#include "quven/dicom/dataset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dicom/dicom_writer.h"

namespace quven {
namespace {

using testing::DicomWriter;
using testing::kUndefined;
using TS = TransferSyntax;

// Tags shared by several tests; kSequence serves as an arbitrary SQ element whose contents the
// parser walks but does not extract.
constexpr Tag kTransferSyntaxUid{0x0002, 0x0010};
constexpr Tag kMediaSop{0x0002, 0x0003};
constexpr Tag kSop{0x0008, 0x0018};
constexpr Tag kRows{0x0028, 0x0010};
constexpr Tag kColumns{0x0028, 0x0011};
constexpr Tag kPixelData{0x7FE0, 0x0010};
constexpr Tag kSequence{0x0008, 0x1140};

// A file head: preamble and a meta group naming the syntax, with
// the writer switched to that syntax for the data set.
DicomWriter with_meta(TS syntax, std::string_view uid) {
  DicomWriter w;
  // The group length element gets a 4-byte UL value. The syntax switch on the next line affects
  // only what is written afterwards, so the meta group stays in the writer's initial encoding.
  w.preamble().element({0x0002, 0x0000}, "UL", std::string("\x04\0\0\0", 4)).element(kTransferSyntaxUid, "UI", uid);
  w.syntax(syntax);
  return w;
}

DicomDataset parse_ok(const DicomWriter& w) {
  const auto result = parse_dataset(w.bytes());
  // The error text is streamed into the failure message so a failing test shows why; on failure an
  // empty DicomDataset is returned so the caller's checks still run.
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result.value_or(DicomDataset{});
}

ParseError parse_error(const DicomWriter& w) {
  const auto result = parse_dataset(w.bytes());
  EXPECT_FALSE(result.has_value());
  // If parsing unexpectedly succeeds, an unexpected_end at the largest 64-bit offset is returned,
  // so the caller's comparison with the expected error fails as well.
  return result ? ParseError::unexpected_end(~uint64_t{0}) : result.error();
}

// Group and element are each padded to four upper-case hex digits, leading zeros kept.
TEST(DicomTag, DisplayIsFourUpperCaseHexDigitsEach) {
  EXPECT_EQ((Tag{0x7FE0, 0x0010}).display(), "(7FE0,0010)");
  EXPECT_EQ((Tag{0xFFFE, 0xE000}).display(), "(FFFE,E000)");
  EXPECT_EQ((Tag{0x0002, 0x0003}).display(), "(0002,0003)");
}

TEST(DicomParseError, Messages) {
  EXPECT_EQ(ParseError::unexpected_end(132).display(), "unexpected end of data at offset 132");
  EXPECT_EQ(ParseError::too_deep(7).display(), "sequences nested deeper than 32 levels at offset 7");
  const std::pair<MalformedReason, const char*> texts[] = {
      {MalformedReason::InvalidValueRepresentation, "invalid value representation"},
      {MalformedReason::UndefinedLengthInMeta, "undefined length in file meta information"},
      {MalformedReason::ExpectedItem, "expected an item in a sequence"},
      {MalformedReason::ExpectedFragment, "expected a pixel data fragment"},
      {MalformedReason::DelimiterOutsideSequence, "delimiter outside a sequence"},
      {MalformedReason::UnexpectedDelimiterInItem, "unexpected delimiter in an item"},
  };
  // Every reason prints after the same "malformed element <tag> at offset <n>: " prefix; the tag
  // and offset here are arbitrary.
  for (const auto& [reason, text] : texts)
    EXPECT_EQ(ParseError::malformed({0x0008, 0x1140}, 9, reason).display(),
              std::string("malformed element (0008,1140) at offset 9: ") + text);
}

// The preamble and its marker take 132 bytes and parse as an empty data set. One extra byte cannot
// hold an element header, so the error lands at offset 132, where that byte starts.
TEST(DicomDataset, PreambleWithNothingAfterIt) {
  DicomWriter w;
  w.preamble();
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.transfer_syntax, TS::ImplicitVrLittleEndian);  // fewer than 6 bytes to guess from
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Absent);
  w.raw({0});
  EXPECT_EQ(parse_error(w), ParseError::unexpected_end(132));
}

TEST(DicomDataset, TransferSyntaxFromTheMetaGroup) {
  // The UID decides the syntax after trailing NUL padding and surrounding spaces are trimmed.
  // "...1.2.2" gives big endian and "...1.2.1" explicit little endian, and other UIDs such as
  // "...4.50" or "...99" also fall to explicit little endian.
  const std::pair<std::string_view, TS> cases[] = {
      {std::string_view("1.2.840.10008.1.2\0", 18), TS::ImplicitVrLittleEndian},  // NUL pad trimmed
      {"1.2.840.10008.1.2.2", TS::ExplicitVrBigEndian},
      {"1.2.840.10008.1.2.1", TS::ExplicitVrLittleEndian},
      {"1.2.840.10008.1.2.4.50", TS::ExplicitVrLittleEndian},
      {" 1.2.840.10008.1.2 ", TS::ImplicitVrLittleEndian},
      {"1.2.840.10008.1.2.99", TS::ExplicitVrLittleEndian},
  };
  for (const auto& [uid, syntax] : cases) {
    DicomWriter w = with_meta(syntax, uid);
    // 0x0102 tells byte orders apart: read with the wrong order it would come back as 0x0201.
    w.us(kRows, 0x0102);
    const DicomDataset ds = parse_ok(w);
    EXPECT_EQ(ds.transfer_syntax, syntax) << uid;
    EXPECT_EQ(ds.rows, 0x0102) << uid;
  }
}

TEST(DicomDataset, TransferSyntaxGuessedWithoutAUid) {
  // Each syntax is tried with three heads that give no usable UID: no meta group, a meta group
  // without (0002,0010), and a UID of only NUL and space. All three must fall back to guessing
  // from the data set's first bytes.
  for (TS syntax : {TS::ImplicitVrLittleEndian, TS::ExplicitVrLittleEndian}) {
    // Bare data set, meta group without (0002,0010), and an empty UID.
    DicomWriter bare(syntax), no_uid, empty_uid;
    no_uid.preamble().element(kMediaSop, "UI", "1.2");
    empty_uid.preamble().element(kTransferSyntaxUid, "UI", std::string_view("\0 ", 2));
    for (DicomWriter* w : {&bare, &no_uid, &empty_uid}) {
      w->syntax(syntax).us(kRows, 7).element(kSop, "UI", "1.2.3");
      const DicomDataset ds = parse_ok(*w);
      EXPECT_EQ(ds.transfer_syntax, syntax);
      EXPECT_EQ(ds.rows, 7);
      EXPECT_EQ(ds.sop_instance_uid, "1.2.3");
    }
  }
}

// The meta group is recognised without a preamble and in implicit VR. Its UID then switches the
// data set to explicit VR, and (0002,0003) supplies the SOP instance UID because the data set has
// no (0008,0018).
TEST(DicomDataset, MetaGroupWithoutPreambleAndInImplicitVr) {
  DicomWriter w(TS::ImplicitVrLittleEndian);  // the meta group itself in implicit VR
  w.element(kMediaSop, "", "1.9").element(kTransferSyntaxUid, "", "1.2.840.10008.1.2.1");
  w.syntax(TS::ExplicitVrLittleEndian).us(kColumns, 3);
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.transfer_syntax, TS::ExplicitVrLittleEndian);
  EXPECT_EQ(ds.columns, 3);
  EXPECT_EQ(ds.sop_instance_uid, "1.9");
}

TEST(DicomDataset, LastTransferSyntaxUidWinsEvenWhenEmpty) {
  DicomWriter w = with_meta(TS::ImplicitVrLittleEndian, "1.2.840.10008.1.2.2");
  // A second (0002,0010), written in explicit VR with an empty value, replaces the big-endian UID.
  // Empty counts as no UID, so the data set's syntax is guessed.
  w.syntax(TS::ExplicitVrLittleEndian).element(kTransferSyntaxUid, "UI", "").syntax(TS::ImplicitVrLittleEndian);
  w.us(kRows, 5);  // guessed: the length bytes 02 00 are no VR letters
  EXPECT_EQ(parse_ok(w).transfer_syntax, TS::ImplicitVrLittleEndian);
}

// With the deflated UID the parse stops after the meta group. The bytes that follow are never
// read, so junk is accepted, and only values taken from the meta group are set.
TEST(DicomDataset, DeflatedReturnsBeforeTheDataSet) {
  DicomWriter w;
  w.preamble().element(kMediaSop, "UI", "1.2.3.4").element(kTransferSyntaxUid, "UI", "1.2.840.10008.1.2.1.99");
  w.raw("\xFF\xFE\x00\xE0 not DICOM at all");
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.transfer_syntax, TS::DeflatedExplicitVrLittleEndian);
  EXPECT_EQ(ds.sop_instance_uid, "1.2.3.4");
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Absent);
  EXPECT_FALSE(ds.float_pixels);
  EXPECT_FALSE(ds.rows || ds.series_instance_uid || ds.instance_number);
}

TEST(DicomDataset, SopInstanceUidSources) {
  {  // the first meta value with a present text wins
    DicomWriter w;
    // " \0" trims to nothing and is skipped; "1.5" is the first non-empty value, so the later
    // "1.6" does not replace it.
    w.preamble().element(kMediaSop, "UI", " \0").element(kMediaSop, "UI", "1.5").element(kMediaSop, "UI", "1.6");
    EXPECT_EQ(parse_ok(w).sop_instance_uid, "1.5");
  }
  {  // the data set's last (0008,0018) replaces it, absent included
    DicomWriter w;
    w.preamble().element(kMediaSop, "UI", "1.5").element(kSop, "UI", "1.7");
    EXPECT_EQ(parse_ok(w).sop_instance_uid, "1.7");
    w.element(kSop, "UI", "");
    EXPECT_EQ(parse_ok(w).sop_instance_uid, std::nullopt);
  }
}

TEST(DicomDataset, MetaGroupFaults) {
  {
    DicomWriter w;
    w.preamble().element(kMediaSop, "UI", "1.2");
    const uint64_t at = w.size();
    // An undefined length is rejected inside the meta group, and the error points at the start of
    // this header.
    w.header({0x0002, 0x0001}, "OB", kUndefined);
    EXPECT_EQ(parse_error(w), ParseError::malformed({0x0002, 0x0001}, at, MalformedReason::UndefinedLengthInMeta));
  }
  {
    DicomWriter w;
    // The header declares 20 bytes but only 3 follow; the error is at 140, which is 132 plus the
    // 8-byte UI header, where the value begins.
    w.preamble().header(kTransferSyntaxUid, "UI", 20).raw("1.2");
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(140));
  }
}

TEST(DicomDataset, ElementHeaderFaults) {
  {  // lower-case VR letters
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.us(kRows, 1);
    const uint64_t at = w.size();
    w.header({0x0009, 0x0010}, "ob", 0);
    EXPECT_EQ(parse_error(w), ParseError::malformed({0x0009, 0x0010}, at, MalformedReason::InvalidValueRepresentation));
  }
  {  // an OW header cut after 10 of its 12 bytes
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.us(kRows, 1);
    const uint64_t at = w.size();
    // An explicit-VR OW header takes 12 bytes: tag 4, VR 2, reserved 2, length 4. Cut after 10,
    // the 8-byte short part is complete, so the error is at at + 8, where the missing 4-byte
    // length starts.
    w.raw({0x09, 0x00, 0x10, 0x00, 'O', 'W', 0, 0, 4, 0});
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(at + 8));
  }
  {  // a header cut after 7 bytes, and a value past the end
    DicomWriter w(TS::ExplicitVrLittleEndian);
    // The rows element fills offsets 0 to 9; the next header has 7 of its 8 bytes, so the error is
    // at 10, the header's start.
    w.us(kRows, 1).raw({0x28, 0, 0x11, 0, 'U', 'S', 2});
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(10));
    DicomWriter v(TS::ImplicitVrLittleEndian);
    // An implicit-VR header is 8 bytes; the value declares 3 bytes but only 2 remain, so the error
    // is at 8, where the value begins.
    v.header(kRows, "", 3).raw({1, 2});
    EXPECT_EQ(parse_error(v), ParseError::unexpected_end(8));
  }
}

// An item tag outside any sequence counts as a delimiter. It is reported at offset 10, right after
// the 10-byte rows element.
TEST(DicomDataset, TopLevelDelimiterIsMalformed) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.us(kRows, 1);
  w.item(0);
  const ParseError e = parse_error(w);
  EXPECT_EQ(e, ParseError::malformed({0xFFFE, 0xE000}, 10, MalformedReason::DelimiterOutsideSequence));
  EXPECT_EQ(e.display(), "malformed element (FFFE,E000) at offset 10: delimiter outside a sequence");
}

// The last occurrence of each attribute decides, and an unusable last value clears the field. "AB"
// is no integer and a 1-byte US is too short, so both give nullopt. A 3-byte US is read from its
// first two bytes as 0x0102. (0002,0003) counts only inside the meta group.
TEST(DicomDataset, LastOccurrenceOfAnAttributeDecides) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.element({0x0020, 0x0013}, "IS", "5 ").element({0x0020, 0x0013}, "IS", "AB");
  w.element({0x0002, 0x0003}, "UI", "ignored outside the meta group");
  w.us(kRows, 512).element(kRows, "US", std::string_view("\x01", 1));
  w.us(kColumns, 9).element(kColumns, "US", "\x02\x01\x07");  // bytes past the first two ignored
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.instance_number, std::nullopt);
  EXPECT_EQ(ds.sop_instance_uid, std::nullopt);
  EXPECT_EQ(ds.rows, std::nullopt);
  EXPECT_EQ(ds.columns, 0x0102);
}

// DS values split on backslashes, with a trailing space trimmed and exponents accepted ("3e2" is
// 300). The UI value loses its NUL pad, and IS may be negative. Below, a position needs exactly
// three non-empty parts: "1\2" has two, and "1\\3" has an empty middle part.
TEST(DicomDataset, GeometryAttributes) {
  DicomWriter w(TS::ImplicitVrLittleEndian);
  w.element({0x0020, 0x0032}, "DS", "-1.5\\2\\3e2\\4 ").element({0x0020, 0x0037}, "DS", "1\\0\\0\\0\\1\\0");
  w.element({0x0020, 0x000E}, "UI", std::string_view("1.2.3\0", 6)).element({0x0020, 0x0013}, "IS", "-12");
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.image_position, (std::array<double, 3>{-1.5, 2, 300}));
  EXPECT_EQ(ds.image_orientation, (std::array<double, 6>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(ds.series_instance_uid, "1.2.3");
  EXPECT_EQ(ds.instance_number, -12);
  for (std::string_view bad : {"1\\2", "1\\\\3"}) {
    DicomWriter v(TS::ImplicitVrLittleEndian);
    v.element({0x0020, 0x0032}, "DS", bad);
    EXPECT_EQ(parse_ok(v).image_position, std::nullopt) << bad;
  }
}

// The frame count must fit an unsigned 32-bit value: -1 and 4294967296 are rejected, while 0 and
// 4294967295 are kept. Surrounding spaces are trimmed but a leading tab is not, and only the first
// of several values counts.
TEST(DicomDataset, NumberOfFrames) {
  const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
      {"-1", std::nullopt}, {"4294967296", std::nullopt}, {" 12 ", 12u},  {"12\\3", 12u},
      {"\t12", std::nullopt}, {"4294967295", 4294967295u}, {"0", 0u},
  };
  for (const auto& [text, frames] : cases) {
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.element({0x0028, 0x0008}, "IS", text);
    EXPECT_EQ(parse_ok(w).number_of_frames, frames) << text;
  }
}

TEST(DicomDataset, PixelModuleAttributes) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.us({0x0028, 0x0002}, 1).us(kRows, 2).us(kColumns, 3).us({0x0028, 0x0100}, 16);
  w.us({0x0028, 0x0101}, 12).us({0x0028, 0x0102}, 11).us({0x0028, 0x0103}, 1);
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.samples_per_pixel, 1);
  EXPECT_EQ(ds.rows, 2);
  EXPECT_EQ(ds.columns, 3);
  EXPECT_EQ(ds.bits_allocated, 16);
  EXPECT_EQ(ds.bits_stored, 12);
  EXPECT_EQ(ds.high_bit, 11);
  EXPECT_EQ(ds.pixel_representation, 1);
}

// The value offset 22 is the 10-byte rows element plus the 12-byte OW header. The end is taken
// after this first pixel data element, and a second one is ignored. (7FE0,0008) sets float_pixels
// even with an empty value.
TEST(DicomDataset, NativePixelDataAndWhatFollowsIt) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.us(kRows, 1).element(kPixelData, "OW", std::vector<uint8_t>(6, 0x11));
  const uint64_t end = w.size();
  w.element(kPixelData, "OB", std::vector<uint8_t>(4, 0));  // a second one changes nothing
  w.element({0x7FE0, 0x0008}, "OF", "");
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Native);
  EXPECT_EQ(ds.pixel_value_offset, 10u + 12u);
  EXPECT_EQ(ds.pixel_value_end, end);
  EXPECT_TRUE(ds.float_pixels);
  // One to seven stray bytes are too few for any 8-byte header, and each count fails at the offset
  // where the strays begin.
  for (int stray = 1; stray <= 7; ++stray) {
    DicomWriter v = w;
    const uint64_t at = v.size();
    for (int k = 0; k < stray; ++k) v.raw({0x28});
    EXPECT_EQ(parse_error(v), ParseError::unexpected_end(at)) << stray;
  }
}

// (7FE0,0009) only sets the float flag; it is not taken as pixel data, so the kind stays Absent.
TEST(DicomDataset, DoubleFloatPixelDataSetsTheFlag) {
  DicomWriter w(TS::ImplicitVrLittleEndian);
  w.element({0x7FE0, 0x0009}, "", std::vector<uint8_t>(8, 0));
  const DicomDataset ds = parse_ok(w);
  EXPECT_TRUE(ds.float_pixels);
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Absent);
}

// For encapsulated data the value offset is just after the undefined-length header, at the first
// item, and the end is just past the sequence delimiter. Elements after it, here rows, are still
// read.
TEST(DicomDataset, EncapsulatedPixelData) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.header(kPixelData, "OB", kUndefined);
  const uint64_t value = w.size();
  w.item(0).item(3).raw("abc").sequence_end(77);  // the delimiter's length is not examined
  const uint64_t end = w.size();
  w.us(kRows, 4);
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Encapsulated);
  EXPECT_EQ(ds.pixel_value_offset, value);
  EXPECT_EQ(ds.pixel_value_end, end);
  EXPECT_EQ(ds.rows, 4);
}

// Each case starts with the 12-byte undefined-length OB header and an 8-byte empty first item, so
// offset 20 is where the next fragment or the delimiter should start.
TEST(DicomDataset, EncapsulatedPixelDataFaults) {
  const auto fragments = [](auto&& body) {
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.header(kPixelData, "OB", kUndefined).item(0);
    body(w);
    return w;
  };
  using MR = MalformedReason;
  {
    DicomWriter w = fragments([](DicomWriter& w) { w.us(kRows, 1); });
    EXPECT_EQ(parse_error(w), ParseError::malformed(kRows, 20, MR::ExpectedFragment));
  }
  {  // the VR check comes first
    DicomWriter w = fragments([](DicomWriter& w) { w.header(kRows, "u8", 0); });
    EXPECT_EQ(parse_error(w), ParseError::malformed(kRows, 20, MR::InvalidValueRepresentation));
  }
  // The item delimiter and any other FFFE tag that is not an item are refused as fragments.
  for (Tag tag : {Tag{0xFFFE, 0xE00D}, Tag{0xFFFE, 0x1234}}) {
    DicomWriter w = fragments([&](DicomWriter& w) { w.header(tag, "", 0); });
    EXPECT_EQ(parse_error(w), ParseError::malformed(tag, 20, MR::ExpectedFragment));
  }
  {
    // A fragment must have a defined length; an undefined-length item is refused.
    DicomWriter w = fragments([](DicomWriter& w) { w.item(kUndefined); });
    EXPECT_EQ(parse_error(w), ParseError::malformed({0xFFFE, 0xE000}, 20, MR::ExpectedFragment));
  }
  {
    // The fragment declares 9 bytes but only 3 follow its header, so the error is at 28, the
    // fragment value's start (20 + 8).
    DicomWriter w = fragments([](DicomWriter& w) { w.item(9).raw("abc"); });
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(28));
  }
  {  // no delimiter before the end
    DicomWriter w = fragments([](DicomWriter&) {});
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(20));
  }
}

TEST(DicomDataset, BigEndian) {
  DicomWriter w = with_meta(TS::ExplicitVrBigEndian, "1.2.840.10008.1.2.2");
  w.us(kRows, 0x0102);
  const uint64_t at = w.size();
  // Tag bytes 7F E0 00 10 and length 00 00 00 04 are read most significant byte first, so the
  // length is 4, the value begins at at + 12 and ends at at + 16.
  w.raw({0x7F, 0xE0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.transfer_syntax, TS::ExplicitVrBigEndian);
  EXPECT_EQ(ds.rows, 0x0102);
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Native);
  EXPECT_EQ(ds.pixel_value_offset, at + 12);
  EXPECT_EQ(ds.pixel_value_end, at + 16);
}

// These VRs take two reserved bytes, left unchecked here as AB CD, and then a 4-byte length. A
// defined-length SQ is skipped whole, so "xy" is never read as items.
TEST(DicomDataset, LongLengthVrs) {
  for (std::string_view vr : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"}) {
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.raw({0x09, 0x00, 0x10, 0x00}).raw(vr).raw({0xAB, 0xCD, 2, 0, 0, 0, 'x', 'y'}).us(kRows, 6);
    EXPECT_EQ(parse_ok(w).rows, 6) << vr;
  }
  // Any other pair of upper-case letters has a 16-bit length.
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.raw({0x09, 0x00, 0x10, 0x00, 'Q', 'Q', 2, 0, 'x', 'y'}).us(kRows, 6);
  EXPECT_EQ(parse_ok(w).rows, 6);
}

// The walk descends into sequences only to find where they end. Rows inside an item is not
// extracted, and pixel data inside an item does not set the pixel data kind. The defined-length
// item holding "junk!!" is skipped unread.
TEST(DicomDataset, SequencesAreWalkedForStructureOnly) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.header(kSequence, "SQ", kUndefined);
  w.item().us(kRows, 99).header(kSequence, "SQ", kUndefined).item(4).raw({0xFF, 0xFF, 0xFF, 0xFF}).sequence_end();
  w.header(kPixelData, "OB", kUndefined).item(0).sequence_end().item_end();
  w.item(6).raw("junk!!").sequence_end();
  w.us(kColumns, 5);
  const DicomDataset ds = parse_ok(w);
  EXPECT_EQ(ds.rows, std::nullopt);
  EXPECT_EQ(ds.columns, 5);
  EXPECT_EQ(ds.pixel_data_kind, PixelDataKind::Absent);
}

// The undefined-length SQ header is 12 bytes, so the first item must start at 12. item() without a
// length is undefined-length, which is why the element after it starts at 20 and anything after
// rows starts at 30.
TEST(DicomDataset, SequenceFaults) {
  using MR = MalformedReason;
  const auto in_sequence = [](auto&& body) {
    DicomWriter w(TS::ExplicitVrLittleEndian);
    w.header(kSequence, "SQ", kUndefined);
    body(w);
    return w;
  };
  {
    DicomWriter w = in_sequence([](DicomWriter& w) { w.us(kRows, 1); });
    EXPECT_EQ(parse_error(w), ParseError::malformed(kRows, 12, MR::ExpectedItem));
  }
  {
    DicomWriter w = in_sequence([](DicomWriter& w) { w.item_end(); });
    EXPECT_EQ(parse_error(w), ParseError::malformed({0xFFFE, 0xE00D}, 12, MR::ExpectedItem));
  }
  for (Tag tag : {Tag{0xFFFE, 0xE0DD}, Tag{0xFFFE, 0xE000}}) {
    // Inside an undefined-length item, a sequence delimiter or a new item header is refused
    // instead of being taken as the item's end.
    DicomWriter w = in_sequence([&](DicomWriter& w) { w.item().us(kRows, 1).header(tag, "", 0); });
    EXPECT_EQ(parse_error(w), ParseError::malformed(tag, 30, MR::UnexpectedDelimiterInItem));
  }
  {
    // The item declares 10 bytes but 3 follow, so the error is at 20, where its value starts.
    DicomWriter w = in_sequence([](DicomWriter& w) { w.item(10).raw("abc"); });
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(20));
  }
  {
    // Rows declares 4 bytes but 1 follows; its value starts at 12 + 8 + 8 = 28.
    DicomWriter w = in_sequence([](DicomWriter& w) { w.item().header(kRows, "US", 4).raw({1}); });
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(28));
  }
  {  // an unterminated item and an unterminated sequence
    DicomWriter w = in_sequence([](DicomWriter& w) { w.item().us(kRows, 1); });
    EXPECT_EQ(parse_error(w), ParseError::unexpected_end(30));
    DicomWriter v = in_sequence([](DicomWriter& w) { w.item(0); });
    EXPECT_EQ(parse_error(v), ParseError::unexpected_end(20));
  }
}

// An undefined-length UN is walked as a sequence whose contents are implicit VR little endian,
// whatever the outer syntax. A nested undefined-length element inside it is walked the same way,
// and after the closing delimiter explicit VR resumes.
TEST(DicomDataset, UndefinedLengthUnHoldsImplicitVr) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  w.header({0x0009, 0x1010}, "UN", kUndefined).syntax(TS::ImplicitVrLittleEndian);
  w.item().header({0x0009, 0x1011}, "", 2).raw("ab");
  // A nested sequence inside reads as implicit VR too.
  w.header({0x0009, 0x1012}, "", kUndefined).item().header({0x0009, 0x1013}, "", 0).item_end().sequence_end();
  w.item_end().sequence_end().syntax(TS::ExplicitVrLittleEndian).us(kRows, 3);
  EXPECT_EQ(parse_ok(w).rows, 3);
}

TEST(DicomDataset, UndefinedLengthUnInsideAnItem) {
  DicomWriter w(TS::ExplicitVrBigEndian);
  w.header(kSequence, "SQ", kUndefined).item();
  w.header({0x0009, 0x1010}, "UN", kUndefined).syntax(TS::ImplicitVrLittleEndian);
  w.item().header({0x0009, 0x1011}, "", 2).raw("ab").item_end().sequence_end();
  w.syntax(TS::ExplicitVrBigEndian).item_end().sequence_end().us(kRows, 3);
  // The data set is appended to a meta head naming big endian, so the syntax comes from the UID
  // and not from guessing. After the UN's implicit contents, the outer item's delimiters must be
  // read as big endian again.
  std::vector<uint8_t> file = with_meta(TS::ExplicitVrBigEndian, "1.2.840.10008.1.2.2").bytes();
  file.insert(file.end(), w.bytes().begin(), w.bytes().end());
  const auto ds = parse_dataset(file);
  ASSERT_TRUE(ds) << ds.error().display();
  EXPECT_EQ(ds->rows, 3);
}

// `levels` sequences, each but the innermost inside an undefined-length item
// of the one around it; returns the writer and the innermost value offset.
std::pair<DicomWriter, uint64_t> nested_sequences(int levels) {
  DicomWriter w(TS::ExplicitVrLittleEndian);
  uint64_t innermost = 0;
  for (int k = 0; k < levels; ++k) {
    w.header(kSequence, "SQ", kUndefined);
    // Records where the last SQ's content begins; a too-deep error is expected at exactly this
    // offset.
    innermost = w.size();
    if (k + 1 < levels) w.item();
  }
  for (int k = 0; k < levels; ++k) {
    w.sequence_end();
    if (k + 1 < levels) w.item_end();
  }
  return {w, innermost};
}

// Sequences and items both count as levels. Sixteen sequences with fifteen items make 31 levels
// and pass; seventeen with sixteen make 33, more than 32, and fail at the innermost sequence's
// value.
TEST(DicomDataset, SixteenNestedSequencesAndNoMore) {
  EXPECT_TRUE(parse_dataset(nested_sequences(16).first.bytes()).has_value());
  const auto [w, innermost] = nested_sequences(17);
  const ParseError e = parse_error(w);
  EXPECT_EQ(e, ParseError::too_deep(innermost));
  EXPECT_EQ(e.display(), "sequences nested deeper than 32 levels at offset " + std::to_string(innermost));
}

TEST(DicomDataset, DefinedLengthItemsDoNotCountTowardsTheDepth) {
  // Items of defined length are skipped whole, so nesting inside them is not
  // even looked at.
  const auto [inner, unused] = nested_sequences(40);
  DicomWriter w(TS::ExplicitVrLittleEndian);
  // The single item's length covers all 40 levels, so they are skipped as bytes and never counted.
  w.header(kSequence, "SQ", kUndefined).item(static_cast<uint32_t>(inner.size()));
  std::vector<uint8_t> file = w.bytes();
  file.insert(file.end(), inner.bytes().begin(), inner.bytes().end());
  DicomWriter tail;
  tail.sequence_end();
  file.insert(file.end(), tail.bytes().begin(), tail.bytes().end());
  EXPECT_TRUE(parse_dataset(file).has_value());
}

TEST(DicomDataset, SkipSequenceChecksTheDepthBeforeReading) {
  const std::vector<uint8_t> nothing;
  // The last argument is the depth. At 33 the call fails at once even on empty input; at 32 it
  // goes on to read and fails at offset 0 for lack of data, so the depth is checked first.
  EXPECT_EQ(skip_sequence(nothing, 0, TS::ImplicitVrLittleEndian, 33).error(), ParseError::too_deep(0));
  EXPECT_EQ(skip_sequence(nothing, 0, TS::ImplicitVrLittleEndian, 32).error(), ParseError::unexpected_end(0));
}

// A file with a little of everything the walk meets.
std::vector<uint8_t> varied_file() {
  DicomWriter w = with_meta(TS::ExplicitVrLittleEndian, "1.2.840.10008.1.2.1");
  w.element({0x0020, 0x0032}, "DS", "1\\2\\3").header(kSequence, "SQ", kUndefined);
  w.item().us(kRows, 1).item_end().sequence_end();
  w.header({0x0009, 0x1010}, "UN", kUndefined).syntax(TS::ImplicitVrLittleEndian).item(2).raw("ab").sequence_end();
  w.syntax(TS::ExplicitVrLittleEndian).header(kPixelData, "OB", kUndefined).item(0).sequence_end();
  return w.bytes();
}

TEST(DicomDataset, EveryPrefixOfAFileFailsCleanly) {
  // Cut anywhere, a well-formed file gives an error inside what is left (or,
  // at element boundaries, a shorter valid file), never a read past the end.
  const std::vector<uint8_t> full = varied_file();
  ASSERT_TRUE(parse_dataset(full).has_value());
  for (size_t cut = 0; cut < full.size(); ++cut) {
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + cut);
    const auto result = parse_dataset(prefix);
    if (!result) {
      // Only failures are checked; a prefix that parses is accepted without further checks.
      EXPECT_LE(result.error().offset(), cut);
    }
  }
}

TEST(DicomDataset, DamagedBytesGiveErrorsOnly) {
  // Run under the sanitizers, this shows that no damage makes the walk read
  // outside the data or misbehave; the result itself is not predicted.
  const std::vector<uint8_t> full = varied_file();
  // The fixed seed makes every run apply the same damage.
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> damaged = full;
    // One to four positions get a new byte per round. A third of the time it is 0xFF, which makes
    // FFFE tags and all-ones lengths likelier; otherwise it is a random low byte.
    for (int k = 1 + rng() % 4; k > 0; --k) damaged[rng() % damaged.size()] = uint8_t(rng() % 3 ? rng() : 0xFF);
    const auto result = parse_dataset(damaged);
    if (result) {
      // A success that reports pixel data must give an ordered range that lies inside the damaged
      // buffer.
      if (result->pixel_data_kind != PixelDataKind::Absent) {
        EXPECT_LE(result->pixel_value_offset, result->pixel_value_end);
        EXPECT_LE(result->pixel_value_end, damaged.size());
      }
    } else {
      EXPECT_LE(result.error().offset(), damaged.size());
    }
  }
}

}  // namespace
}  // namespace quven
