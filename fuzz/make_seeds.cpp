// Writes the seed corpora of the fuzz targets into <out>/<target>/: real
// encodes of small volumes and archives, and files of the sample corpus cut
// small (their elements kept, large values dropped, the image shrunk to a
// few pixels). Run once by hand; the seeds are committed.
//
//   fuzz_seeds <out> <corpus>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_fixtures.h"
#include "fuzz_models.h"
#include "quven/archive/pack.h"
#include "quven/codec/container.h"
#include "quven/codec/pipeline.h"
#include "quven/codec/tile_walk.h"
#include "quven/dicom/dataset.h"
#include "quven/dicom/element_header.h"
#include "quven/dicom/pixel.h"

namespace fs = std::filesystem;
using namespace quven;
using Bytes = std::vector<uint8_t>;

namespace {

// Output root for every seed; main sets it before the first call to write, and each seed lands in
// g_out/target/name.
fs::path g_out;

// Creates the target's directory on each call, so a target's seeds need no setup step and a rerun
// overwrites seeds of the same name.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Samples of a smooth pattern with some texture, in the format's range.
std::vector<int32_t> pattern(uint64_t n, uint64_t columns, uint8_t bits, bool is_signed, uint32_t seed) {
  // Samples are a ramp of 7 per column and 3 per row, plus 0..15 of noise from the top four bits
  // of a linear congruential state. Adding lo and taking the sum modulo span keeps each value
  // within [format_min, format_max]. For example, with 11 columns, i = 12 is column 1 of row 1, so
  // the ramp is 10 before the noise. Rows count on across slices, because i / columns is not reset
  // per slice.
  std::vector<int32_t> out(n);
  const int64_t lo = Volume::format_min(bits, is_signed), span = Volume::format_max(bits, is_signed) - lo + 1;
  uint32_t state = seed;
  for (uint64_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    const int64_t smooth = static_cast<int64_t>((i % columns) * 7 + (i / columns) * 3) + (state >> 28);
    out[i] = static_cast<int32_t>(lo + smooth % span);
  }
  return out;
}

// Seeds must be real encodes, so any encode failure ends the run instead of writing a partial
// seed.
Bytes encode(const Volume& v, const ModelPair& pair, uint16_t slab, uint16_t stripe, bool packing,
             const Bytes& metadata = {}) {
  const EncodeParams params{1, pair.model_2d.clone(), pair.model_3d.clone(), slab, stripe, packing};
  auto out = encode_volume(v, metadata, params);
  if (!out) fatal("seed encode: " + out.error().display());
  return *out;
}

// Same rule for volumes: a seed volume that Volume::create refuses is fatal.
Volume volume(uint64_t s, uint64_t r, uint64_t c, uint8_t bits, bool is_signed, std::vector<int32_t> samples) {
  auto v = Volume::create(s, r, c, bits, is_signed, std::move(samples));
  if (!v) fatal("seed volume: " + v.error().display());
  return std::move(*v);
}

// --- Corpus files cut small -------------------------------------------------

void put_length(Bytes& out, uint64_t value_at, bool short_length, bool big, uint32_t length) {
  if (short_length) {
    const uint8_t b[2] = {uint8_t(length), uint8_t(length >> 8)};
    out[value_at - 2] = big ? b[1] : b[0];
    out[value_at - 1] = big ? b[0] : b[1];
  } else {
    for (int i = 0; i < 4; ++i) out[value_at - 4 + i] = uint8_t(length >> (8 * (big ? 3 - i : i)));
  }
}

// The file with every top-level element of at most 96 value bytes kept, the
// image made `rows` x `columns` of one frame, and its pixel data that size.
std::optional<Bytes> cut_small(const Bytes& file, uint16_t rows, uint16_t columns) {
  // Only files the dataset reader accepts are cut, so every cut seed starts from a parsable file.
  const auto dataset = parse_dataset(file);
  if (!dataset) return std::nullopt;
  const std::span<const uint8_t> data(file);
  // Skips the 128-byte preamble when the DICM marker follows it. The meta group's VR style is then
  // taken from whether VR letters appear at the first element.
  uint64_t p = file.size() >= 132 && std::equal(file.begin() + 128, file.begin() + 132, "DICM") ? 132 : 0;
  const TransferSyntax meta = vr_letters_at(data, p) ? TransferSyntax::ExplicitVrLittleEndian
                                                      : TransferSyntax::ImplicitVrLittleEndian;
  // Walks the group 0002 meta elements, read as little-endian group numbers, to find where the
  // data set proper begins. That prefix is copied unchanged.
  while (p + 2 <= file.size() && (file[p] | file[p + 1] << 8) == 2) {
    const auto h = read_element_header(data, p, meta);
    if (!h) return std::nullopt;
    p = *value_end(data, *h);
  }
  Bytes out(file.begin(), file.begin() + static_cast<int64_t>(p));
  const TransferSyntax syntax = dataset->transfer_syntax;
  // A deflated body cannot be cut element by element, so only its first 160 bytes are kept, giving
  // a truncated stream.
  if (syntax == TransferSyntax::DeflatedExplicitVrLittleEndian) {
    out.insert(out.end(), file.begin() + static_cast<int64_t>(p),
               file.begin() + static_cast<int64_t>(std::min<uint64_t>(file.size(), p + 160)));
    return out;
  }
  const bool big = syntax == TransferSyntax::ExplicitVrBigEndian;
  const bool is_explicit = syntax != TransferSyntax::ImplicitVrLittleEndian;
  // Two bytes per pixel word when Bits Allocated exceeds 8 or is absent (treated as 16), else one
  // byte. This sizes the rewritten pixel value.
  const uint16_t bytes_per_word = dataset->bits_allocated.value_or(16) > 8 ? 2 : 1;
  while (p < file.size()) {
    const auto h = read_element_header(data, p, syntax);
    if (!h) return std::nullopt;
    if (h->undefined_length() && h->tag == Tag{0x7FE0, 0x0010}) {
      // Encapsulated: an empty offset table, one short fragment, the delimiter.
      out.insert(out.end(), file.begin() + static_cast<int64_t>(p), file.begin() + static_cast<int64_t>(h->value));
      const uint8_t table[8] = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
      const uint8_t fragment[8] = {0xFE, 0xFF, 0x00, 0xE0, 32, 0, 0, 0};
      const uint8_t delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
      out.insert(out.end(), table, table + 8);
      out.insert(out.end(), fragment, fragment + 8);
      // Fills the single fragment with 32 bytes of a fixed pattern.
      for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(i * 37));
      out.insert(out.end(), delimiter, delimiter + 8);
      return out;
    }
    if (h->undefined_length()) {
      // A sequence: kept only when small.
      const auto skipped =
          skip_sequence(data, h->value, h->explicit_un ? TransferSyntax::ImplicitVrLittleEndian : syntax, 1);
      if (!skipped) return std::nullopt;
      // The whole sequence, header through delimiter, is kept only if it spans at most 160 bytes;
      // larger ones are dropped entirely.
      if (*skipped - p <= 160)
        out.insert(out.end(), file.begin() + static_cast<int64_t>(p), file.begin() + static_cast<int64_t>(*skipped));
      p = *skipped;
      continue;
    }
    const uint64_t end = *value_end(data, *h);
    // In explicit VR, an 8-byte header from element start to value means a 2-byte length field.
    // Item tags in group FFFE are excluded, so put_length later writes the right width.
    const bool short_length = is_explicit && h->tag.group != 0xFFFE && h->value - h->offset == 8;
    const uint64_t start = out.size();
    out.insert(out.end(), file.begin() + static_cast<int64_t>(p), file.begin() + static_cast<int64_t>(h->value));
    const uint64_t value_at = out.size();
    if (h->tag == Tag{0x7FE0, 0x0010}) {
      const uint32_t n = uint32_t{rows} * columns * bytes_per_word;
      // The new pixel value has rows*columns words of bytes sampled from the old value at stride
      // 97. The max with 1 avoids taking a modulo by zero for an empty value.
      for (uint32_t i = 0; i < n; ++i) out.push_back(file[h->value + (i * 97) % std::max<uint64_t>(1, h->length)]);
      put_length(out, value_at, short_length, big, n);
    } else if (h->tag == Tag{0x0028, 0x0010} || h->tag == Tag{0x0028, 0x0011}) {
      // Rows and Columns are replaced with the requested size as 2-byte values in the file's byte
      // order.
      const uint16_t v = h->tag.element == 0x0010 ? rows : columns;
      out.push_back(big ? uint8_t(v >> 8) : uint8_t(v));
      out.push_back(big ? uint8_t(v) : uint8_t(v >> 8));
      put_length(out, value_at, short_length, big, 2);
    } else if (h->tag == Tag{0x0028, 0x0008}) {
      // Number of Frames becomes "1 ", space-padded to an even length, so the cut image has one
      // frame.
      out.push_back('1');
      out.push_back(' ');
      put_length(out, value_at, short_length, big, 2);
    } else if (h->length <= 96) {
      out.insert(out.end(), file.begin() + static_cast<int64_t>(h->value), file.begin() + static_cast<int64_t>(end));
    } else {
      // Drops the header already appended, so a large element vanishes from the output.
      out.resize(start);
    }
    p = end;
  }
  return out;
}

