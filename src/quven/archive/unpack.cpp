/*
 * Rebuilds each packed file from a parsed archive. First every stack's container is decoded into a
 * Volume. Then the metadata section is decompressed to exactly the size that the coded entries'
 * blocks add up to. Each entry is restored in one of two ways. A coded entry takes its samples
 * from its volume and joins them with its prefix, suffix and trailing bytes from the metadata. A
 * stored entry decompresses its own zstd frame from the whole-file section. unpack_archive runs
 * these steps in that order because restore_instance needs both the decoded volumes and the
 * metadata buffer, and every restored file must match its entry's size and SHA-256.
 */
#include "quven/archive/unpack.h"

#include <algorithm>
#include <new>

#include "quven/archive/zstd.h"
#include "quven/codec/sha256.h"
#include "quven/dicom/pixel.h"
#include "quven/platform/byte_cursor.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// Upper bound on the summed metadata block lengths, checked in read_metadata before any output
// buffer is reserved.
constexpr uint64_t kMetadataLimit = uint64_t{1} << 31;
// With the +1 in decompress_exact, an empty frame still admits 65536 bytes, and a 10-byte frame
// admits 65536 * 11 = 720896.
constexpr uint64_t kZstdExpansion = 65536;  // the most output a zstd frame gives per input byte

std::unexpected<ArchiveError> corrupt(const char* reason) { return std::unexpected(ArchiveError::corrupt(reason)); }

// The length of a coded file's metadata block, or nothing when it overflows.
std::optional<uint64_t> block_length(const InstanceKind::Coded& coded) {
  // The block is prefix, suffix and trailing bytes; the Irregular convention adds one 16-bit word
  // per sample, rows * columns * frames * 2 bytes. Example: 512x512, one frame, prefix 1200, no
  // suffix or trailing, Irregular gives 1200 + 524288 = 525488. Every step is overflow-checked, so
  // a crafted entry yields nullopt instead of a wrapped length.
  uint64_t length = 0, plane = 0;
  if (__builtin_add_overflow(coded.prefix_len, coded.suffix_len, &length) ||
      __builtin_add_overflow(length, uint64_t{coded.trailing_len}, &length))
    return std::nullopt;
  if (coded.convention == BitConvention::Irregular) {
    const PixelLayout& layout = coded.layout;
    if (__builtin_mul_overflow(uint64_t{layout.rows}, uint64_t{layout.columns}, &plane) ||
        __builtin_mul_overflow(plane, uint64_t{layout.frames}, &plane) ||
        __builtin_mul_overflow(plane, uint64_t{2}, &plane) || __builtin_add_overflow(length, plane, &length))
      return std::nullopt;
  }
  return length;
}

ArchiveResult<ByteBuffer> restore_coded(const InstanceKind::Coded& coded, const std::vector<Volume>& volumes,
                                        std::span<const uint8_t> metadata) {
  // A stack index beyond the volumes is fatal, not corrupt: volumes holds one Volume per archive
  // stack, as unpack_archive builds it.
  if (coded.stack >= volumes.size()) fatal("coded entry without its decoded stack");
  const Volume& volume = volumes[coded.stack];
  const PixelLayout& layout = coded.layout;
  // The entry's frames must be whole planes of its volume and lie within its slices; e.g.
  // first_slice 10 with 3 frames needs at least 13 slices.
  if (layout.rows != volume.rows() || layout.columns != volume.columns())
    return corrupt("instance geometry does not match its stack");
  if (uint64_t{coded.first_slice} + layout.frames > volume.slices()) return corrupt("instance slices outside its stack");
  // Bounded by the volume, so none of these products overflows.
  const uint64_t plane_size = uint64_t{layout.rows} * layout.columns;
  const uint64_t count = plane_size * layout.frames;
  SplitPixels split;
  // Samples are stored slice after slice, so the entry starts first_slice planes in and spans
  // count samples.
  const auto first = volume.samples().begin() + static_cast<ptrdiff_t>(coded.first_slice * plane_size);
  split.samples.assign(first, first + static_cast<ptrdiff_t>(count));

  const auto length = block_length(coded);
  uint64_t end = 0;
  // The checked sum stops an offset near 2^64 from wrapping to a small end that would pass the
  // size test.
  if (!length || __builtin_add_overflow(coded.metadata_offset, *length, &end)) return corrupt("section bounds");
  if (end > metadata.size()) return corrupt("section outside the archive");
  // Block order is prefix, suffix, trailing bytes, then the Irregular plane words; the subspans
  // below stay inside because block_length summed exactly these parts.
  auto block = metadata.subspan(coded.metadata_offset, *length);
  const auto prefix = block.first(coded.prefix_len);
  const auto suffix = block.subspan(coded.prefix_len, coded.suffix_len);
  block = block.subspan(coded.prefix_len + coded.suffix_len);
  split.trailing.assign(block.begin(), block.begin() + coded.trailing_len);
  split.convention = coded.convention;
  if (coded.convention == BitConvention::Irregular) {
    const auto words = block.subspan(coded.trailing_len);
    std::vector<uint16_t> plane(count);
    // count words fill exactly the 2 * count bytes that block_length counted for the plane.
    for (uint64_t i = 0; i < count; ++i) plane[i] = load<uint16_t>(&words[2 * i]);
    split.plane = std::move(plane);
  }

  // Decoded samples must fit the entry's own bits_stored and signedness before join_pixels packs
  // them into the pixel data value.
  const int64_t min = Volume::format_min(layout.bits_stored, layout.is_signed);
  const int64_t max = Volume::format_max(layout.bits_stored, layout.is_signed);
  if (std::any_of(split.samples.begin(), split.samples.end(), [&](int32_t s) { return s < min || s > max; }))
    return corrupt("pixel values outside the stored range");
  const std::vector<uint8_t> value = join_pixels(layout, split);

  // The file is rebuilt as prefix, pixel data value, suffix; reserving first keeps it to one
  // allocation.
  ByteBuffer file;
  file.reserve(prefix.size() + value.size() + suffix.size());
  file.insert(file.end(), prefix.begin(), prefix.end());
  file.insert(file.end(), value.begin(), value.end());
  file.insert(file.end(), suffix.begin(), suffix.end());
  return file;
}

