/*
 * Splits native pixel data into signed samples and joins them back to the same bytes. from_dataset
 * checks the image attributes, fills in defaults and builds a PixelLayout, and word_fields derives
 * each word's bit fields from it. with_word_format picks the load and store kind at run time and
 * runs a loop templated on it. split_pixels records which bit convention the words follow: clean,
 * sign-extended, or irregular with a plane of the bits outside the stored field. It also keeps the
 * bytes past the frames, so join_pixels can rebuild the value byte for byte.
 */
#include "quven/dicom/pixel.h"

#include <algorithm>
#include <bit>

#include "quven/platform/byte_cursor.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// What every word of a layout's value shares.
struct WordFields {
  uint64_t count = 0;     // n: samples, one per word
  uint64_t expected = 0;  // bytes the frames occupy
  uint32_t shift = 0;     // lowest bit of the sample in its word
  uint32_t mask = 0;      // the sample's bits, unshifted
  uint32_t sign = 0;      // the sample's sign bit, unshifted; 0 when unsigned
  uint32_t high_mask = 0; // the word's bits above the high bit
};

// Layouts reach split and join only through from_dataset or the archive's
// own checks; anything else would make the shifts below meaningless.
WordFields word_fields(const PixelLayout& layout) {
  // These are the same bounds from_dataset rejects with errors, so a layout it built never reaches
  // fatal.
  const uint32_t ba = layout.bits_allocated, bs = layout.bits_stored, hb = layout.high_bit;
  WordFields f;
  if ((ba != 8 && ba != 16) || bs < 1 || bs > ba || hb >= ba || hb + 1 < bs ||
      __builtin_mul_overflow(uint64_t{layout.rows} * layout.columns, uint64_t{layout.frames}, &f.count) ||
      __builtin_mul_overflow(f.count, uint64_t{ba / 8}, &f.expected) || f.expected >= uint64_t{1} << 63)
    fatal("pixel layout out of range");
  // Bits stored 12 with high bit 11 give shift 0; with high bit 15 they give shift 4.
  f.shift = hb + 1 - bs;
  f.mask = (uint32_t{1} << bs) - 1;
  f.sign = layout.is_signed ? uint32_t{1} << (bs - 1) : 0;
  // For 16 bits allocated and high bit 11: 0xFFFF & ~0x0FFF = 0xF000. When the high bit is 15 it
  // is 0.
  f.high_mask = ((uint32_t{1} << ba) - 1) & ~((uint32_t{1} << (hb + 1)) - 1);
  return f;
}

// Loads and stores of one word kind, as template arguments so that each
// loop below is compiled straight for its kind and can be vectorised.
template <int Bytes, bool BigEndian>
struct WordFormat {
  static constexpr std::endian kOrder = BigEndian ? std::endian::big : std::endian::little;

  static uint32_t load(const uint8_t* data, size_t i) {
    if constexpr (Bytes == 1) {
      return data[i];
    } else {
      return quven::load<uint16_t, kOrder>(data + 2 * i);
    }
  }
  static void store(uint8_t* data, size_t i, uint32_t word) {
    if constexpr (Bytes == 1) {
      data[i] = static_cast<uint8_t>(word);
    } else {
      quven::store<uint16_t, kOrder>(data + 2 * i, static_cast<uint16_t>(word));
    }
  }
};

template <typename F>
void with_word_format(const PixelLayout& layout, F&& f) {
  // A one-byte word has no byte order, so big_endian matters only for 16 bits.
  if (layout.bits_allocated == 8) {
    f(WordFormat<1, false>{});
  } else if (layout.big_endian) {
    f(WordFormat<2, true>{});
  } else {
    f(WordFormat<2, false>{});
  }
}

// Bits that break each convention, ORed over all words.
struct Deviations {
  uint32_t from_clean = 0;
  uint32_t from_extended = 0;
};

template <typename Format>
Deviations split_words(const uint8_t* words, const WordFields& f, int32_t* samples) {
  Deviations d;
  for (size_t i = 0; i < f.count; ++i) {
    // For example, 12 signed bits at shift 0 and word 0xF800: u = 0x800, clean = 0x800, extension
    // = 0xF000.
    const uint32_t w = Format::load(words, i);
    const uint32_t u = (w >> f.shift) & f.mask;
    const uint32_t clean = u << f.shift;
    const uint32_t extension = (u & f.sign) != 0 ? f.high_mask : 0;
    // Subtracting the sign bit after flipping it sign-extends the field.
    samples[i] = static_cast<int32_t>(u ^ f.sign) - static_cast<int32_t>(f.sign);
    // That word adds 0xF000 to from_clean but nothing to from_extended.
    d.from_clean |= w ^ clean;
    d.from_extended |= w ^ (clean | extension);
  }
  return d;
}

template <typename Format>
void plane_words(const uint8_t* words, const WordFields& f, uint16_t* plane) {
  // w XOR clean(s) keeps exactly the bits outside the stored field.
  const uint32_t outside = ~(f.mask << f.shift);
  for (size_t i = 0; i < f.count; ++i) plane[i] = static_cast<uint16_t>(Format::load(words, i) & outside);
}

template <typename Format, bool WithPlane>
void join_words(const int32_t* samples, const uint16_t* plane, const WordFields& f, uint32_t extension,
                uint8_t* words) {
  for (size_t i = 0; i < f.count; ++i) {
    const uint32_t s = static_cast<uint32_t>(samples[i]);
    // For a negative sample the low bits of its two's complement are the field: -2048 & 0xFFF =
    // 0x800, and with extension 0xF000 the word is 0xF800 again.
    uint32_t w = ((s & f.mask) << f.shift) | (samples[i] < 0 ? extension : 0);
    // Under Irregular, extension is 0, so w is the field alone and the XOR puts back the word's
    // other bits exactly.
    if constexpr (WithPlane) w ^= plane[i];
    Format::store(words, i, w);
  }
}

}  // namespace