// --- The targets' seeds ------------------------------------------------------

struct SmallVolume {
  std::string name;
  Volume volume;
  uint16_t slab, stripe;
  bool packing;
};

std::vector<SmallVolume> small_volumes(const std::vector<int32_t>& ct_crop) {
  std::vector<SmallVolume> out;
  // Each entry gives a name, a volume, slab and stripe sizes, and packing. The 513- and
  // 1030-column ones reach rows of several tile blocks.
  out.push_back({"one-sample", volume(1, 1, 1, 8, false, {77}), 32, 512, true});
  out.push_back({"u8-2d", volume(1, 9, 11, 8, false, pattern(99, 11, 8, false, 1)), 32, 512, true});
  out.push_back({"s12-3d", volume(3, 6, 7, 12, true, pattern(126, 7, 12, true, 2)), 2, 4, true});
  // Only 13 distinct values, all multiples of 1000, so histogram packing has a sparse table to
  // work with.
  out.push_back({"u16-sparse", volume(2, 5, 6, 16, false, [] {
                   std::vector<int32_t> v(60);
                   for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>((i * 7919) % 13 * 1000);
                   return v;
                 }()),
                 32, 512, true});
  out.push_back({"s1-bits", volume(1, 4, 8, 1, true, pattern(32, 8, 1, true, 3)), 1, 2, false});
  out.push_back({"ct-crop", volume(1, 16, 16, 16, true, ct_crop), 32, 8, true});
  out.push_back({"u12-two-blocks", volume(2, 2, 513, 12, false, pattern(2052, 513, 12, false, 6)), 32, 512, true});
  out.push_back({"s16-three-blocks", volume(1, 3, 1030, 16, true, pattern(3090, 1030, 16, true, 7)), 1, 2, true});
  return out;
}

