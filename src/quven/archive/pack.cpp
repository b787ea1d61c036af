/*
 * Turns a list of files into one archive. Each file is first hashed and classified: a file that
 * cannot be coded is compressed at once into the whole-file section, while a codable one becomes a
 * PixelRecord in a map keyed by StackKey, its prefix and suffix still pointing into the caller's
 * bytes. The stacks are then walked in key order; each is sorted, its records' metadata blocks are
 * appended, their entries get stack and slice numbers, and its volume is encoded into a container.
 * Finally the metadata is compressed as one frame, the table is written in input order and
 * write_archive lays everything out.
 */
#include "quven/archive/pack.h"

#include <map>
#include <optional>
#include <variant>

#include "quven/archive/format.h"
#include "quven/archive/stack.h"
#include "quven/archive/zstd.h"
#include "quven/codec/sha256.h"
#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"
#include "quven/platform/byte_cursor.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// What the reader and the pixel layer made of a file that can be coded.
struct Splittable {
  DicomDataset dataset;
  PixelLayout layout;
  SplitPixels pixels;
};

// The first rule that applies decides; a file that passes them all is coded.
std::variant<StoreReason, Splittable> classify(std::span<const uint8_t> data) {
  // Order matters: a deflated transfer syntax is reported before float pixels, absent pixel data
  // or encapsulation, and the layout is derived only once native pixel data is known to be
  // present.
  auto dataset = parse_dataset(data);
  if (!dataset) return StoreReason::unparsable(dataset.error().display());
  if (dataset->transfer_syntax == TransferSyntax::DeflatedExplicitVrLittleEndian) return StoreReason::deflated();
  if (dataset->float_pixels) return StoreReason::float_pixels();
  if (dataset->pixel_data_kind == PixelDataKind::Absent) return StoreReason::no_pixel_data();
  if (dataset->pixel_data_kind == PixelDataKind::Encapsulated) return StoreReason::encapsulated();
  auto layout = PixelLayout::from_dataset(*dataset, dataset->transfer_syntax);
  if (!layout) return StoreReason::layout(layout.error().display());
  // An inconsistent value range from the parser is treated as an internal error, not as a store
  // reason.
  if (dataset->pixel_value_offset > dataset->pixel_value_end || dataset->pixel_value_end > data.size())
    fatal("pixel data value outside its file");
  const auto value = data.subspan(dataset->pixel_value_offset, dataset->pixel_value_end - dataset->pixel_value_offset);
  auto pixels = split_pixels(*layout, value);
  if (!pixels) return StoreReason::layout(pixels.error().display());
  return Splittable{std::move(*dataset), *layout, std::move(*pixels)};
}

// The prefix is every byte before the pixel value and the suffix every byte after it; both stay
// spans into data. A missing instance number becomes 0, and a missing SOP instance UID becomes an
// empty byte string.
PixelRecord make_record(Splittable coded, std::span<const uint8_t> data, uint64_t input_index) {
  const DicomDataset& dataset = coded.dataset;
  PixelRecord record;
  record.position = slice_position(dataset);
  record.instance_number = dataset.instance_number.value_or(0);
  if (dataset.sop_instance_uid) record.sop_uid.assign(dataset.sop_instance_uid->begin(), dataset.sop_instance_uid->end());
  record.input_index = input_index;
  record.prefix = data.first(dataset.pixel_value_offset);
  record.suffix = data.subspan(dataset.pixel_value_end);
  record.layout = coded.layout;
  record.pixels = std::move(coded.pixels);
  return record;
}

// The samples of a stack's records, one after another in slice order; a
// stack of one file hands its samples over without a copy.
std::vector<int32_t> take_samples(std::vector<PixelRecord>& records) {
  if (records.size() == 1) return std::move(records.front().pixels.samples);
  uint64_t total = 0;
  for (const PixelRecord& record : records) total += record.pixels.samples.size();
  std::vector<int32_t> samples;
  samples.reserve(total);
  for (PixelRecord& record : records) {
    samples.insert(samples.end(), record.pixels.samples.begin(), record.pixels.samples.end());
    // Each record's samples are freed right after copying, so the stack's samples are not held
    // twice.
    record.pixels.samples = {};
  }
  return samples;
}

// The record's block: prefix, suffix, trailing bytes, then the plane as
// 16-bit little-endian words.
void append_block(std::vector<uint8_t>& metadata, const PixelRecord& record) {
  // No lengths are written here; the entry's prefix_len and suffix_len and trailing_len record
  // them.
  metadata.insert(metadata.end(), record.prefix.begin(), record.prefix.end());
  metadata.insert(metadata.end(), record.suffix.begin(), record.suffix.end());
  metadata.insert(metadata.end(), record.pixels.trailing.begin(), record.pixels.trailing.end());
  if (!record.pixels.plane) return;
  ByteWriter writer(metadata);
  for (uint16_t word : *record.pixels.plane) writer.u16(word);
}

std::unexpected<ArchiveError> too_large(const char* what) { return std::unexpected(ArchiveError::too_large(what)); }

}  // namespace

