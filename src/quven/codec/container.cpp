#include "quven/codec/container.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "quven/codec/volume.h"
#include "quven/entropy/range_coder.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/little_endian.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

constexpr uint64_t kTileEntryBytes = 20;
constexpr uint64_t kFixedRestBytes = 76;  // ids, SHA-256, packing and metadata lengths, header CRC
constexpr uint16_t kFlagPacking = 1, kFlagMetadata = 2;
constexpr uint64_t kTileTableReserve = uint64_t{1} << 20;  // a hostile count must not reserve gigabytes
constexpr uint32_t kSpanBits = 17;
constexpr uint32_t kMaxSpan = 65536;


void store_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::unexpected<CodecError> corrupt(const char* reason) { return std::unexpected(CodecError::corrupt(reason)); }
std::unexpected<CodecError> truncated() { return std::unexpected(CodecError::truncated()); }

// The checks of the fixed fields that need all 44 bytes before rest_length.
const char* check_geometry(const ContainerHeader& h, uint32_t tile_count, uint64_t max_samples) {
  uint64_t plane = 0, samples = 0;
  if (h.slices == 0 || h.rows == 0 || h.columns == 0 || __builtin_mul_overflow(uint64_t{h.slices}, h.rows, &plane) ||
      __builtin_mul_overflow(plane, h.columns, &samples) || samples > max_samples)
    return "volume dimensions";
  if (h.bits < 1 || h.bits > 16 || h.slab == 0 || h.stripe == 0) return "sample format or tiling";
  if (h.max_symbol >= uint32_t{1} << 31 || h.min_value < Volume::format_min(h.bits, h.is_signed) ||
      int64_t{h.min_value} + h.max_symbol > Volume::format_max(h.bits, h.is_signed))
    return "value mapping";
  if (tile_count != ceil_div(h.slices, h.slab) * ceil_div(h.rows, h.stripe))
    return "tile count does not match the tiling";
  return nullptr;
}

}  // namespace

Result<ContainerHeader> parse_container_header(std::span<const uint8_t> data, uint64_t max_samples) {
  const uint64_t size = data.size();
  if (size < 4 || !std::equal(kContainerMagic.begin(), kContainerMagic.end(), data.begin()))
    return std::unexpected(CodecError::not_quven());
  ContainerHeader h;
  if (size < 6) return truncated();
  h.version = load16(data, 4);
  if (h.version != 1) return std::unexpected(CodecError::unsupported("container version " + std::to_string(h.version)));
  if (size < 8) return truncated();
  const uint16_t flags = load16(data, 6);
  if (flags > (kFlagPacking | kFlagMetadata)) {
    char text[32];
    std::snprintf(text, sizeof text, "container flags 0x%04x", flags);
    return std::unexpected(CodecError::unsupported(text));
  }
  if (size < 22) return truncated();
  h.slices = load32(data, 8);
  h.rows = load32(data, 12);
  h.columns = load32(data, 16);
  h.bits = data[20];
  if (data[21] > 1) return corrupt("signedness flag");
  h.is_signed = data[21] == 1;
  if (size < 24) return truncated();
  if (load16(data, 22) != 0) return corrupt("reserved header field");
  if (size < kContainerPrefixBytes) return truncated();
  h.min_value = static_cast<int32_t>(load32(data, 24));
  h.max_symbol = load32(data, 28);
  h.slab = load16(data, 32);
  h.stripe = load16(data, 34);
  const uint32_t tile_count = load32(data, 36);
  const uint64_t header_len = kContainerPrefixBytes + load32(data, 40);
  if (const char* reason = check_geometry(h, tile_count, max_samples)) return corrupt(reason);
  if (size < header_len) return truncated();

  if (size < 112) return truncated();
  std::copy_n(data.begin() + 44, 16, h.model_2d.begin());
  std::copy_n(data.begin() + 60, 16, h.model_3d.begin());
  std::copy_n(data.begin() + 76, 32, h.sha256.begin());
  uint64_t pos = 112;
  // Reads stay below `size`, so `size - pos` never wraps.
  const uint32_t packing_length = load32(data, 108);
  if (size - pos < packing_length) return truncated();
  const std::span<const uint8_t> packing = data.subspan(pos, packing_length);
  pos += packing_length;
  if ((packing_length > 0) != ((flags & kFlagPacking) != 0)) return corrupt("packing flag and table disagree");
  if (size - pos < 4) return truncated();
  const uint32_t metadata_length = load32(data, pos);
  pos += 4;
  if (size - pos < metadata_length) return truncated();
  const std::span<const uint8_t> metadata = data.subspan(pos, metadata_length);
  pos += metadata_length;
  if ((metadata_length > 0) != ((flags & kFlagMetadata) != 0)) return corrupt("metadata flag and length disagree");

  h.tile_table.reserve(std::min<uint64_t>(tile_count, kTileTableReserve));
  uint64_t next_offset = 0;  // at most 2^32 lengths below 2^32 each: no overflow
  for (uint32_t i = 0; i < tile_count; ++i) {
    if (size - pos < kTileEntryBytes) return truncated();
    const TileEntry entry{load64(data, pos), load32(data, pos + 8), load32(data, pos + 12), load32(data, pos + 16)};
    pos += kTileEntryBytes;
    if (entry.offset != next_offset) return corrupt("tile table is not contiguous");
    next_offset += entry.length;
    h.tile_table.push_back(entry);
  }
  if (size - pos < 4) return truncated();
  const uint32_t header_crc = load32(data, pos);
  pos += 4;
  if (pos != header_len) return corrupt("header length");
  if (crc32c(data.first(pos - 4)) != header_crc) return corrupt("header checksum mismatch");

  h.packing_table.assign(packing.begin(), packing.end());
  h.metadata.assign(metadata.begin(), metadata.end());
  h.header_len = header_len;
  return h;
}