// The roundtrip target's column byte and flags for `columns`: up to 40 as
// they are, else within 20 of one or two blocks of columns.
std::pair<uint8_t, uint8_t> roundtrip_columns(uint64_t columns) {
  // Inverts the roundtrip target's column formula: up to 40 columns is stored as columns - 1,
  // matching 1 + byte % 40.
  if (columns <= 40) return {uint8_t(columns - 1), 0};
  const uint64_t blocks = (columns + 19) / kTileBlock;
  if (blocks < 1 || blocks > 2 || columns + 19 - blocks * kTileBlock >= 40) fatal("no roundtrip seed of that width");
  // For wider rows the byte is columns + 19 - blocks*kTileBlock, the inverse of blocks*kTileBlock
  // - 19 + byte. Flag 8 turns block mode on and bit 4 selects two blocks. Widths whose byte would
  // not fit below 40 are fatal.
  return {uint8_t(columns + 19 - blocks * kTileBlock), uint8_t(8 | (blocks - 1) << 4)};
}

// A 16 x 16 crop of a real CT slice, for the codec seeds.
std::vector<int32_t> ct_crop(const fs::path& corpus) {
  // Without the corpus directory or a readable first slice the crop stays all zeros, so seeding
  // still works without a corpus.
  std::vector<int32_t> crop(256, 0);
  const fs::path dir = corpus / "ct" / "chest_slices";
  if (!fs::is_directory(dir)) return crop;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // Sorting makes the chosen slice the same on every run, whatever order the directory lists.
  std::sort(files.begin(), files.end());
  const Bytes file = read(files.front());
  const auto d = parse_dataset(file);
  if (!d) return crop;
  const auto layout = PixelLayout::from_dataset(*d, d->transfer_syntax);
  if (!layout) return crop;
  const auto split = split_pixels(*layout, std::span<const uint8_t>(file).subspan(d->pixel_value_offset, d->pixel_value_end - d->pixel_value_offset));
  if (!split) return crop;
  // The crop starts at the middle row and a third of the way across, read from the split samples
  // row by row.
  const uint64_t r0 = layout->rows / 2, c0 = layout->columns / 3;
  for (uint64_t r = 0; r < 16; ++r)
    for (uint64_t c = 0; c < 16; ++c) crop[r * 16 + c] = split->samples[(r0 + r) * layout->columns + c0 + c];
  return crop;
}

