/*
 * Reads and writes the codec container header and its range-coded packing table. One template,
 * fixed_fields, walks the fixed fields for both the parser and the writer, so both follow the same
 * field order. The parser fills the header plus a Framing of stored-only fields; the writer reads
 * them. Parsing checks each group as soon as it is read, then reads the packing bytes, metadata
 * and tile table, and finally checks the total length and a CRC-32C over everything before the CRC
 * field. The packing table sends one adaptive bit per offset, each under a context of the two
 * previous decisions.
 */
#include "quven/codec/container.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "quven/codec/volume.h"
#include "quven/entropy/range_coder.h"
#include "quven/platform/byte_cursor.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// An 8-byte offset and three 4-byte fields make 20 bytes per tile entry.
constexpr uint64_t kTileEntryBytes = 20;
constexpr uint64_t kFixedRestBytes = 76;  // ids, SHA-256, packing and metadata lengths, header CRC
constexpr uint16_t kFlagPacking = 1, kFlagMetadata = 2;
// Only this many entries are reserved up front; a larger count still parses, growing the vector as
// entries are actually read.
constexpr uint64_t kTileTableReserve = uint64_t{1} << 20;  // a hostile count must not reserve gigabytes
// The span is sent in 17 bits, so values up to 131071 can be coded, but the reader accepts only up
// to kMaxSpan.
constexpr uint32_t kSpanBits = 17;
constexpr uint32_t kMaxSpan = 65536;

// Rounds up; e.g. ceil_div(10, 4) is 2 + 1 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::unexpected<CodecError> corrupt(const char* reason) { return std::unexpected(CodecError::corrupt(reason)); }
std::unexpected<CodecError> truncated() { return std::unexpected(CodecError::truncated()); }

// The fields at fixed offsets, from the magic to packing_length, that
// ContainerHeader does not keep as they are stored.
struct Framing {
  // Defaults to the magic so the writer's Framing need not set it.
  std::array<uint8_t, 4> magic = kContainerMagic;
  uint16_t flags = 0;
  uint8_t signedness = 0;
  uint16_t reserved = 0;
  uint32_t tile_count = 0;
  uint32_t rest_length = 0;
  uint32_t packing_length = 0;
};

// The groups in which the reader checks the fixed fields, each as soon as it
// has been read: a short header is reported as truncated only after the
// fields it does hold have passed their checks.
enum class Group { Magic, Version, Flags, Format, Reserved, Tiling, Identifiers };

// The fixed fields in file order, for the reader (a ByteReader that fills
// `h` and `f`) and the writer (a ByteWriter that reads them). `checked` runs
// after each group; false stops the walk.
template <typename Io, typename Header, typename Fields, typename Checked>
bool fixed_fields(Io& io, Header& h, Fields& f, Checked checked) {
  // Checking after each group means a bad magic is reported as not_quven even on a short input,
  // and no later field is judged from bytes past the end.
  io.fields(f.magic);
  if (!checked(Group::Magic)) return false;
  io.fields(h.version);
  if (!checked(Group::Version)) return false;
  io.fields(f.flags);
  if (!checked(Group::Flags)) return false;
  io.fields(h.slices, h.rows, h.columns, h.bits, f.signedness);
  if (!checked(Group::Format)) return false;
  io.fields(f.reserved);
  if (!checked(Group::Reserved)) return false;
  io.fields(h.min_value, h.max_symbol, h.slab, h.stripe, f.tile_count, f.rest_length);
  if (!checked(Group::Tiling)) return false;
  io.fields(h.model_2d, h.model_3d, h.sha256, f.packing_length);
  return checked(Group::Identifiers);
}

template <typename Io, typename Entry>
void tile_entry_fields(Io& io, Entry& e) {
  io.fields(e.offset, e.length, e.stream_crc, e.sample_crc);
}

// The checks of the fields up to rest_length that need all of them.
const char* check_geometry(const ContainerHeader& h, const Framing& f, uint64_t max_samples) {
  uint64_t plane = 0, samples = 0;
  // Every dimension must be nonzero and slices * rows * columns within max_samples; e.g. 100
  // slices of 512x512 is 26214400 samples.
  if (h.slices == 0 || h.rows == 0 || h.columns == 0 || __builtin_mul_overflow(uint64_t{h.slices}, h.rows, &plane) ||
      __builtin_mul_overflow(plane, h.columns, &samples) || samples > max_samples)
    return "volume dimensions";
  if (h.bits < 1 || h.bits > 16 || h.slab == 0 || h.stripe == 0) return "sample format or tiling";
  const bool is_signed = f.signedness == 1;
  // The mapped range min_value..min_value + max_symbol must lie in the sample format's range;
  // keeping max_symbol below 2^31 keeps the 64-bit sum exact.
  if (h.max_symbol >= uint32_t{1} << 31 || h.min_value < Volume::format_min(h.bits, is_signed) ||
      int64_t{h.min_value} + h.max_symbol > Volume::format_max(h.bits, is_signed))
    return "value mapping";
  // Tiles are slabs of slices times stripes of rows, each rounded up: 100 slices, slab 16, 512
  // rows, stripe 64 gives 7 * 8 = 56 tiles.
  if (f.tile_count != ceil_div(h.slices, h.slab) * ceil_div(h.rows, h.stripe))
    return "tile count does not match the tiling";
  return nullptr;
}

