#pragma once
// The archive's byte layout (magic 0x89 "QVD", version 1), its parsed form
// and the writer of its tables. All integers are little-endian; there is no
// padding. The parts, in the order the writer lays them out:
//
//   header (72) | stack table (16 * S) | instance table (T) |
//   metadata section (M) | whole-file section (W) | stack containers
//
// The reader takes every position from the header and the stack table and
// only checks that each range lies inside the archive.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quven/archive/error.h"
#include "quven/codec/sha256.h"
#include "quven/dicom/pixel.h"
#include "quven/platform/byte_cursor.h"

namespace quven {

inline constexpr std::array<uint8_t, 4> kArchiveMagic = {0x89, 'Q', 'V', 'D'};
inline constexpr uint16_t kArchiveVersion = 1;
inline constexpr uint64_t kArchiveHeaderBytes = 72;
inline constexpr uint64_t kStackEntryBytes = 16;
// A record is 59 + L bytes when stored, 97 + L when coded (L: name length).
inline constexpr uint64_t kStoredRecordBytes = 59;
inline constexpr uint64_t kCodedRecordBytes = 97;
inline constexpr uint64_t kMaxNameBytes = 65535;

// An (offset, length) range of the archive or of a section.
struct SectionRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const SectionRange&, const SectionRange&) = default;
};

// nullptr when the range lies within `size` bytes, else the reason:
// "section bounds" when its end overflows 64 bits, "section outside the
// archive" when it ends past `size`.
const char* range_problem(SectionRange range, uint64_t size);

// A stored file: its zstd frame within the whole-file section.
struct StoredInstance {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const StoredInstance&, const StoredInstance&) = default;
};

// A coded file: its slices within its stack, and its block of the metadata.
struct CodedInstance {
  uint32_t stack = 0;
  uint32_t first_slice = 0;
  PixelLayout layout;
  BitConvention convention = BitConvention::Clean;
  uint64_t metadata_offset = 0;
  uint64_t prefix_len = 0;
  uint64_t suffix_len = 0;
  uint32_t trailing_len = 0;

  friend bool operator==(const CodedInstance&, const CodedInstance&) = default;
};

// The kind of a record, tagged by the record's kind byte: 0 Stored, 1 Coded.
struct InstanceKind {
  using Stored = StoredInstance;
  using Coded = CodedInstance;

  std::variant<Stored, Coded> value;

  const Stored* stored() const { return std::get_if<Stored>(&value); }
  const Coded* coded() const { return std::get_if<Coded>(&value); }

  friend bool operator==(const InstanceKind&, const InstanceKind&) = default;
};

// One record of the instance table.
struct InstanceEntry {
  std::string name;  // as UTF-8; the writer keeps at most its first 65535 bytes
  uint64_t size = 0;
  Sha256Digest sha256{};
  InstanceKind kind;

  friend bool operator==(const InstanceEntry&, const InstanceEntry&) = default;
};

// A parsed and checked archive. It borrows the archive bytes, which must stay
// alive and unchanged while it is used. Every range lies inside `data`, every
// coded entry names an existing stack and has a valid layout and convention.
struct Archive {
  std::span<const uint8_t> data;
  std::vector<InstanceEntry> entries;
  std::vector<SectionRange> stacks;
  SectionRange metadata;
  SectionRange whole_file;
};

// Reads the header, the stack table and the instance table, checks both
// checksums and the bounds of every section; decompresses and decodes nothing.
ArchiveResult<Archive> parse_archive(std::span<const uint8_t> data);

// One record, read from a cursor over the instance table; the cursor ends up
// past it. A field beyond the table is Corrupt "truncated", except that an
// invalid layout or convention is reported as soon as its bytes are read.
ArchiveResult<InstanceEntry> read_instance(ByteReader& cursor);

// Appends the record of one entry to an instance table, its name cut at
// 65535 bytes.
void write_instance(std::vector<uint8_t>& table, const InstanceEntry& entry);

// Lays out the whole archive: header, stack table, instance table, metadata
// frame, whole-file section, then the containers in stack order. The counts
// must fit their 32-bit fields (the packer checks them).
std::vector<uint8_t> write_archive(uint64_t instance_count, std::span<const uint8_t> instance_table,
                                   std::span<const uint8_t> metadata, std::span<const uint8_t> whole_file,
                                   const std::vector<std::vector<uint8_t>>& containers);

}  // namespace quven
