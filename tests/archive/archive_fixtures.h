#pragma once
// Small synthetic DICOM files and helpers shared by the archive tests: a
// packer set-up with the built-in models, and patching of archive fields with
// the checksums made to match again.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "dicom/dicom_writer.h"
#include "quven/archive/format.h"
#include "quven/archive/pack.h"
#include "quven/archive/unpack.h"
#include "quven/codec/model.h"
#include "quven/platform/crc32c.h"

namespace quven {

// Readable failures in the tests.
inline void PrintTo(const ArchiveError& e, std::ostream* os) { *os << e.display(); }

}  // namespace quven

namespace quven::archive_testing {

inline PackSettings settings(int32_t zstd_level = 3) {
  const ModelPair& models = builtin_models();
  return {EncodeParams{std::nullopt, models.model_2d.clone(), models.model_3d.clone(), 32, 512, true}, zstd_level};
}

inline const ModelList& models() {
  static const ModelList list({builtin_models().model_2d.clone(), builtin_models().model_3d.clone()});
  return list;
}

// One slice (or multi-frame file) in explicit VR little endian, without a
// meta group, with a short element after the pixel data.
struct Slice {
  std::optional<std::string> series = "1.2.826.0.1.3680043.1";
  std::optional<std::string> sop;
  std::optional<std::string> instance;
  std::optional<std::string> position;     // "x\y\z"
  std::optional<std::string> orientation;  // six cosines
  uint16_t rows = 4, columns = 5;
  std::optional<std::string> frames;
  uint16_t bits_allocated = 16, bits_stored = 12, high_bit = 11;
  bool is_signed = false;
  uint32_t seed = 1;
  std::vector<uint16_t> words;     // when empty, a pattern within the stored bits
  std::vector<uint8_t> trailing;   // pixel value bytes beyond the frames
  bool suffix = true;

  uint64_t frame_count() const { return frames ? std::stoull(*frames) : 1; }

  std::vector<uint16_t> pixel_words() const {
    if (!words.empty()) return words;
    std::vector<uint16_t> out(uint64_t{rows} * columns * frame_count());
    uint32_t state = seed;
    const uint32_t mask = (1u << bits_stored) - 1;
    for (uint16_t& w : out) {
      state = state * 1103515245u + 12345u;
      w = static_cast<uint16_t>(((state >> 16) & mask) << (high_bit + 1 - bits_stored));
    }
    return out;
  }

  std::vector<uint8_t> bytes() const {
    testing::DicomWriter w(TransferSyntax::ExplicitVrLittleEndian);
    const auto text = [&](Tag tag, const char* vr, const std::optional<std::string>& value) {
      if (value) w.element(tag, vr, *value + (value->size() % 2 ? " " : ""));
    };
    text({0x0008, 0x0018}, "UI", sop);
    text({0x0020, 0x000E}, "UI", series);
    text({0x0020, 0x0013}, "IS", instance);
    text({0x0020, 0x0032}, "DS", position);
    text({0x0020, 0x0037}, "DS", orientation);
    w.us({0x0028, 0x0002}, 1);
    text({0x0028, 0x0008}, "IS", frames);
    w.us({0x0028, 0x0010}, rows).us({0x0028, 0x0011}, columns);
    w.us({0x0028, 0x0100}, bits_allocated).us({0x0028, 0x0101}, bits_stored).us({0x0028, 0x0102}, high_bit);
    w.us({0x0028, 0x0103}, is_signed ? 1 : 0);
    std::vector<uint8_t> value;
    for (uint16_t word : pixel_words()) {
      value.push_back(static_cast<uint8_t>(word));
      if (bits_allocated == 16) value.push_back(static_cast<uint8_t>(word >> 8));
    }
    value.insert(value.end(), trailing.begin(), trailing.end());
    w.element({0x7FE0, 0x0010}, bits_allocated == 16 ? "OW" : "OB", value);
    if (suffix) w.element({0xFFFC, 0xFFFC}, "OB", std::string("pad!"));
    return w.bytes();
  }
};

// Owns the bytes of a list of files and their InputFile views.
struct Files {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::string> names;

  void add(std::string name, std::vector<uint8_t> bytes) {
    names.push_back(std::move(name));
    data.push_back(std::move(bytes));
  }
  std::vector<InputFile> inputs() const {
    std::vector<InputFile> out;
    for (size_t i = 0; i < data.size(); ++i) out.push_back({names[i], data[i]});
    return out;
  }
};

inline ArchiveResult<PackOutput> pack(const Files& files, const PackSettings& s = settings()) {
  const auto inputs = files.inputs();
  return pack_archive(inputs, s);
}

// Restored bytes as plain vectors, to compare with the files that were packed.
inline ArchiveResult<std::vector<uint8_t>> plain(const ArchiveResult<ByteBuffer>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}
inline ArchiveResult<std::vector<std::vector<uint8_t>>> plain(const ArchiveResult<std::vector<ByteBuffer>>& files) {
  if (!files) return std::unexpected(files.error());
  std::vector<std::vector<uint8_t>> out;
  for (const ByteBuffer& file : *files) out.push_back(*plain(file));
  return out;
}

inline ArchiveResult<std::vector<std::vector<uint8_t>>> unpack(std::span<const uint8_t> bytes) {
  auto archive = parse_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  return plain(unpack_archive(*archive, models()));
}

inline uint64_t load(std::span<const uint8_t> d, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | d[at + i];
  return v;
}
inline void put(std::vector<uint8_t>& d, uint64_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) d[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Recomputes both checksums after a field was changed on purpose.
inline void reseal(std::vector<uint8_t>& d) {
  const std::span<const uint8_t> s(d);
  const uint64_t stacks = load(s, 12, 4);
  const uint64_t table = load(s, 16, 8), table_length = load(s, 24, 8);
  if (table + table_length <= d.size()) put(d, 64, crc32c(s.subspan(table, table_length)), 4);
  const uint64_t stack_end = std::min<uint64_t>(72 + 16 * stacks, d.size());
  put(d, 68, crc32c(s.subspan(72, stack_end - 72), crc32c(s.first(68))), 4);
}

// The offset of record `index` in the instance table of an archive.
inline uint64_t record_offset(std::span<const uint8_t> d, uint64_t index) {
  uint64_t at = load(d, 16, 8);
  for (uint64_t i = 0; i < index; ++i) {
    const uint64_t name = load(d, at + 42, 2);
    at += (d[at + 44 + name] == 0 ? kStoredRecordBytes : kCodedRecordBytes) + name;
  }
  return at;
}
// The offset of the tail of record `index` (just past its kind byte).
inline uint64_t tail_offset(std::span<const uint8_t> d, uint64_t index) {
  const uint64_t at = record_offset(d, index);
  return at + 45 + load(d, at + 42, 2);
}

}  // namespace quven::archive_testing