std::vector<std::pair<std::string, Bytes>> cut_corpus_files(const fs::path& corpus) {
  std::vector<std::pair<std::string, Bytes>> out;
  const fs::path variety = corpus / "dicom_variety";
  for (const char* name : {"MR_small.dcm", "emri_small_big_endian.dcm", "liver_deflate.dcm", "JPEG-LL.dcm",
                           "CT_small.dcm", "OBXXXX1A.dcm", "rtplan.dcm", "nested_priv_SQ.dcm",
                           "SC_rgb_expb.dcm", "MR_small_implicit.dcm"}) {
    const fs::path path = variety / name;
    if (!fs::exists(path)) continue;
    // Each listed file present in the corpus is cut to 4 rows by 3 columns and named by its stem.
    // Missing files or cuts that fail are skipped.
    if (auto cut = cut_small(read(path), 4, 3)) out.emplace_back(fs::path(name).stem().string(), std::move(*cut));
  }
  const fs::path mr = corpus / "mr" / "ge_mprage";
  if (fs::is_directory(mr)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(mr)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // At most the first two MPRAGE files, cut to 3 rows by 4 columns.
    for (size_t i = 0; i < std::min<size_t>(2, files.size()); ++i)
      if (auto cut = cut_small(read(files[i]), 3, 4)) out.emplace_back("mprage-" + std::to_string(i), std::move(*cut));
  }
  return out;
}