ArchiveResult<ByteBuffer> restore_stored(const Archive& archive, const InstanceKind::Stored& stored,
                                         uint64_t size) {
  // The whole-file section is checked against the archive, then the entry's range against the
  // section, because stored offsets are relative to the section.
  if (const char* problem = range_problem(archive.whole_file, archive.data.size())) return corrupt(problem);
  const auto section = archive.data.subspan(archive.whole_file.offset, archive.whole_file.length);
  if (const char* problem = range_problem({stored.offset, stored.length}, section.size())) return corrupt(problem);
  // entry.size is the exact size required here, and restore_instance checks it again together with
  // the digest.
  return decompress_exact(section.subspan(stored.offset, stored.length), size);
}

}  // namespace

ArchiveResult<Volume> decode_stack(const Archive& archive, uint64_t stack, const DecodeOptions& options) {
  // Since the archive was already parsed, a stack index or range out of bounds is a caller error
  // and fatal; codec errors are wrapped as ArchiveError::codec.
  if (stack >= archive.stacks.size() || range_problem(archive.stacks[stack], archive.data.size()))
    fatal("stack outside its parsed archive");
  const SectionRange range = archive.stacks[stack];
  auto volume = decode_container(archive.data.subspan(range.offset, range.length), options);
  if (!volume) return std::unexpected(ArchiveError::codec(std::move(volume.error())));
  return std::move(*volume);
}

ArchiveResult<ByteBuffer> decompress_exact(std::span<const uint8_t> frame, uint64_t expected) {
  uint64_t bound = 0;
  if (__builtin_mul_overflow(kZstdExpansion, uint64_t{frame.size()} + 1, &bound)) bound = UINT64_MAX;
  if (expected > bound) return corrupt("declared size exceeds what the zstd frame can hold");
  // Not zero-filled: a frame that declares more than it holds gets only the
  // pages zstd writes before it fails.
  ByteBuffer out;
  try {
    // Above max_size, resize would throw length_error; turning that into bad_alloc lets both cases
    // report too_large.
    if (expected > out.max_size()) throw std::bad_alloc();
    out.resize(expected);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ArchiveError::too_large("instance does not fit in memory"));
  }
  // out's size is the capacity: a frame that yields fewer bytes is rejected below, and one that
  // yields more fails inside zstd.
  const auto written = zstd_decompress_into(frame, out);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written != expected) return corrupt("zstd frame length");
  return out;
}

ArchiveResult<ByteBuffer> read_metadata(const Archive& archive) {
  const SectionRange range = archive.metadata;
  if (const char* problem = range_problem(range, archive.data.size())) return corrupt(problem);
  // An empty section yields an empty buffer without decompressing; any coded entry then needs a
  // zero-length block to restore.
  if (range.length == 0) return ByteBuffer{};
  uint64_t expected = 0;
  // Only coded entries take metadata, so the expected size is the sum of their blocks.
  for (const InstanceEntry& entry : archive.entries) {
    const auto* coded = entry.kind.coded();
    if (!coded) continue;
    const auto length = block_length(*coded);
    if (!length || __builtin_add_overflow(expected, *length, &expected)) return corrupt("metadata size");
  }
  if (expected > kMetadataLimit) return corrupt("metadata size");
  return decompress_exact(archive.data.subspan(range.offset, range.length), expected);
}

ArchiveResult<ByteBuffer> restore_instance(const Archive& archive, const std::vector<Volume>& volumes,
                                           std::span<const uint8_t> metadata, uint64_t index) {
  if (index >= archive.entries.size()) fatal("instance index outside the table");
  const InstanceEntry& entry = archive.entries[index];
  // Stored entries decompress with entry.size as their exact size; coded ones are rebuilt from the
  // volumes and the metadata.
  auto file = entry.kind.coded() ? restore_coded(*entry.kind.coded(), volumes, metadata)
                                 : restore_stored(archive, *entry.kind.stored(), entry.size);
  if (!file) return file;
  // Both kinds are checked the same way; a mismatch reports the entry's index.
  if (file->size() != entry.size || sha256_digest(*file) != entry.sha256)
    return std::unexpected(ArchiveError::instance_digest(index));
  return file;
}

ArchiveResult<std::vector<ByteBuffer>> unpack_archive(const Archive& archive, const ModelProvider& models) {
  const DecodeOptions options{std::nullopt, &models, kMaxDecodeSamples, true};
  std::vector<Volume> volumes;
  volumes.reserve(archive.stacks.size());
  // All stacks are decoded in order and kept, since any entry may refer to any stack; the first
  // failure stops the whole unpacking.
  for (uint64_t stack = 0; stack < archive.stacks.size(); ++stack) {
    auto volume = decode_stack(archive, stack, options);
    if (!volume) return std::unexpected(std::move(volume.error()));
    volumes.push_back(std::move(*volume));
  }
  const auto metadata = read_metadata(archive);
  if (!metadata) return std::unexpected(metadata.error());
  std::vector<ByteBuffer> files;
  files.reserve(archive.entries.size());
  for (uint64_t i = 0; i < archive.entries.size(); ++i) {
    auto file = restore_instance(archive, volumes, *metadata, i);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace quven