std::optional<uint32_t> container_rest_length(uint64_t packing_length, uint64_t metadata_length, uint64_t tile_count) {
  uint64_t rest = 0;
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
  const size_t start = out.size();
  out.reserve(start + kContainerPrefixBytes + *rest_length);
  store_bytes(out, kContainerMagic);
  store<uint16_t>(out, 1);
  store<uint16_t>(out, (packing_length > 0 ? kFlagPacking : 0) | (metadata_length > 0 ? kFlagMetadata : 0));
  store<uint32_t>(out, header.slices);
  store<uint32_t>(out, header.rows);
  store<uint32_t>(out, header.columns);
  store<uint8_t>(out, header.bits);
  store<uint8_t>(out, header.is_signed ? 1 : 0);
  store<uint16_t>(out, 0);
  store<uint32_t>(out, static_cast<uint32_t>(header.min_value));
  store<uint32_t>(out, header.max_symbol);
  store<uint16_t>(out, header.slab);
  store<uint16_t>(out, header.stripe);
  store<uint32_t>(out, static_cast<uint32_t>(tile_count));
  store<uint32_t>(out, *rest_length);
  store_bytes(out, header.model_2d);
  store_bytes(out, header.model_3d);
  store_bytes(out, header.sha256);
  store<uint32_t>(out, static_cast<uint32_t>(packing_length));
  store_bytes(out, header.packing_table);
  store<uint32_t>(out, static_cast<uint32_t>(metadata_length));
  store_bytes(out, header.metadata);
  for (const TileEntry& entry : header.tile_table) {
    store<uint64_t>(out, entry.offset);
    store<uint32_t>(out, entry.length);
    store<uint32_t>(out, entry.stream_crc);
    store<uint32_t>(out, entry.sample_crc);
  }
  store<uint32_t>(out, crc32c(std::span(out).subspan(start)));
}

std::vector<uint8_t> write_packing_table(std::span<const uint32_t> table) {
  if (table.empty()) fatal("a packing table lists at least one offset");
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
    context = (context & 1) << 1 | occurs;
  }
  return std::move(encoder).finish();
}

Result<std::vector<uint32_t>> read_packing_table(std::span<const uint8_t> stream, uint32_t max_symbol) {
  RangeDecoder decoder(stream);
  const uint32_t span = decoder.decode_bits(kSpanBits);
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
  if (table.size() != uint64_t{max_symbol} + 1 || table.empty() || table.back() != span || table.front() != 0)
    return corrupt("packing table does not match the header");
  return table;
}

}  // namespace quven