// Prefixes max_symbol as four little-endian bytes, which packing_table_fuzz reads back before the
// stream.
Bytes u32_prefix(uint32_t v, const Bytes& rest) {
  Bytes out = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong argument count prints usage and exits with status 2.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <out> <corpus>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  const fs::path corpus = argv[2];

  // Containers, with both model pairs; the roundtrip seeds describe the same volumes.
  const std::vector<int32_t> crop = ct_crop(corpus);
  for (const SmallVolume& s : small_volumes(crop)) {
    write("container_fuzz", s.name, encode(s.volume, builtin_models(), s.slab, s.stripe, s.packing));
    const auto [column_byte, column_flags] = roundtrip_columns(s.volume.columns());
    // Builds the roundtrip target's eight parameter bytes from the same volume. Each count is
    // stored minus 1 to match its 1 + byte % n decoding. The stripe is capped at 25, the largest
    // the target can express. The flags leave bit 2 clear so the target uses the built-in pair,
    // and the last byte is 0 so samples are not reshaped.
    Bytes rt = {uint8_t(s.volume.slices() - 1), uint8_t(s.volume.rows() - 1), column_byte, uint8_t(s.volume.bits() - 1),
                uint8_t((s.volume.is_signed() ? 1 : 0) | (s.packing ? 2 : 0) | column_flags),
                uint8_t(s.slab - 1), uint8_t(std::min<uint16_t>(s.stripe, 25) - 1), 0};
    // Each sample is written as two little-endian bytes. The target masks to `bits` and
    // sign-extends, so -3 at 16 bits becomes FD FF and decodes back to 65533 - 65536 = -3.
    for (const int32_t v : s.volume.samples()) {
      rt.push_back(uint8_t(v));
      rt.push_back(uint8_t(v >> 8));
    }
    write("roundtrip_fuzz", s.name, rt);
  }
  const Volume caller = volume(2, 5, 9, 10, false, pattern(90, 9, 10, false, 4));
  // Coded with the caller's pair, so only the full list of container_fuzz decodes it, exercising
  // model lookup past the built-in ids.
  write("container_fuzz", "caller-pair", encode(caller, fuzzing::caller_models(), 2, 3, true));
  // A 4-byte metadata block, so the container's metadata section is seeded too.
  write("container_fuzz", "metadata", encode(volume(1, 3, 3, 4, false, pattern(9, 3, 4, false, 5)), builtin_models(),
                                             32, 512, true, Bytes{'n', 'o', 't', 'e'}));

  // Packing tables.
  const std::vector<std::vector<uint32_t>> tables = {{0}, {0, 1}, {0, 64}, {0, 3, 4, 5, 9, 70, 71, 200},
                                                     {0, 1000, 2000, 65535}};
  // max_symbol is the table size minus 1; the last table, for example, gets prefix 3.
  for (size_t i = 0; i < tables.size(); ++i)
    write("packing_table_fuzz", "table-" + std::to_string(i),
          u32_prefix(static_cast<uint32_t>(tables[i].size() - 1), write_packing_table(tables[i])));

  // Model files: the built-in ones and the caller's.
  write("model_fuzz", "builtin-2d", *builtin_models().model_2d.file);
  write("model_fuzz", "builtin-3d", *builtin_models().model_3d.file);
  write("model_fuzz", "caller-2d", fuzzing::model_file(false, 21));
  Bytes tiny = fuzzing::model_file(false, 5);
  // The first 600 bytes of a valid model file, giving a truncated seed for the model reader.
  write("model_fuzz", "cut", Bytes(tiny.begin(), tiny.begin() + 600));

  // DICOM files: cut corpus files and small synthetic ones.
  const auto cut = cut_corpus_files(corpus);
  for (const auto& [name, bytes] : cut) write("dataset_fuzz", name, bytes);
  archive_testing::Slice slice;
  slice.sop = "1.2.3.4";
  slice.position = "0\\0\\1";
  write("dataset_fuzz", "synthetic", slice.bytes());
  {
    testing::DicomWriter w(TransferSyntax::ExplicitVrLittleEndian);
    w.preamble();
    // Transfer Syntax UID of implicit VR little endian, padded with a NUL to an even 18 bytes; the
    // body after the meta group is then written implicit.
    w.element({0x0002, 0x0010}, "UI", std::string("1.2.840.10008.1.2\0", 18));
    w.syntax(TransferSyntax::ImplicitVrLittleEndian);
    // A sequence of undefined length whose item holds one element and a nested undefined-length UN
    // element containing one empty item. This nests delimiters two deep.
    w.header({0x0008, 0x1115}, "SQ", testing::kUndefined).item().element({0x0008, 0x1150}, "UI", "1.2 ");
    w.header({0x0009, 0x0010}, "UN", testing::kUndefined).item().item_end().sequence_end();
    w.item_end().sequence_end();
    // 2x2 pixels at 8 bits allocated, so the 4-byte pixel value below matches exactly.
    w.us({0x0028, 0x0010}, 2).us({0x0028, 0x0011}, 2).us({0x0028, 0x0100}, 8);
    w.element({0x7FE0, 0x0010}, "OB", Bytes{1, 2, 3, 4});
    write("dataset_fuzz", "sequences", w.bytes());
  }

  // Pixel values: the layout bytes of pixel_fuzz and real words.
  const auto layout_bytes = [](uint8_t rows, uint8_t columns, uint16_t allocated, uint16_t stored, uint16_t high,
                               bool is_signed, uint8_t syntax) {
    // Encodes v in pixel_fuzz's exact form: a pick byte with bit 0x40 set carrying v's upper six
    // bits, then the low byte. Values up to 0x3FFF come through unchanged.
    const auto exact = [](uint16_t v) { return std::array<uint8_t, 2>{uint8_t(0x40 | v >> 8), uint8_t(v)}; };
    Bytes b;
    // Order matches the attribute offsets 0..12 of pixel_fuzz: samples per pixel, rows, columns,
    // bits allocated, stored and high bit, then pixel representation.
    for (const uint16_t v : {uint16_t(1), uint16_t(rows), uint16_t(columns), allocated, stored, high,
                             uint16_t(is_signed ? 1 : 0)}) {
      const auto e = exact(v);
      b.insert(b.end(), e.begin(), e.end());
    }
    b.resize(16);
    b[13] = 0;  // frames absent (the pixel representation's second byte is not read)
    // pixel_fuzz takes the syntax as this byte modulo 4.
    b[14] = syntax;
    return b;
  };
  {
    // 16x16 signed 16-bit words of the CT crop, all bits stored, little-endian pairs.
    Bytes v = layout_bytes(16, 16, 16, 16, 15, true, 1);
    for (const int32_t s : crop) {
      v.push_back(uint8_t(s));
      v.push_back(uint8_t(s >> 8));
    }
    write("pixel_fuzz", "ct-crop", v);
    // 12 bits stored in 16. One of the six words has a different second byte, and a trailing byte
    // makes the value one longer than rows*columns words.
    Bytes irregular = layout_bytes(2, 3, 16, 12, 11, false, 2);
    for (int i = 0; i < 6; ++i) irregular.insert(irregular.end(), {uint8_t(0x23 * i), uint8_t(i == 4 ? 0xF1 : 0x0A)});
    irregular.push_back(0);  // a pad byte
    write("pixel_fuzz", "irregular-be", irregular);
    Bytes extended = layout_bytes(2, 2, 16, 12, 11, true, 1);
    // Two of the words have bits set above high bit 11 in a signed layout.
    for (const uint16_t w : {0xFFFF, 0x0123, 0xF800, 0x07FF}) extended.insert(extended.end(), {uint8_t(w), uint8_t(w >> 8)});
    write("pixel_fuzz", "sign-extended", extended);
    // 6 bits stored with high bit 7 puts the stored bits at the top of each byte.
    Bytes bytes8 = layout_bytes(3, 3, 8, 6, 7, false, 0);
    for (int i = 0; i < 9; ++i) bytes8.push_back(uint8_t(i * 29));
    write("pixel_fuzz", "shifted-8", bytes8);
  }

  // Archives of the synthetic and the cut files.
  {
    archive_testing::Files files;
    // Three slices with distinct SOP UIDs, positions stepping along the third axis, and different
    // seeds, plus a non-DICOM file that the archive must carry too.
    for (uint32_t i = 0; i < 3; ++i) {
      archive_testing::Slice s;
      s.sop = "1.2.3." + std::to_string(i);
      s.position = "0\\0\\" + std::to_string(i);
      s.seed = i + 1;
      files.add("slice" + std::to_string(i) + ".dcm", s.bytes());
    }
    files.add("not-dicom.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
    auto packed = archive_testing::pack(files);
    if (!packed) fatal("seed pack: " + packed.error().display());
    write("archive_fuzz", "stack-of-3", packed->archive);

    archive_testing::Files irregular;
    archive_testing::Slice s;
    // Twenty words, one with high bits set, and a trailing byte after the pixel data.
    s.words = {1, 2, 0xF003, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    s.trailing = {0xAB};
    irregular.add("irregular.dcm", s.bytes());
    auto packed2 = archive_testing::pack(irregular);
    if (!packed2) fatal("seed pack: " + packed2.error().display());
    write("archive_fuzz", "irregular", packed2->archive);

    archive_testing::Files real;
    for (const auto& [name, bytes] : cut)
      if (name == "emri_small_big_endian" || name == "liver_deflate" || name == "JPEG-LL") real.add(name, bytes);
    auto packed3 = archive_testing::pack(real);
    if (!packed3) fatal("seed pack: " + packed3.error().display());
    // Reports how many instances the packer coded out of all it saw.
    std::printf("cut-corpus archive: %llu coded of %llu\n", static_cast<unsigned long long>(packed3->report.coded),
                static_cast<unsigned long long>(packed3->report.instances));
    write("archive_fuzz", "cut-corpus", packed3->archive);

    // An archive of no files at all.
    auto empty = archive_testing::pack(archive_testing::Files{});
    write("archive_fuzz", "empty", empty->archive);
  }
  return 0;
}
