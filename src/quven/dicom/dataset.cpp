/*
 * Reads a DICOM file held in memory. It finds the preamble or meta group and reads the meta group
 * with its own little-endian syntax to learn the transfer syntax and meta SOP Instance UID. It
 * then walks every top-level element, reading known attributes from defined-length values through
 * read_attribute. Undefined-length content is stepped over without being decoded: skip_sequence
 * and skip_item call each other, one depth level per sequence or item, and skip_fragments walks
 * encapsulated pixel data. Every offset is bounds-checked through read_element_header and
 * value_end, so any fault ends as a ParseError.
 */
#include "quven/dicom/dataset.h"

#include <cstring>

#include "quven/dicom/element_header.h"
#include "quven/dicom/values.h"
#include "quven/platform/byte_cursor.h"

namespace quven {
namespace {

constexpr uint64_t kPreambleEnd = 132;  // 128 preamble bytes and "DICM"
constexpr uint16_t kMetaGroup = 0x0002;
constexpr Tag kMediaStorageSopInstanceUid{0x0002, 0x0003};
constexpr Tag kTransferSyntaxUid{0x0002, 0x0010};
constexpr Tag kPixelData{0x7FE0, 0x0010};

// Whether the little-endian group number at `at` is the meta group's; false
// when fewer than 2 bytes are left.
bool meta_group_at(std::span<const uint8_t> data, uint64_t at) {
  ByteReader reader(data, at);
  const uint16_t group = reader.u16();
  return !reader.truncated() && group == kMetaGroup;
}

// Called only after value_end has succeeded for h, so the subspan lies inside data.
std::span<const uint8_t> value_of(std::span<const uint8_t> data, const ElementHeader& h) {
  return data.subspan(h.value, h.length);
}

// An undefined-length UN element holds implicit VR little endian whatever the
// file's syntax: that is how such data is written when its VRs are unknown.
TransferSyntax content_syntax(const ElementHeader& h, TransferSyntax syntax) {
  return h.explicit_un ? TransferSyntax::ImplicitVrLittleEndian : syntax;
}

// An absent UID is guessed from the VR letters at the data set's start. Any UID not matched below,
// including an empty one, falls through to explicit VR little endian.
TransferSyntax syntax_from_uid(const std::optional<std::string>& uid, std::span<const uint8_t> data,
                               uint64_t dataset_start) {
  if (!uid) {
    // The guess never gives big endian: such files always name their syntax.
    return vr_letters_at(data, dataset_start) ? TransferSyntax::ExplicitVrLittleEndian
                                              : TransferSyntax::ImplicitVrLittleEndian;
  }
  if (*uid == "1.2.840.10008.1.2") return TransferSyntax::ImplicitVrLittleEndian;
  if (*uid == "1.2.840.10008.1.2.2") return TransferSyntax::ExplicitVrBigEndian;
  if (*uid == "1.2.840.10008.1.2.1.99") return TransferSyntax::DeflatedExplicitVrLittleEndian;
  // Explicit VR little endian and every compressed syntax.
  return TransferSyntax::ExplicitVrLittleEndian;
}

// Walks encapsulated pixel data from its value offset and returns the offset
// just past its sequence delimiter's header.
ParseResult<uint64_t> skip_fragments(std::span<const uint8_t> data, uint64_t cursor, TransferSyntax syntax) {
  // Each fragment must be an Item of defined length, so fragments never nest and no depth is
  // tracked here.
  for (;;) {
    const auto h = read_element_header(data, cursor, syntax);
    if (!h) return std::unexpected(h.error());
    // h->value is the header's offset plus 8, so the delimiter's own length field is ignored.
    if (h->tag.group == kItemGroup && h->tag.element == kSequenceDelimiter) return h->value;
    if (h->tag.group != kItemGroup || h->tag.element != kItem || h->undefined_length())
      return std::unexpected(ParseError::malformed(h->tag, cursor, MalformedReason::ExpectedFragment));
    const auto end = value_end(data, *h);
    if (!end) return std::unexpected(end.error());
    cursor = *end;
  }
}

// Walks one undefined-length item from `cursor` (just past its header) and
// returns the offset just past its delimiter's header.
ParseResult<uint64_t> skip_item(std::span<const uint8_t> data, uint64_t cursor, TransferSyntax syntax,
                                uint64_t depth) {
  // Any item-group tag other than the item delimiter, including a nested Item or a sequence
  // delimiter, ends the walk with an error.
  for (;;) {
    const auto h = read_element_header(data, cursor, syntax);
    if (!h) return std::unexpected(h.error());
    if (h->tag.group == kItemGroup) {
      if (h->tag.element == kItemDelimiter) return h->value;
      return std::unexpected(ParseError::malformed(h->tag, cursor, MalformedReason::UnexpectedDelimiterInItem));
    }
    // A nested undefined-length element is taken as a sequence one level deeper. A defined-length
    // element, even a sequence, is stepped over by its length without looking inside.
    const auto end = h->undefined_length()
                         ? skip_sequence(data, h->value, content_syntax(*h, syntax), depth + 1)
                         : value_end(data, *h);
    if (!end) return std::unexpected(end.error());
    cursor = *end;
  }
}

// Called for each defined-length top-level element, so a later copy of an attribute overwrites an
// earlier one.
void read_attribute(DicomDataset& ds, Tag tag, std::span<const uint8_t> value, TransferSyntax syntax) {
  const auto us = [&] { return unsigned_short_value(value, syntax); };
  // The key packs group above element: group 0x0028, element 0x0010 gives 0x00280010, which sets
  // rows.
  switch (uint32_t{tag.group} << 16 | tag.element) {
    case 0x00080018: ds.sop_instance_uid = text_value(value); break;
    case 0x0020000E: ds.series_instance_uid = text_value(value); break;
    case 0x00200013: ds.instance_number = integer_string_value(value); break;
    case 0x00200032: ds.image_position = decimal_string_values<3>(value); break;
    case 0x00200037: ds.image_orientation = decimal_string_values<6>(value); break;
    case 0x00280002: ds.samples_per_pixel = us(); break;
    case 0x00280008: {
      // A negative count or one above UINT32_MAX leaves number_of_frames empty rather than
      // truncating it.
      const auto frames = integer_string_value(value);
      ds.number_of_frames = frames && *frames >= 0 && *frames <= int64_t{UINT32_MAX}
                                ? std::optional(static_cast<uint32_t>(*frames))
                                : std::nullopt;
      break;
    }
    case 0x00280010: ds.rows = us(); break;
    case 0x00280011: ds.columns = us(); break;
    case 0x00280100: ds.bits_allocated = us(); break;
    case 0x00280101: ds.bits_stored = us(); break;
    case 0x00280102: ds.high_bit = us(); break;
    case 0x00280103: ds.pixel_representation = us(); break;
    default: break;
  }
}

}  // namespace

ParseResult<uint64_t> skip_sequence(std::span<const uint8_t> data, uint64_t position, TransferSyntax syntax,
                                    uint64_t depth) {
  // Checked before any read. parse_dataset starts at 1, an item inside is 2 and a sequence inside
  // that is 3, so the limit counts sequences and items alike.
  if (depth > kMaxSequenceDepth) return std::unexpected(ParseError::too_deep(position));
  uint64_t cursor = position;
  for (;;) {
    const auto h = read_element_header(data, cursor, syntax);
    if (!h) return std::unexpected(h.error());
    const bool item_group = h->tag.group == kItemGroup;
    if (item_group && h->tag.element == kSequenceDelimiter) return h->value;
    if (!item_group || h->tag.element != kItem)
      return std::unexpected(ParseError::malformed(h->tag, cursor, MalformedReason::ExpectedItem));
    // An item of defined length is skipped whole, without looking inside.
    const auto end = h->undefined_length() ? skip_item(data, h->value, syntax, depth + 1) : value_end(data, *h);
    if (!end) return std::unexpected(end.error());
    cursor = *end;
  }
}

ParseResult<DicomDataset> parse_dataset(std::span<const uint8_t> data) {
  const uint64_t size = data.size();
  DicomDataset ds;
  uint64_t p = 0;
  bool has_meta = false;
  // The preamble needs at least 132 bytes, with "DICM" at offset 128.
  if (size >= kPreambleEnd && std::memcmp(data.data() + 128, "DICM", 4) == 0) {
    p = kPreambleEnd;  // the preamble itself is never examined
    has_meta = true;
  } else if (meta_group_at(data, 0)) {
    has_meta = true;
  }

  // The meta group is little endian whatever the data set's syntax; its own
  // VR style is decided once, from its first element.
  std::optional<std::string> meta_sop_instance_uid, transfer_syntax_uid;
  if (has_meta) {
    const TransferSyntax meta_syntax =
        vr_letters_at(data, p) ? TransferSyntax::ExplicitVrLittleEndian : TransferSyntax::ImplicitVrLittleEndian;
    // The group length is not trusted to find the group's end.
    while (meta_group_at(data, p)) {
      const auto h = read_element_header(data, p, meta_syntax);
      if (!h) return std::unexpected(h.error());
      if (h->undefined_length())
        return std::unexpected(ParseError::malformed(h->tag, p, MalformedReason::UndefinedLengthInMeta));
      const auto end = value_end(data, *h);
      if (!end) return std::unexpected(end.error());
      // The first Media Storage SOP Instance UID is kept, while a repeated Transfer Syntax UID
      // overwrites the previous one.
      if (h->tag == kMediaStorageSopInstanceUid && !meta_sop_instance_uid)
        meta_sop_instance_uid = text_value(value_of(data, *h));
      if (h->tag == kTransferSyntaxUid) transfer_syntax_uid = text_value(value_of(data, *h));
      p = *end;
    }
  }

  // p now points at the data set's first element, where the guess looks for VR letters.
  const TransferSyntax syntax = syntax_from_uid(transfer_syntax_uid, data, p);
  ds.transfer_syntax = syntax;
  // The meta group's UID is only a default: a SOP Instance UID in the data set overwrites it in
  // read_attribute.
  ds.sop_instance_uid = std::move(meta_sop_instance_uid);
  // A deflated data set is not walked, so only the syntax and the meta UID are filled and pixel
  // data stays Absent.
  if (syntax == TransferSyntax::DeflatedExplicitVrLittleEndian) return ds;

  // Every step sets p to an end that lies inside data, so the walk stops exactly at the end of the
  // data.
  while (p < size) {
    const auto h = read_element_header(data, p, syntax);
    if (!h) return std::unexpected(h.error());
    const Tag tag = h->tag;
    // Set for any such top-level tag, whatever its length.
    if (tag.group == 0x7FE0 && (tag.element == 0x0008 || tag.element == 0x0009)) ds.float_pixels = true;
    // A top-level Item or delimiter has no enclosing sequence.
    if (tag.group == kItemGroup)
      return std::unexpected(ParseError::malformed(tag, p, MalformedReason::DelimiterOutsideSequence));
    ParseResult<uint64_t> end;
    if (h->undefined_length()) {
      // Undefined-length Pixel Data holds fragments; any other undefined-length element is taken
      // as a top-level sequence at depth 1.
      end = tag == kPixelData ? skip_fragments(data, h->value, syntax)
                              : skip_sequence(data, h->value, content_syntax(*h, syntax), 1);
      if (!end) return std::unexpected(end.error());
      // Only the first top-level Pixel Data is recorded; later ones are walked but ignored.
      if (tag == kPixelData && ds.pixel_data_kind == PixelDataKind::Absent) {
        ds.pixel_value_offset = h->value;
        ds.pixel_value_end = *end;
        ds.pixel_data_kind = PixelDataKind::Encapsulated;
      }
    } else {
      end = value_end(data, *h);
      if (!end) return std::unexpected(end.error());
      read_attribute(ds, tag, value_of(data, *h), syntax);
      if (tag == kPixelData && ds.pixel_data_kind == PixelDataKind::Absent) {
        ds.pixel_value_offset = h->value;
        ds.pixel_value_end = *end;
        ds.pixel_data_kind = PixelDataKind::Native;
      }
    }
    p = *end;
  }
  return ds;
}

}  // namespace quven
