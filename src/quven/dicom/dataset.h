#pragma once
// The DICOM reader: walks one file held in memory, element by element from
// start to end, and extracts what the archive needs to classify, group and
// order the file and to find its pixel data. It accepts files with the
// 128-byte preamble and "DICM", files that start with the file meta group, and
// bare data sets; anything it cannot walk is a ParseError, never anything worse.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quven/dicom/parse_error.h"
#include "quven/dicom/transfer_syntax.h"

namespace quven {

enum class PixelDataKind : uint8_t {
  Native,        // the first top-level Pixel Data has a defined length
  Encapsulated,  // it has the undefined length and holds fragments
  Absent,        // no top-level Pixel Data
};

struct DicomDataset {
  std::optional<int64_t> instance_number;
  std::optional<std::array<double, 3>> image_position;
  std::optional<std::array<double, 6>> image_orientation;
  std::optional<std::string> sop_instance_uid;
  std::optional<std::string> series_instance_uid;
  std::optional<uint32_t> number_of_frames;
  std::optional<uint16_t> samples_per_pixel;
  std::optional<uint16_t> rows;
  std::optional<uint16_t> columns;
  std::optional<uint16_t> bits_allocated;
  std::optional<uint16_t> bits_stored;
  std::optional<uint16_t> high_bit;
  std::optional<uint16_t> pixel_representation;
  // The first top-level Pixel Data value: its first byte and the offset just
  // past it (for Encapsulated, just past its sequence delimiter's header).
  // Meaningful only when pixel_data_kind is not Absent.
  uint64_t pixel_value_offset = 0;
  uint64_t pixel_value_end = 0;
  PixelDataKind pixel_data_kind = PixelDataKind::Absent;
  bool float_pixels = false;  // a top-level Float or Double Float Pixel Data
  TransferSyntax transfer_syntax = TransferSyntax::ImplicitVrLittleEndian;
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// The whole file, preamble included; offsets in the result and in errors are
// counted from its first byte.
ParseResult<DicomDataset> parse_dataset(std::span<const uint8_t> data);

// Skips the undefined-length sequence whose value starts at `position`, at
// nesting depth `depth` (a top-level sequence is 1), and returns the offset
// just past its delimiter's header.
ParseResult<uint64_t> skip_sequence(std::span<const uint8_t> data, uint64_t position, TransferSyntax syntax,
                                    uint64_t depth);

}  // namespace quven