// The first problem of a group just read, if any.
std::optional<CodecError> check_group(Group group, const ContainerHeader& h, const Framing& f,
                                      const ByteReader& reader, uint64_t max_samples) {
  if (group == Group::Magic) {
    // A short read at the magic means the input is not a container at all, not that it is
    // truncated.
    if (reader.truncated() || f.magic != kContainerMagic) return CodecError::not_quven();
    return std::nullopt;
  }
  if (reader.truncated()) return CodecError::truncated();
  switch (group) {
    case Group::Version:
      if (h.version != 1) return CodecError::unsupported("container version " + std::to_string(h.version));
      break;
    case Group::Flags:
      // Only the two known flag bits are allowed; any value above 3 is reported as unsupported,
      // with its hex value.
      if (f.flags > (kFlagPacking | kFlagMetadata)) {
        char text[32];
        std::snprintf(text, sizeof text, "container flags 0x%04x", f.flags);
        return CodecError::unsupported(text);
      }
      break;
    case Group::Format:
      if (f.signedness > 1) return CodecError::corrupt("signedness flag");
      break;
    case Group::Reserved:
      if (f.reserved != 0) return CodecError::corrupt("reserved header field");
      break;
    case Group::Tiling:
      if (const char* reason = check_geometry(h, f, max_samples)) return CodecError::corrupt(reason);
      // Once rest_length is known, the whole header length 44 + rest_length is checked against the
      // input before the variable parts are read.
      if (reader.size() < kContainerPrefixBytes + f.rest_length) return CodecError::truncated();
      break;
    case Group::Magic:
    case Group::Identifiers:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<ContainerHeader> parse_container_header(std::span<const uint8_t> data, uint64_t max_samples) {
  ContainerHeader h;
  Framing f;
  ByteReader reader(data);
  std::optional<CodecError> problem;
  // The callback keeps the problem, so the parser can return it after fixed_fields stops.
  const auto checked = [&](Group group) {
    problem = check_group(group, h, f, reader, max_samples);
    return !problem;
  };
  if (!fixed_fields(reader, h, f, checked)) return std::unexpected(std::move(*problem));
  h.is_signed = f.signedness == 1;
  const uint64_t header_len = kContainerPrefixBytes + f.rest_length;

  const std::span<const uint8_t> packing = reader.bytes(f.packing_length);
  if (reader.truncated()) return truncated();
  // The flag bit and a nonzero length must agree both ways; e.g. the flag set with length 0 is
  // corrupt.
  if ((f.packing_length > 0) != ((f.flags & kFlagPacking) != 0)) return corrupt("packing flag and table disagree");
  const uint32_t metadata_length = reader.u32();
  const std::span<const uint8_t> metadata = reader.bytes(metadata_length);
  if (reader.truncated()) return truncated();
  if ((metadata_length > 0) != ((f.flags & kFlagMetadata) != 0)) return corrupt("metadata flag and length disagree");

  h.tile_table.reserve(std::min<uint64_t>(f.tile_count, kTileTableReserve));
  uint64_t next_offset = 0;  // at most 2^32 lengths below 2^32 each: no overflow
  for (uint32_t i = 0; i < f.tile_count; ++i) {
    TileEntry entry;
    tile_entry_fields(reader, entry);
    if (reader.truncated()) return truncated();
    // Offsets count from the header end and must run back to back from 0, each entry starting
    // where the previous one ended.
    if (entry.offset != next_offset) return corrupt("tile table is not contiguous");
    next_offset += entry.length;
    h.tile_table.push_back(entry);
  }
  const uint32_t header_crc = reader.u32();
  if (reader.truncated()) return truncated();
  // The fields read must end exactly at 44 + rest_length, so a rest_length that disagrees with the
  // packing, metadata and tile sizes is caught here.
  if (reader.position() != header_len) return corrupt("header length");
  // The CRC covers every header byte before the CRC field itself.
  if (crc32c(data.first(header_len - 4)) != header_crc) return corrupt("header checksum mismatch");

  // Packing and metadata are copied only after the length and CRC have passed.
  h.packing_table.assign(packing.begin(), packing.end());
  h.metadata.assign(metadata.begin(), metadata.end());
  h.header_len = header_len;
  return h;
}

std::optional<uint32_t> container_rest_length(uint64_t packing_length, uint64_t metadata_length, uint64_t tile_count) {
  uint64_t rest = 0;
  // Computes 76 + P + M + 20 * T in 64 bits and refuses results above UINT32_MAX; e.g. P 40, M 0,
  // T 56 gives 76 + 40 + 1120 = 1236.
  if (__builtin_mul_overflow(tile_count, kTileEntryBytes, &rest) ||
      __builtin_add_overflow(rest, kFixedRestBytes, &rest) || __builtin_add_overflow(rest, packing_length, &rest) ||
      __builtin_add_overflow(rest, metadata_length, &rest) || rest > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(rest);
}

void write_container_header(const ContainerHeader& header, std::vector<uint8_t>& out) {
  const uint64_t packing_length = header.packing_table.size(), metadata_length = header.metadata.size();
  const uint64_t tile_count = header.tile_table.size();
  const std::optional<uint32_t> rest_length = container_rest_length(packing_length, metadata_length, tile_count);
  if (!rest_length) fatal("the container header fits its 32-bit length field");
  // The flags follow from which tables are nonempty, which keeps the parser's agreement checks
  // satisfied.
  const Framing framing{
      .flags = static_cast<uint16_t>((packing_length > 0 ? kFlagPacking : 0) | (metadata_length > 0 ? kFlagMetadata : 0)),
      .signedness = header.is_signed ? uint8_t{1} : uint8_t{0},
      .tile_count = static_cast<uint32_t>(tile_count),
      .rest_length = *rest_length,
      .packing_length = static_cast<uint32_t>(packing_length),
  };
  const size_t start = out.size();
  out.reserve(start + kContainerPrefixBytes + *rest_length);
  ByteWriter writer(out);
  // The writer never stops early; the check callback matters only to the reader.
  fixed_fields(writer, header, framing, [](Group) { return true; });
  writer.bytes(header.packing_table);
  writer.u32(static_cast<uint32_t>(metadata_length));
  writer.bytes(header.metadata);
  for (const TileEntry& entry : header.tile_table) tile_entry_fields(writer, entry);
  // The CRC covers only the bytes this call appended, from `start`, so earlier contents of out do
  // not affect it.
  writer.u32(crc32c(std::span(out).subspan(start)));
}

std::vector<uint8_t> write_packing_table(std::span<const uint32_t> table) {
  if (table.empty()) fatal("a packing table lists at least one offset");
  // The last listed offset is the span, sent first in 17 bits; then one adaptive bit per offset
  // 0..span says whether that offset is listed.
  const uint32_t span = table.back();
  RangeEncoder encoder(0);
  encoder.encode_bits(span, kSpanBits);
  BitModel models[4];
  uint32_t context = 0;  // the decisions for the two offsets before, 0 before offset 0
  auto next = table.begin();
  for (uint32_t i = 0; i <= span; ++i) {
    const bool occurs = *next == i;  // the table ends with `span`, so `next` is valid here
    next += occurs;
    encoder.encode_bit(models[context], occurs);
    // The context keeps the last two decisions as two bits and picks one of four models; e.g.
    // decisions 1 then 0 give context 2.
    context = (context & 1) << 1 | occurs;
  }
  return std::move(encoder).finish();
}

Result<std::vector<uint32_t>> read_packing_table(std::span<const uint8_t> stream, uint32_t max_symbol) {
  RangeDecoder decoder(stream);
  const uint32_t span = decoder.decode_bits(kSpanBits);
  // Checking the span before the loop bounds a corrupt stream to at most 65537 decoded bits.
  if (span > kMaxSpan) return corrupt("packing table span out of range");
  BitModel models[4];
  uint32_t context = 0;
  std::vector<uint32_t> table;
  for (uint32_t i = 0; i <= span; ++i) {
    const bool occurs = decoder.decode_bit(models[context]);
    if (occurs) table.push_back(i);
    context = (context & 1) << 1 | occurs;
  }
  if (!decoder.is_complete()) return corrupt("packing table stream");
  // The table must hold max_symbol + 1 offsets, starting at 0 and ending at the span; e.g.
  // max_symbol 2 with offsets 0, 3, 5 needs span 5.
  if (table.size() != uint64_t{max_symbol} + 1 || table.empty() || table.back() != span || table.front() != 0)
    return corrupt("packing table does not match the header");
  return table;
}

}  // namespace quven