ArchiveResult<PackOutput> pack_archive(std::span<const InputFile> files, const PackSettings& settings) {
  PackReport report;
  report.instances = files.size();
  // Indexed by input position. Stored entries are complete after the first loop; coded ones get
  // their kind only in the stack loop, which finds them through input_index.
  std::vector<std::optional<InstanceEntry>> entries(files.size());
  std::vector<uint8_t> whole_file;
  std::map<StackKey, std::vector<PixelRecord>> stacks;

  for (uint64_t i = 0; i < files.size(); ++i) {
    const InputFile& file = files[i];
    report.input_bytes += file.data.size();
    // The size and SHA-256 are those of the whole input file, whichever way it is kept.
    InstanceEntry entry{file.name, file.data.size(), sha256_digest(file.data), {}};
    auto outcome = classify(file.data);
    if (auto* reason = std::get_if<StoreReason>(&outcome)) {
      auto frame = zstd_compress(file.data, settings.zstd_level);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // The offset is the section's size before appending, so frames of 100 and 40 bytes get {0,
      // 100} and {100, 40}.
      entry.kind.value = InstanceKind::Stored{whole_file.size(), frame->size()};
      entries[i] = std::move(entry);
      whole_file.insert(whole_file.end(), frame->begin(), frame->end());
      ++report.stored[std::move(*reason)];
    } else {
      auto& coded = std::get<Splittable>(outcome);
      // A multi-frame file's key includes its input index, so it never shares a stack.
      StackKey key = StackKey::from_instance(coded.dataset, coded.layout, i);
      entries[i] = std::move(entry);
      stacks[std::move(key)].push_back(make_record(std::move(coded), file.data, i));
    }
  }

  std::vector<uint8_t> metadata;
  std::vector<std::vector<uint8_t>> containers;
  // Each stack is released as soon as its container is made.
  for (auto it = stacks.begin(); it != stacks.end(); it = stacks.erase(it)) {
    const StackKey& key = it->first;
    std::vector<PixelRecord>& records = it->second;
    const uint64_t stack = containers.size();
    if (records.size() >= 2) sort_stack_records(records);
    // Checked before the index is cast into the 32-bit stack field.
    if (stack > UINT32_MAX) return too_large("stacks");
    uint64_t slices = 0;
    for (const PixelRecord& record : records) {
      if (record.pixels.trailing.size() > UINT32_MAX) return too_large("trailing bytes");
      // The offset is into the uncompressed metadata, measured before this record's block is
      // appended.
      const uint64_t metadata_offset = metadata.size();
      append_block(metadata, record);
      auto& slot = entries[record.input_index];
      if (!slot) fatal("coded record without its entry");
      // first_slice is the frame count of the records before this one: records of 1, 1 and 3
      // frames get 0, 1 and 2, and the stack has 5 slices.
      slot->kind.value = InstanceKind::Coded{static_cast<uint32_t>(stack),
                                             static_cast<uint32_t>(slices),
                                             record.layout,
                                             record.pixels.convention,
                                             metadata_offset,
                                             record.prefix.size(),
                                             record.suffix.size(),
                                             static_cast<uint32_t>(record.pixels.trailing.size())};
      ++report.coded;
      slices += record.layout.frames;
      // Every first slice must fit its 32-bit field.
      if (slices > UINT32_MAX) return too_large("slices of a stack");
    }
    // Samples are taken only after every block is appended, since take_samples empties the
    // records; the positions remain for the slab check below.
    auto volume = Volume::create(slices, key.rows, key.columns, key.bits_stored, key.is_signed, take_samples(records));
    if (!volume) return std::unexpected(ArchiveError::codec(std::move(volume.error())));
    const EncodeParams& base = settings.params;
    // The models are cloned per stack. The slab drops to 1 when a stack of two or more records has
    // one record without a position.
    const EncodeParams params{base.threads,
                              base.model_2d.clone(),
                              base.model_3d.clone(),
                              needs_single_slice_slabs(records) ? uint16_t{1} : base.slab,
                              base.stripe,
                              base.packing};
    auto container = encode_volume(*volume, {}, params);
    if (!container) return std::unexpected(ArchiveError::codec(std::move(container.error())));
    containers.push_back(std::move(*container));
  }

  std::vector<uint8_t> metadata_frame;
  // With no coded file, no frame is made and the metadata section has length zero.
  if (!metadata.empty()) {
    auto frame = zstd_compress(metadata, settings.zstd_level);
    if (!frame) return std::unexpected(std::move(frame.error()));
    metadata_frame = std::move(*frame);
  }
  // Releases the uncompressed metadata before the archive is assembled.
  metadata = {};
  // Checked before the table is built, so the count handed to write_archive fits its field.
  if (files.size() > UINT32_MAX) return too_large("instances");

  std::vector<uint8_t> table;
  for (const auto& slot : entries) {
    if (!slot) fatal("instance without its entry");
    write_instance(table, *slot);
  }
  report.stacks = containers.size();
  report.metadata_bytes = metadata_frame.size();
  report.stored_bytes = whole_file.size();
  for (const auto& container : containers) report.stack_bytes += container.size();
  PackOutput output;
  output.archive = write_archive(files.size(), table, metadata_frame, whole_file, containers);
  report.output_bytes = output.archive.size();
  output.report = std::move(report);
  return output;
}

}  // namespace quven
