/*
 * Reads and writes the archive's binary layout. Small field-walk templates list each layout once,
 * so a ByteReader filling a struct and a ByteWriter emitting it agree on field order.
 * parse_archive reads the header and stack table, checks the header checksum, then checks and
 * parses the instance table, and finally rejects dangling stack indexes and out-of-range sections.
 * write_archive derives every offset from the section sizes, writes the header with a zero
 * checksum and patches it once the stack table follows.
 */
#include "quven/archive/format.h"

#include <algorithm>

#include "quven/platform/byte_cursor.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"
#include "quven/platform/utf8.h"

namespace quven {
namespace {

// Only the up-front reservation is capped; the loop still reads every counted entry and fails with
// "truncated" if the table is shorter.
constexpr uint64_t kStackReserve = 65536;       // a hostile count must not reserve gigabytes
constexpr uint64_t kInstanceReserve = 1048576;  // likewise
// Fixed fields of 4+2+2+4+4 bytes and three 16-byte ranges end at 64, table_crc fills 64 to 68,
// and header_crc runs from 68 to the 72-byte header end.
constexpr uint64_t kHeaderCrcOffset = 68;

std::unexpected<ArchiveError> corrupt(const char* reason) { return std::unexpected(ArchiveError::corrupt(reason)); }

// The 72-byte header as stored.
struct Header {
  std::array<uint8_t, 4> magic = kArchiveMagic;
  uint16_t version = kArchiveVersion;
  uint16_t flags = 0;
  uint32_t instance_count = 0;
  uint32_t stack_count = 0;
  SectionRange instance_table, metadata, whole_file;
  uint32_t table_crc = 0;
  uint32_t header_crc = 0;
};

// The walks below list each layout once, in file order, for the reader (a
// ByteReader filling the fields) and the writer (a ByteWriter reading them).

template <typename Io, typename Range>
void range_fields(Io& io, Range& r) {
  io.fields(r.offset, r.length);
}

template <typename Io, typename H>
void header_fields(Io& io, H& h) {
  // Reordering these fields would move header_crc away from kHeaderCrcOffset, which both the
  // reader and the writer assume.
  io.fields(h.magic, h.version, h.flags, h.instance_count, h.stack_count);
  range_fields(io, h.instance_table);
  range_fields(io, h.metadata);
  range_fields(io, h.whole_file);
  io.fields(h.table_crc, h.header_crc);
}

// The coded tail before its six single bytes: where the slices are and their geometry.
template <typename Io, typename Coded>
void coded_slices_fields(Io& io, Coded& c) {
  io.fields(c.stack, c.first_slice, c.layout.frames, c.layout.rows, c.layout.columns);
}

// The coded tail after its six single bytes: the file's block of the metadata.
template <typename Io, typename Coded>
void coded_block_fields(Io& io, Coded& c) {
  io.fields(c.metadata_offset, c.prefix_len, c.suffix_len, c.trailing_len);
}

// The six single bytes of a coded tail: bits allocated, bits stored, high
// bit, signed, big-endian, convention.
using LayoutBytes = std::array<uint8_t, 6>;

// Checks the six bytes against the geometry already read. For example, allocated 16, stored 12,
// high bit 11 passes, while high bit 10 fails because 10 + 1 < 12. The signed and big-endian bytes
// must be 0 or 1, and no dimension may be zero.
bool valid_layout(const PixelLayout& layout, const LayoutBytes& bytes) {
  const uint8_t allocated = bytes[0], stored = bytes[1], high_bit = bytes[2];
  return (allocated == 8 || allocated == 16) && bytes[3] <= 1 && stored >= 1 && stored <= allocated &&
         high_bit < allocated && high_bit + 1 >= stored && layout.frames != 0 && layout.rows != 0 &&
         layout.columns != 0 && bytes[4] <= 1;
}

// The layout is validated before the block fields are read, so an invalid layout is reported even
// when the rest of the tail is cut off.
ArchiveResult<InstanceKind::Coded> read_coded_tail(ByteReader& cursor) {
  InstanceKind::Coded coded;
  coded_slices_fields(cursor, coded);
  LayoutBytes bytes;
  cursor.fields(bytes);
  // Checked before validation, so a tail cut short reports "truncated" rather than a layout
  // reason.
  if (cursor.truncated()) return corrupt("truncated");
  PixelLayout& layout = coded.layout;
  if (!valid_layout(layout, bytes)) return corrupt("pixel layout of an instance");
  if (bytes[5] > 2) return corrupt("bit convention of an instance");
  layout.bits_allocated = bytes[0];
  layout.bits_stored = bytes[1];
  layout.high_bit = bytes[2];
  layout.is_signed = bytes[3] == 1;
  layout.big_endian = bytes[4] == 1;
  coded.convention = static_cast<BitConvention>(bytes[5]);
  coded_block_fields(cursor, coded);
  if (cursor.truncated()) return corrupt("truncated");
  return coded;
}

}  // namespace

// The end is computed with an overflow check first: offset UINT64_MAX with length 2 gives "section
// bounds". A range ending exactly at size passes, so offset 10 and length 5 fit a size of 15 but
// not 14.
const char* range_problem(SectionRange range, uint64_t size) {
  uint64_t end = 0;
  if (__builtin_add_overflow(range.offset, range.length, &end)) return "section bounds";
  if (end > size) return "section outside the archive";
  return nullptr;
}

// A record is the size, the SHA-256, a 16-bit name length, the name bytes and a kind byte,
// followed by a stored range or a coded tail.
ArchiveResult<InstanceEntry> read_instance(ByteReader& cursor) {
  InstanceEntry entry;
  cursor.fields(entry.size, entry.sha256);
  const auto name = cursor.bytes(cursor.u16());
  const uint8_t kind = cursor.u8();
  if (cursor.truncated()) return corrupt("truncated");
  entry.name = utf8_with_replacement(name);
  if (kind == 0) {
    InstanceKind::Stored stored;
    range_fields(cursor, stored);
    if (cursor.truncated()) return corrupt("truncated");
    entry.kind.value = stored;
  } else if (kind == 1) {
    auto coded = read_coded_tail(cursor);
    if (!coded) return std::unexpected(std::move(coded.error()));
    entry.kind.value = *coded;
  } else {
    return corrupt("instance kind");
  }
  return entry;
}

ArchiveResult<Archive> parse_archive(std::span<const uint8_t> data) {
  const uint64_t size = data.size();
  ByteReader reader(data);
  Header h;
  header_fields(reader, h);
  // A short or wrongly tagged header means the data is not an archive at all. A known magic with
  // another version or nonzero flags is Unsupported instead.
  if (reader.truncated() || h.magic != kArchiveMagic) return std::unexpected(ArchiveError::not_archive());
  if (h.version != kArchiveVersion)
    return std::unexpected(ArchiveError::unsupported("archive version " + std::to_string(h.version)));
  if (h.flags != 0) return std::unexpected(ArchiveError::unsupported("archive flags"));

  Archive archive;
  archive.data = data;
  archive.metadata = h.metadata;
  archive.whole_file = h.whole_file;
  archive.stacks.reserve(std::min<uint64_t>(h.stack_count, kStackReserve));
  for (uint64_t i = 0; i < h.stack_count; ++i) {
    SectionRange stack;
    range_fields(reader, stack);
    if (reader.truncated()) return corrupt("truncated");
    archive.stacks.push_back(stack);
  }
  // The header checksum covers the header up to itself and the stack table.
  const auto stack_table = data.subspan(kArchiveHeaderBytes, reader.position() - kArchiveHeaderBytes);
  // The second crc32c call continues from the CRC of the first 68 bytes, so the checksum skips its
  // own four bytes and covers the stack table just read, as write_archive computes it.
  if (crc32c(stack_table, crc32c(data.first(kHeaderCrcOffset))) != h.header_crc)
    return corrupt("header checksum mismatch");

  const SectionRange table = h.instance_table;
  if (const char* problem = range_problem(table, size)) return corrupt(problem);
  const auto table_bytes = data.subspan(table.offset, table.length);
  if (crc32c(table_bytes) != h.table_crc) return corrupt("instance table checksum mismatch");

  // Every record takes at least 59 bytes, so the table's length bounds what
  // is worth reserving as well.
  archive.entries.reserve(std::min<uint64_t>({h.instance_count, kInstanceReserve, table.length / kStoredRecordBytes}));
  ByteReader cursor(table_bytes);
  for (uint64_t i = 0; i < h.instance_count; ++i) {
    auto entry = read_instance(cursor);
    if (!entry) return std::unexpected(std::move(entry.error()));
    archive.entries.push_back(std::move(*entry));
  }
  // Every table byte must belong to a record; bytes left after the counted records are corruption.
  if (cursor.position() != table.length) return corrupt("instance table length");

  // A coded entry's stack index must be below the header's stack count; that stack's range is
  // checked just below.
  for (const InstanceEntry& entry : archive.entries)
    if (const auto* coded = entry.kind.coded(); coded && coded->stack >= h.stack_count)
      return corrupt("instance refers to a missing stack");
  for (const SectionRange& stack : archive.stacks)
    if (const char* problem = range_problem(stack, size)) return corrupt(problem);
  if (const char* problem = range_problem(archive.metadata, size)) return corrupt(problem);
  if (const char* problem = range_problem(archive.whole_file, size)) return corrupt(problem);
  return archive;
}

// Writes the same record that read_instance reads, field for field. The name is cut to
// kMaxNameBytes so its length fits the 16-bit field.
void write_instance(std::vector<uint8_t>& table, const InstanceEntry& entry) {
  const uint64_t name_length = std::min<uint64_t>(entry.name.size(), kMaxNameBytes);
  ByteWriter writer(table);
  writer.fields(entry.size, entry.sha256);
  writer.u16(static_cast<uint16_t>(name_length));
  writer.bytes({reinterpret_cast<const uint8_t*>(entry.name.data()), name_length});
  if (const auto* stored = entry.kind.stored()) {
    writer.u8(0);
    range_fields(writer, *stored);
    return;
  }
  const auto& coded = *entry.kind.coded();
  const PixelLayout& layout = coded.layout;
  writer.u8(1);
  coded_slices_fields(writer, coded);
  // The bools become 0 or 1, the only values the reader's layout check accepts.
  writer.fields(LayoutBytes{layout.bits_allocated, layout.bits_stored, layout.high_bit, uint8_t{layout.is_signed},
                            uint8_t{layout.big_endian}, static_cast<uint8_t>(coded.convention)});
  coded_block_fields(writer, coded);
}

// Offsets follow from the sizes alone. With 2 containers, a 200-byte table, 50 metadata bytes and
// 30 whole-file bytes, the table starts at 72 + 32 = 104, the metadata at 304, the whole-file
// section at 354 and the first container at 384.
std::vector<uint8_t> write_archive(uint64_t instance_count, std::span<const uint8_t> instance_table,
                                   std::span<const uint8_t> metadata, std::span<const uint8_t> whole_file,
                                   const std::vector<std::vector<uint8_t>>& containers) {
  const uint64_t stack_count = containers.size();
  // Exceeding these is treated as an internal error, since pack_archive checks its counts before
  // calling.
  if (instance_count > UINT32_MAX || stack_count > UINT32_MAX) fatal("archive counts exceed their fields");
  const uint64_t table_offset = kArchiveHeaderBytes + kStackEntryBytes * stack_count;
  const uint64_t metadata_offset = table_offset + instance_table.size();
  const uint64_t whole_file_offset = metadata_offset + metadata.size();
  uint64_t total = whole_file_offset + whole_file.size();
  for (const auto& container : containers) total += container.size();

  // Fields left out keep their defaults: the magic, the version, zero flags and a zero header_crc
  // that is patched below.
  const Header h{
      .instance_count = static_cast<uint32_t>(instance_count),
      .stack_count = static_cast<uint32_t>(stack_count),
      .instance_table = {table_offset, instance_table.size()},
      .metadata = {metadata_offset, metadata.size()},
      .whole_file = {whole_file_offset, whole_file.size()},
      .table_crc = crc32c(instance_table),
  };
  std::vector<uint8_t> out;
  out.reserve(total);
  ByteWriter writer(out);
  header_fields(writer, h);
  uint64_t container_offset = whole_file_offset + whole_file.size();
  for (const auto& container : containers) {
    const SectionRange stack{container_offset, container.size()};
    range_fields(writer, stack);
    container_offset += container.size();
  }
  // The header checksum, written last, covers the stack table after it.
  const std::span<const uint8_t> written(out);
  // The same chained CRC the reader recomputes, stored over the zero placeholder at offset 68.
  store<uint32_t>(out.data() + kHeaderCrcOffset,
                  crc32c(written.subspan(kArchiveHeaderBytes), crc32c(written.first(kHeaderCrcOffset))));

  writer.bytes(instance_table);
  writer.bytes(metadata);
  writer.bytes(whole_file);
  for (const auto& container : containers) writer.bytes(container);
  return out;
}

}  // namespace quven