std::expected<PixelLayout, PixelError> PixelLayout::from_dataset(const DicomDataset& ds, TransferSyntax syntax) {
  // An absent Samples per Pixel is accepted as one sample.
  if (ds.samples_per_pixel && *ds.samples_per_pixel != 1)
    return std::unexpected(PixelError::unsupported(UnsupportedPixels::SeveralSamplesPerPixel));
  if (!ds.rows) return std::unexpected(PixelError::missing_attribute(PixelAttribute::Rows));
  if (!ds.columns) return std::unexpected(PixelError::missing_attribute(PixelAttribute::Columns));
  if (!ds.bits_allocated) return std::unexpected(PixelError::missing_attribute(PixelAttribute::BitsAllocated));
  const uint16_t ba = *ds.bits_allocated;
  if (ba != 8 && ba != 16) return std::unexpected(PixelError::unsupported(UnsupportedPixels::BitsAllocated));
  const uint16_t bs = ds.bits_stored.value_or(ba);
  // Bits Stored defaults to Bits Allocated and High Bit to Bits Stored minus 1: 16 allocated with
  // neither given means 16 stored, high bit 15.
  const uint16_t hb = ds.high_bit ? *ds.high_bit : (bs == 0 ? 0 : bs - 1);
  if (bs == 0 || bs > ba || hb >= ba || hb + 1 < bs)
    return std::unexpected(PixelError::unsupported(UnsupportedPixels::BitsStoredAndHighBit));
  // A missing or zero frame count is taken as one frame.
  const uint32_t frames = ds.number_of_frames && *ds.number_of_frames >= 1 ? *ds.number_of_frames : 1;
  if (*ds.rows == 0 || *ds.columns == 0) return std::unexpected(PixelError::unsupported(UnsupportedPixels::EmptyFrame));
  uint64_t bytes = 0;
  // The first product cannot overflow, since it is below 2^32 · 2^16 · 2^16. Only the
  // multiplication by bytes per word needs the check.
  if (__builtin_mul_overflow(uint64_t{frames} * *ds.rows * *ds.columns, uint64_t{ba} / 8, &bytes) ||
      bytes >= uint64_t{1} << 63)
    return std::unexpected(PixelError::unsupported(UnsupportedPixels::TooLarge));
  PixelLayout layout;
  layout.rows = *ds.rows;
  layout.columns = *ds.columns;
  layout.frames = frames;
  layout.bits_allocated = static_cast<uint8_t>(ba);
  layout.bits_stored = static_cast<uint8_t>(bs);
  layout.high_bit = static_cast<uint8_t>(hb);
  // Only Pixel Representation 1 means signed; any other value, or none, means unsigned.
  layout.is_signed = ds.pixel_representation == uint16_t{1};
  layout.big_endian = syntax == TransferSyntax::ExplicitVrBigEndian;
  return layout;
}

std::expected<SplitPixels, PixelError> split_pixels(const PixelLayout& layout, std::span<const uint8_t> value) {
  const WordFields f = word_fields(layout);
  // A value longer than the frames is accepted; its extra bytes go to trailing.
  if (value.size() < f.expected) return std::unexpected(PixelError::length(f.expected, value.size()));
  // The check above bounds n by the value's length, so this allocation is too.
  SplitPixels split;
  split.samples.resize(f.count);
  Deviations d;
  with_word_format(layout, [&]<typename Format>(Format) { d = split_words<Format>(value.data(), f, split.samples.data()); });
  // Clean is tested first, so it is chosen whenever both conventions fit, as when no sample is
  // negative or high_mask is 0.
  if (d.from_clean == 0) {
    split.convention = BitConvention::Clean;
  } else if (layout.is_signed && d.from_extended == 0) {
    split.convention = BitConvention::SignExtended;
  } else {
    split.convention = BitConvention::Irregular;
    // Only Irregular needs the per-word plane; the other two conventions are rebuilt from the
    // samples alone.
    split.plane.emplace(f.count);
    with_word_format(layout, [&]<typename Format>(Format) { plane_words<Format>(value.data(), f, split.plane->data()); });
  }
  // The bytes past the frames are kept as they stand, to be appended by join_pixels.
  split.trailing.assign(value.begin() + f.expected, value.end());
  return split;
}

std::vector<uint8_t> join_pixels(const PixelLayout& layout, const SplitPixels& split) {
  const WordFields f = word_fields(layout);
  // A SplitPixels that does not match the layout ends the process rather than writing outside the
  // buffer.
  if (split.samples.size() != f.count) fatal("sample count does not match the layout");
  const bool irregular = split.convention == BitConvention::Irregular;
  if (irregular && !split.plane) fatal("irregular convention without its plane");
  if (irregular && split.plane->size() != f.count) fatal("irregular plane does not match the layout");
  // Only SignExtended refills the bits above the high bit, and only for negative samples.
  const uint32_t extension = split.convention == BitConvention::SignExtended ? f.high_mask : 0;
  std::vector<uint8_t> out(f.expected + split.trailing.size());
  with_word_format(layout, [&]<typename Format>(Format) {
    if (irregular) {
      join_words<Format, true>(split.samples.data(), split.plane->data(), f, extension, out.data());
    } else {
      join_words<Format, false>(split.samples.data(), nullptr, f, extension, out.data());
    }
  });
  // The trailing bytes return after the frames, so the output's size equals the split value's
  // size.
  std::copy(split.trailing.begin(), split.trailing.end(), out.begin() + static_cast<ptrdiff_t>(f.expected));
  return out;
}

}  // namespace quven
