#include "quven/archive/format.h"

#include <algorithm>
#include <optional>

#include "quven/platform/crc32c.h"
#include "quven/platform/little_endian.h"
#include "quven/platform/fatal.h"
#include "quven/platform/utf8.h"

namespace quven {
namespace {

constexpr uint64_t kStackReserve = 65536;       // a hostile count must not reserve gigabytes
constexpr uint64_t kInstanceReserve = 1048576;  // likewise


std::unexpected<ArchiveError> corrupt(const char* reason) { return std::unexpected(ArchiveError::corrupt(reason)); }

// Takes the next `n` bytes of the table, or nothing when they do not fit.
std::optional<std::span<const uint8_t>> take(InstanceCursor& cursor, uint64_t n) {
  if (n > cursor.table.size() - cursor.position) return std::nullopt;
  const auto field = cursor.table.subspan(cursor.position, n);
  cursor.position += n;
  return field;
}

bool valid_layout(uint32_t frames, uint32_t rows, uint32_t columns, std::span<const uint8_t> bytes) {
  const uint8_t allocated = bytes[0], stored = bytes[1], high_bit = bytes[2];
  return (allocated == 8 || allocated == 16) && bytes[3] <= 1 && stored >= 1 && stored <= allocated &&
         high_bit < allocated && high_bit + 1 >= stored && frames != 0 && rows != 0 && columns != 0 && bytes[4] <= 1;
}

ArchiveResult<InstanceKind::Coded> read_coded_tail(InstanceCursor& cursor) {
  const auto head = take(cursor, 20);
  if (!head) return corrupt("truncated");
  const auto bytes = take(cursor, 6);
  if (!bytes) return corrupt("truncated");
  InstanceKind::Coded coded;
  coded.stack = load32(*head, 0);
  coded.first_slice = load32(*head, 4);
  PixelLayout& layout = coded.layout;
  layout.frames = load32(*head, 8);
  layout.rows = load32(*head, 12);
  layout.columns = load32(*head, 16);
  if (!valid_layout(layout.frames, layout.rows, layout.columns, *bytes)) return corrupt("pixel layout of an instance");
  if ((*bytes)[5] > 2) return corrupt("bit convention of an instance");
  layout.bits_allocated = (*bytes)[0];
  layout.bits_stored = (*bytes)[1];
  layout.high_bit = (*bytes)[2];
  layout.is_signed = (*bytes)[3] == 1;
  layout.big_endian = (*bytes)[4] == 1;
  coded.convention = static_cast<BitConvention>((*bytes)[5]);
  const auto rest = take(cursor, 28);
  if (!rest) return corrupt("truncated");
  coded.metadata_offset = load64(*rest, 0);
  coded.prefix_len = load64(*rest, 8);
  coded.suffix_len = load64(*rest, 16);
  coded.trailing_len = load32(*rest, 24);
  return coded;
}

}  // namespace

const char* range_problem(SectionRange range, uint64_t size) {
  uint64_t end = 0;
  if (__builtin_add_overflow(range.offset, range.length, &end)) return "section bounds";
  if (end > size) return "section outside the archive";
  return nullptr;
}

ArchiveResult<InstanceEntry> read_instance(InstanceCursor& cursor) {
  InstanceEntry entry;
  const auto head = take(cursor, 42);
  if (!head) return corrupt("truncated");
  entry.size = load64(*head, 0);
  std::copy_n(head->begin() + 8, 32, entry.sha256.begin());
  const auto name = take(cursor, load16(*head, 40));
  if (!name) return corrupt("truncated");
  entry.name = utf8_with_replacement(*name);
  const auto kind = take(cursor, 1);
  if (!kind) return corrupt("truncated");
  if ((*kind)[0] == 0) {
    const auto tail = take(cursor, 16);
    if (!tail) return corrupt("truncated");
    entry.kind.value = InstanceKind::Stored{load64(*tail, 0), load64(*tail, 8)};
  } else if ((*kind)[0] == 1) {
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
  if (size < kArchiveHeaderBytes || !std::equal(kArchiveMagic.begin(), kArchiveMagic.end(), data.begin()))
    return std::unexpected(ArchiveError::not_archive());
  const uint16_t version = load16(data, 4);
  if (version != kArchiveVersion)
    return std::unexpected(ArchiveError::unsupported("archive version " + std::to_string(version)));
  if (load16(data, 6) != 0) return std::unexpected(ArchiveError::unsupported("archive flags"));

  Archive archive;
  archive.data = data;
  const uint32_t instance_count = load32(data, 8);
  const uint32_t stack_count = load32(data, 12);
  const SectionRange table{load64(data, 16), load64(data, 24)};
  archive.metadata = {load64(data, 32), load64(data, 40)};
  archive.whole_file = {load64(data, 48), load64(data, 56)};
  const uint32_t table_crc = load32(data, 64);
  const uint32_t header_crc = load32(data, 68);

  archive.stacks.reserve(std::min<uint64_t>(stack_count, kStackReserve));
  for (uint64_t i = 0; i < stack_count; ++i) {
    const uint64_t at = kArchiveHeaderBytes + kStackEntryBytes * i;  // below 2^37: no overflow
    if (at + kStackEntryBytes > size) return corrupt("truncated");
    archive.stacks.push_back({load64(data, at), load64(data, at + 8)});
  }
  const uint64_t stack_table_end = kArchiveHeaderBytes + kStackEntryBytes * stack_count;
  if (crc32c(data.subspan(kArchiveHeaderBytes, stack_table_end - kArchiveHeaderBytes), crc32c(data.first(68))) !=
      header_crc)
    return corrupt("header checksum mismatch");

  if (const char* problem = range_problem(table, size)) return corrupt(problem);
  const auto table_bytes = data.subspan(table.offset, table.length);
  if (crc32c(table_bytes) != table_crc) return corrupt("instance table checksum mismatch");

  // Every record takes at least 59 bytes, so the table's length bounds what
  // is worth reserving as well.
  archive.entries.reserve(std::min<uint64_t>({instance_count, kInstanceReserve, table.length / kStoredRecordBytes}));
  InstanceCursor cursor{table_bytes, 0};
  for (uint64_t i = 0; i < instance_count; ++i) {
    auto entry = read_instance(cursor);
    if (!entry) return std::unexpected(std::move(entry.error()));
    archive.entries.push_back(std::move(*entry));
  }
  if (cursor.position != table.length) return corrupt("instance table length");

  for (const InstanceEntry& entry : archive.entries)
    if (const auto* coded = entry.kind.coded(); coded && coded->stack >= stack_count)
      return corrupt("instance refers to a missing stack");
  for (const SectionRange& stack : archive.stacks)
    if (const char* problem = range_problem(stack, size)) return corrupt(problem);
  if (const char* problem = range_problem(archive.metadata, size)) return corrupt(problem);
  if (const char* problem = range_problem(archive.whole_file, size)) return corrupt(problem);
  return archive;
}

void write_instance(std::vector<uint8_t>& table, const InstanceEntry& entry) {
  const uint64_t name_length = std::min<uint64_t>(entry.name.size(), kMaxNameBytes);
  store<uint64_t>(table, entry.size);
  table.insert(table.end(), entry.sha256.begin(), entry.sha256.end());
  store<uint16_t>(table, name_length);
  table.insert(table.end(), entry.name.begin(), entry.name.begin() + name_length);
  if (const auto* stored = entry.kind.stored()) {
    table.push_back(0);
    store<uint64_t>(table, stored->offset);
    store<uint64_t>(table, stored->length);
    return;
  }
  const auto& coded = *entry.kind.coded();
  const PixelLayout& layout = coded.layout;
  table.push_back(1);
  store<uint32_t>(table, coded.stack);
  store<uint32_t>(table, coded.first_slice);
  store<uint32_t>(table, layout.frames);
  store<uint32_t>(table, layout.rows);
  store<uint32_t>(table, layout.columns);
  table.insert(table.end(), {layout.bits_allocated, layout.bits_stored, layout.high_bit, uint8_t{layout.is_signed},
                             uint8_t{layout.big_endian}, static_cast<uint8_t>(coded.convention)});
  store<uint64_t>(table, coded.metadata_offset);
  store<uint64_t>(table, coded.prefix_len);
  store<uint64_t>(table, coded.suffix_len);
  store<uint32_t>(table, coded.trailing_len);
}

std::vector<uint8_t> write_archive(uint64_t instance_count, std::span<const uint8_t> instance_table,
                                   std::span<const uint8_t> metadata, std::span<const uint8_t> whole_file,
                                   const std::vector<std::vector<uint8_t>>& containers) {
  const uint64_t stack_count = containers.size();
  if (instance_count > UINT32_MAX || stack_count > UINT32_MAX) fatal("archive counts exceed their fields");
  const uint64_t table_offset = kArchiveHeaderBytes + kStackEntryBytes * stack_count;
  const uint64_t metadata_offset = table_offset + instance_table.size();
  const uint64_t whole_file_offset = metadata_offset + metadata.size();
  uint64_t total = whole_file_offset + whole_file.size();
  for (const auto& container : containers) total += container.size();

  // The header and the stack table are written in place, then the checksum
  // over both.
  std::vector<uint8_t> out(table_offset);
  out.reserve(total);
  std::copy(kArchiveMagic.begin(), kArchiveMagic.end(), out.begin());
  store_at<uint16_t>(out, 4, kArchiveVersion);
  store_at<uint16_t>(out, 6, 0);
  store_at<uint32_t>(out, 8, instance_count);
  store_at<uint32_t>(out, 12, stack_count);
  store_at<uint64_t>(out, 16, table_offset);
  store_at<uint64_t>(out, 24, instance_table.size());
  store_at<uint64_t>(out, 32, metadata_offset);
  store_at<uint64_t>(out, 40, metadata.size());
  store_at<uint64_t>(out, 48, whole_file_offset);
  store_at<uint64_t>(out, 56, whole_file.size());
  store_at<uint32_t>(out, 64, crc32c(instance_table));
  uint64_t container_offset = whole_file_offset + whole_file.size();
  for (uint64_t s = 0; s < stack_count; ++s) {
    store_at<uint64_t>(out, kArchiveHeaderBytes + kStackEntryBytes * s, container_offset);
    store_at<uint64_t>(out, kArchiveHeaderBytes + kStackEntryBytes * s + 8, containers[s].size());
    container_offset += containers[s].size();
  }
  const std::span<const uint8_t> written(out);
  store_at<uint32_t>(out, 68, crc32c(written.subspan(kArchiveHeaderBytes), crc32c(written.first(68))));

  out.insert(out.end(), instance_table.begin(), instance_table.end());
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), whole_file.begin(), whole_file.end());
  for (const auto& container : containers) out.insert(out.end(), container.begin(), container.end());
  return out;
}

}  // namespace quven
