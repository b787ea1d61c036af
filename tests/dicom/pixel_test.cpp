/*
 * Tests how a dataset's pixel attributes become a PixelLayout, how split_pixels breaks raw pixel
 * bytes into samples under that layout, and how join_pixels rebuilds them. from_dataset is checked
 * for the order of its rejections and for its size cap. split_pixels is checked for how it
 * classifies the bits outside each sample's field as Clean, SignExtended or Irregular, keeping
 * stray bits in a plane and surplus bytes as trailing. Most splits go through split_ok, so each
 * one also proves the join restores the input byte for byte.
 */
#include "quven/dicom/pixel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "quven/platform/fatal.h"

namespace quven {
namespace {

// Every attribute other than these three stays absent, so the accepted cases in ChecksInOrder show
// the values from_dataset assumes when an attribute is absent.
DicomDataset pixel_module(uint16_t rows, uint16_t columns, uint16_t bits_allocated) {
  DicomDataset ds;
  ds.rows = rows;
  ds.columns = columns;
  ds.bits_allocated = bits_allocated;
  return ds;
}

// The field order is rows, columns, frames, bits allocated, bits stored, high bit, signed, big
// endian; here that is one row, one frame and little endian 16-bit words.
PixelLayout layout16(uint8_t bits_stored, uint8_t high_bit, bool is_signed, uint32_t columns = 4) {
  return {1, columns, 1, 16, bits_stored, high_bit, is_signed, false};
}

std::vector<uint8_t> words16(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) out.insert(out.end(), {uint8_t(w), uint8_t(w >> 8)});
  return out;
}

// On a rejected split the test fails and gets an empty split, so later checks fail instead of
// dereferencing an error; each accepted split must also join back to exactly the input.
SplitPixels split_ok(const PixelLayout& layout, const std::vector<uint8_t>& value) {
  auto split = split_pixels(layout, value);
  EXPECT_TRUE(split.has_value()) << split.error().display();
  if (!split) return {};
  EXPECT_EQ(join_pixels(layout, *split), value);
  return *std::move(split);
}

// Each case changes the 2 by 3 by 16-bit dataset, and cases that break two attributes at once fix
// which check comes first: samples per pixel, missing rows, columns, bits allocated, bits
// allocated not 8 or 16, bits stored against high bit, then an empty frame.
TEST(DicomPixelLayout, ChecksInOrder) {
  using U = UnsupportedPixels;
  using A = PixelAttribute;
  // Absent values read as 16 bits stored, high bit 15, one frame and unsigned; zero frames also
  // reads as one frame, and only pixel representation 1 is signed.
  const std::pair<std::function<void(DicomDataset&)>, std::expected<PixelLayout, PixelError>> cases[] = {
      {[](DicomDataset&) {}, PixelLayout{2, 3, 1, 16, 16, 15, false, false}},
      {[](DicomDataset& d) { d.samples_per_pixel = 3; }, std::unexpected(PixelError::unsupported(U::SeveralSamplesPerPixel))},
      {[](DicomDataset& d) { d.samples_per_pixel = 0; }, std::unexpected(PixelError::unsupported(U::SeveralSamplesPerPixel))},
      {[](DicomDataset& d) { d.samples_per_pixel = 1; }, PixelLayout{2, 3, 1, 16, 16, 15, false, false}},
      {[](DicomDataset& d) { d.rows.reset(); d.bits_allocated = 12; }, std::unexpected(PixelError::missing_attribute(A::Rows))},
      {[](DicomDataset& d) { d.columns.reset(); d.bits_allocated.reset(); }, std::unexpected(PixelError::missing_attribute(A::Columns))},
      {[](DicomDataset& d) { d.bits_allocated.reset(); }, std::unexpected(PixelError::missing_attribute(A::BitsAllocated))},
      {[](DicomDataset& d) { d.rows = 0; d.bits_allocated = 12; }, std::unexpected(PixelError::unsupported(U::BitsAllocated))},
      {[](DicomDataset& d) { d.bits_allocated = 32; }, std::unexpected(PixelError::unsupported(U::BitsAllocated))},
      {[](DicomDataset& d) { d.bits_stored = 12; d.high_bit = 10; }, std::unexpected(PixelError::unsupported(U::BitsStoredAndHighBit))},
      {[](DicomDataset& d) { d.bits_stored = 0; }, std::unexpected(PixelError::unsupported(U::BitsStoredAndHighBit))},
      {[](DicomDataset& d) { d.bits_stored = 17; d.high_bit = 16; }, std::unexpected(PixelError::unsupported(U::BitsStoredAndHighBit))},
      {[](DicomDataset& d) { d.high_bit = 16; }, std::unexpected(PixelError::unsupported(U::BitsStoredAndHighBit))},
      {[](DicomDataset& d) { d.bits_stored = 12; }, PixelLayout{2, 3, 1, 16, 12, 11, false, false}},
      {[](DicomDataset& d) { d.bits_stored = 12; d.high_bit = 15; }, PixelLayout{2, 3, 1, 16, 12, 15, false, false}},
      {[](DicomDataset& d) { d.high_bit = 7; d.bits_stored = 0; d.rows = 0; }, std::unexpected(PixelError::unsupported(U::BitsStoredAndHighBit))},
      {[](DicomDataset& d) { d.rows = 0; }, std::unexpected(PixelError::unsupported(U::EmptyFrame))},
      {[](DicomDataset& d) { d.columns = 0; d.number_of_frames = 0; }, std::unexpected(PixelError::unsupported(U::EmptyFrame))},
      {[](DicomDataset& d) { d.number_of_frames = 0; }, PixelLayout{2, 3, 1, 16, 16, 15, false, false}},
      {[](DicomDataset& d) { d.number_of_frames = 7; d.pixel_representation = 1; }, PixelLayout{2, 3, 7, 16, 16, 15, true, false}},
      {[](DicomDataset& d) { d.pixel_representation = 2; }, PixelLayout{2, 3, 1, 16, 16, 15, false, false}},
      {[](DicomDataset& d) { d.bits_allocated = 8; d.bits_stored = 1; d.high_bit = 7; }, PixelLayout{2, 3, 1, 8, 1, 7, false, false}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    DicomDataset ds = pixel_module(2, 3, 16);
    cases[i].first(ds);
    EXPECT_EQ(PixelLayout::from_dataset(ds, TransferSyntax::ExplicitVrLittleEndian), cases[i].second) << "case " << i;
  }
  // Only the transfer syntax differs from the default case, and it alone sets big_endian.
  EXPECT_TRUE(PixelLayout::from_dataset(pixel_module(2, 3, 16), TransferSyntax::ExplicitVrBigEndian)->big_endian);
}

TEST(DicomPixelLayout, TooLargeForAddressableMemory) {
  // Layouts are capped at 2^63 bytes, which 16-bit words reach first with
  // the largest frame count; 65535^2 * (2^32 - 1) * 2 bytes is above it.
  DicomDataset ds = pixel_module(65535, 65535, 16);
  ds.number_of_frames = UINT32_MAX;
  EXPECT_EQ(PixelLayout::from_dataset(ds, TransferSyntax::ImplicitVrLittleEndian),
            std::unexpected(PixelError::unsupported(UnsupportedPixels::TooLarge)));
  ds.bits_allocated = 8;  // 65535^2 * (2^32 - 1) < 2^63 does not hold either
  EXPECT_FALSE(PixelLayout::from_dataset(ds, TransferSyntax::ImplicitVrLittleEndian).has_value());
  ds.number_of_frames = 1u << 31;  // 65535^2 * 2^31 < 2^63
  EXPECT_TRUE(PixelLayout::from_dataset(ds, TransferSyntax::ImplicitVrLittleEndian).has_value());
}

// The length factory takes the expected count first, while its message gives the bytes present
// first.
TEST(DicomPixelError, Messages) {
  EXPECT_EQ(PixelError::missing_attribute(PixelAttribute::Rows).display(), "missing attribute Rows");
  EXPECT_EQ(PixelError::missing_attribute(PixelAttribute::Columns).display(), "missing attribute Columns");
  EXPECT_EQ(PixelError::missing_attribute(PixelAttribute::BitsAllocated).display(), "missing attribute BitsAllocated");
  const std::pair<UnsupportedPixels, const char*> reasons[] = {
      {UnsupportedPixels::SeveralSamplesPerPixel, "more than one sample per pixel"},
      {UnsupportedPixels::BitsAllocated, "bits allocated other than 8 or 16"},
      {UnsupportedPixels::BitsStoredAndHighBit, "inconsistent bits stored and high bit"},
      {UnsupportedPixels::EmptyFrame, "empty frame"},
      {UnsupportedPixels::TooLarge, "pixel data larger than addressable memory"},
  };
  for (const auto& [reason, text] : reasons)
    EXPECT_EQ(PixelError::unsupported(reason).display(), std::string("unsupported pixel data: ") + text);
  EXPECT_EQ(PixelError::length(8, 7).display(), "pixel data has 7 bytes, 8 expected");
}

// Nothing above bit 11 is set in any word, so the value is Clean and no plane is kept.
TEST(DicomSplitPixels, TwelveBitsClean) {
  const SplitPixels s = split_ok(layout16(12, 11, false), words16({0, 1, 0x0FFF, 0x0800}));
  EXPECT_EQ(s.convention, BitConvention::Clean);
  EXPECT_EQ(s.samples, (std::vector<int32_t>{0, 1, 0x0FFF, 0x0800}));
  EXPECT_FALSE(s.plane);
  EXPECT_TRUE(s.trailing.empty());
}

// Bits 12 to 15 of 0xF123 lie outside the 12-bit field, so its sample keeps 0x123 and the plane
// holds 0xF000 at that word and zero in the other three.
TEST(DicomSplitPixels, OneStrayWordMakesTheValueIrregular) {
  const SplitPixels s = split_ok(layout16(12, 11, false), words16({0, 0xF123, 0x0FFF, 5}));
  EXPECT_EQ(s.convention, BitConvention::Irregular);
  EXPECT_EQ(s.samples, (std::vector<int32_t>{0, 0x123, 0x0FFF, 5}));
  EXPECT_EQ(s.plane, (std::vector<uint16_t>{0, 0xF000, 0, 0}));
}

// 0xF800 carries the field 0x800, which is -2048, with all four bits above it set; every negative
// word here is extended this way, so the value is SignExtended.
TEST(DicomSplitPixels, SignedTwelveBits) {
  const PixelLayout layout = layout16(12, 11, true);
  const SplitPixels extended = split_ok(layout, words16({0xFFFF, 0xF800, 0x07FF, 0}));
  EXPECT_EQ(extended.convention, BitConvention::SignExtended);
  EXPECT_EQ(extended.samples, (std::vector<int32_t>{-1, -2048, 2047, 0}));
  // 0x0800 and 0x0FFF read as -2048 and -1 from the field alone, and no word has a bit above bit
  // 11.
  const SplitPixels clean = split_ok(layout, words16({0x07FF, 0x0001, 0x0800, 0x0FFF}));
  EXPECT_EQ(clean.convention, BitConvention::Clean);  // negative samples without extension
  EXPECT_EQ(clean.samples, (std::vector<int32_t>{2047, 1, -2048, -1}));
  // The first word is negative without extension and the second with it, so the plane records
  // 0xF000 only for the second.
  const SplitPixels irregular = split_ok(layout, words16({0x0FFF, 0xFFFF, 1, 2}));
  EXPECT_EQ(irregular.convention, BitConvention::Irregular);
  EXPECT_EQ(irregular.samples, (std::vector<int32_t>{-1, -1, 1, 2}));
  EXPECT_EQ(irregular.plane, (std::vector<uint16_t>{0, 0xF000, 0, 0}));
}

TEST(DicomSplitPixels, SampleBelowTheHighBit) {
  // High bit 15 with 12 stored bits puts the field in bits 4 to 15: 0xABC0 holds 0xABC and 0x0010
  // holds 1, and any bit below the field goes to the plane unchanged.
  const PixelLayout layout = layout16(12, 15, false, 2);
  const SplitPixels clean = split_ok(layout, words16({0xABC0, 0x0010}));
  EXPECT_EQ(clean.convention, BitConvention::Clean);
  EXPECT_EQ(clean.samples, (std::vector<int32_t>{0xABC, 1}));
  for (uint16_t low : {1, 2, 4, 8}) {
    const SplitPixels s = split_ok(layout, words16({0xABC0, uint16_t(0x0010 | low)}));
    EXPECT_EQ(s.convention, BitConvention::Irregular);
    EXPECT_EQ(s.plane, (std::vector<uint16_t>{0, low}));
  }
  // Signed: the bits below must be zero for SignExtended too.
  const PixelLayout signed_layout = layout16(12, 14, true, 2);
  // High bit 14 puts the field in bits 3 to 14: 0xFFF8 holds a negative sample with bit 15 as its
  // extension and bits 0 to 2 clear, and 0x0010 holds 2.
  EXPECT_EQ(split_ok(signed_layout, words16({0xFFF8, 0x0010})).convention, BitConvention::SignExtended);
  EXPECT_EQ(split_ok(signed_layout, words16({0xFFF9, 0x0010})).convention, BitConvention::Irregular);
}

// Bits stored equal bits allocated, so no bit lies outside the field; signedness only turns 128
// and 255 into -128 and -1.
TEST(DicomSplitPixels, EightBitWords) {
  const std::vector<uint8_t> value = {0, 127, 128, 255};
  const SplitPixels u = split_ok({1, 4, 1, 8, 8, 7, false, false}, value);
  EXPECT_EQ(u.convention, BitConvention::Clean);
  EXPECT_EQ(u.samples, (std::vector<int32_t>{0, 127, 128, 255}));
  const SplitPixels s = split_ok({1, 4, 1, 8, 8, 7, true, false}, value);
  EXPECT_EQ(s.convention, BitConvention::Clean);
  EXPECT_EQ(s.samples, (std::vector<int32_t>{0, 127, -128, -1}));
}

TEST(DicomSplitPixels, BigEndianWords) {
  const PixelLayout layout{1, 1, 1, 16, 16, 15, false, true};
  const SplitPixels s = split_ok(layout, {0x01, 0x02});
  EXPECT_EQ(s.samples, (std::vector<int32_t>{0x0102}));
}

// Two 16-bit words need 4 bytes; a fifth byte becomes trailing, and 3 bytes fail with 4 expected
// and 3 present.
TEST(DicomSplitPixels, LengthOfTheValue) {
  const PixelLayout layout = layout16(16, 15, false, 2);
  const SplitPixels longer = split_ok(layout, {1, 2, 3, 4, 9});
  EXPECT_EQ(longer.trailing, (std::vector<uint8_t>{9}));
  const auto shorter = split_pixels(layout, std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), PixelError::length(4, 3));
  EXPECT_EQ(shorter.error().display(), "pixel data has 3 bytes, 4 expected");
}

// Every layout from_dataset accepts, with words made to follow each
// convention, must come back byte for byte and be classified as made.
TEST(DicomSplitPixels, RoundTripOfEveryLayout) {
  std::mt19937 rng(20240611);
  enum Kind { kClean, kExtended, kRandom };
  for (uint8_t ba : {8, 16})
    for (uint8_t bs = 1; bs <= ba; ++bs)
      for (uint8_t hb = bs - 1; hb < ba; ++hb)
        for (bool is_signed : {false, true})
          for (bool big_endian : {false, true})
            for (Kind kind : {kClean, kExtended, kRandom}) {
              const uint32_t columns = 1 + rng() % 37, rows = 1 + rng() % 3, frames = 1 + rng() % 2;
              const PixelLayout layout{rows, columns, frames, ba, bs, hb, is_signed, big_endian};
              const size_t n = size_t{rows} * columns * frames;
              // shift is the field's lowest bit, field masks its bs bits and high masks the bits
              // above hb; for ba 16, bs 12, hb 13 they are 2, 0x3FFC and 0xC000.
              const uint32_t shift = hb + 1 - bs, field = ((1u << bs) - 1) << shift;
              const uint32_t high = ((1u << ba) - 1) & ~((2u << hb) - 1);
              std::vector<uint8_t> value;
              bool outside_bits = false, negative = false;
              for (size_t i = 0; i < n; ++i) {
                const uint32_t all = (1u << ba) - 1;
                uint32_t w = rng() & all;
                if (kind != kRandom) w &= field;
                // all & ~field masks the bits outside the field, and x & -x keeps its lowest set
                // bit. Clearing bit hb makes the first word non-negative, so a random value always
                // has a stray bit that no sign extension explains; when the field fills the word
                // there is none, and random words are Clean.
                if (kind == kRandom && i == 0 && (all & ~field) != 0) {
                  // A non-negative sample with a bit outside its field breaks both conventions.
                  w = (w & ~(1u << hb)) | (all & ~field & -(all & ~field));
                }
                const bool sign = is_signed && (w >> hb & 1);
                negative |= sign;
                // When hb is the word's top bit, high is 0 and an extended word gains nothing
                // outside the field.
                if (kind == kExtended && sign) w |= high;
                outside_bits |= (w & ~field) != 0;
                if (ba == 8) {
                  value.push_back(uint8_t(w));
                } else if (big_endian) {
                  value.insert(value.end(), {uint8_t(w >> 8), uint8_t(w)});
                } else {
                  value.insert(value.end(), {uint8_t(w), uint8_t(w >> 8)});
                }
              }
              for (uint32_t t = rng() % 3; t > 0; --t) value.push_back(uint8_t(rng()));
              SCOPED_TRACE(::testing::Message() << "ba " << int(ba) << " bs " << int(bs) << " hb " << int(hb)
                                                << " signed " << is_signed << " be " << big_endian << " kind " << kind);
              const SplitPixels s = split_ok(layout, value);
              ASSERT_EQ(s.samples.size(), n);
              // Samples must fit bs-bit two's complement, or 0 to 2^bs - 1 when unsigned; for bs
              // 12 that is -2048 to 2047 or 0 to 4095.
              const int32_t lo = is_signed ? -(1 << (bs - 1)) : 0, hi = is_signed ? (1 << (bs - 1)) - 1 : (1 << bs) - 1;
              for (int32_t v : s.samples) ASSERT_TRUE(v >= lo && v <= hi) << v;
              BitConvention expected = BitConvention::Clean;
              // Stray bits in an extended value come only from sign extension, so that value is
              // SignExtended; in a random value they make it Irregular.
              if (outside_bits)
                expected = kind == kExtended && negative ? BitConvention::SignExtended : BitConvention::Irregular;
              EXPECT_EQ(s.convention, expected);
              EXPECT_EQ(s.plane.has_value(), expected == BitConvention::Irregular);
              // n * ba / 8 is the byte count of the words, and every byte after them must be
              // trailing.
              EXPECT_EQ(s.trailing.size(), value.size() - n * ba / 8);
            }
}

// A split that disagrees with its layout is fatal in join_pixels: 3 samples for 2 pixels, an
// Irregular split with no plane, or a plane of 1 entry for 2 samples.
TEST(DicomJoinPixels, InvariantsAreFatal) {
  const PixelLayout layout = layout16(12, 11, false, 2);
  const auto fails_with = [&](const SplitPixels& split, std::string_view message) {
    try {
      join_pixels(layout, split);
      ADD_FAILURE() << "no fatal error for " << message;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  fails_with({{1, 2, 3}, std::nullopt, {}, BitConvention::Clean}, "sample count does not match the layout");
  fails_with({{1, 2}, std::nullopt, {}, BitConvention::Irregular}, "irregular convention without its plane");
  fails_with({{1, 2}, std::vector<uint16_t>{0}, {}, BitConvention::Irregular}, "irregular plane does not match the layout");
}

TEST(DicomJoinPixels, SamplesAreMaskedAndPlaneBitsDropped) {
  // Out-of-range samples lose their excess bits; plane bits above an 8-bit word vanish.
  const PixelLayout layout{1, 2, 1, 8, 4, 5, true, false};
  EXPECT_EQ(join_pixels(layout, {{0x13, -1}, std::nullopt, {7}, BitConvention::SignExtended}),
            (std::vector<uint8_t>{0x0C, 0xFC, 7}));
  // Samples 1 and 2 give 0x04 and 0x08; the plane adds only its low byte, so 0x0101 makes 0x05 and
  // 0xFF00 adds nothing.
  EXPECT_EQ(join_pixels(layout, {{1, 2}, std::vector<uint16_t>{0x0101, 0xFF00}, {}, BitConvention::Irregular}),
            (std::vector<uint8_t>{0x05, 0x08}));
}

// Files that fail to parse, hold another pixel data kind, have a rejected layout or fail to split
// are passed over without a failure; each native value that splits must join back to the bytes the
// parser's offsets bound.
TEST(DicomSplitPixels, CorpusFilesRoundTrip) {
  const std::filesystem::path root = QUVEN_CORPUS_DIR;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  size_t coded = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".dcm") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto ds = parse_dataset(file);
    if (!ds || ds->pixel_data_kind != PixelDataKind::Native) continue;
    const auto layout = PixelLayout::from_dataset(*ds, ds->transfer_syntax);
    if (!layout) continue;
    const std::span<const uint8_t> value =
        std::span(file).subspan(ds->pixel_value_offset, ds->pixel_value_end - ds->pixel_value_offset);
    const auto split = split_pixels(*layout, value);
    if (!split) continue;
    EXPECT_TRUE(std::ranges::equal(join_pixels(*layout, *split), value)) << entry.path();
    ++coded;
  }
  // At least one file must reach the join, so a corpus with no usable file cannot pass silently.
  EXPECT_GT(coded, 0u);
}

}  // namespace
}  // namespace quven
