/*
 * Tests the container header parser against containers written by encode_volume, and the
 * packing-table coder. Two cached containers are patched field by field in little-endian order:
 * one dense and without tables, the other with a packing table and metadata. Because the header
 * CRC is recomputed over the unpatched header length, each patch reaches exactly one check, and
 * parse_message turns the result into the text the cases compare. Further tests cover the magic,
 * truncation at every cut, the sample limit, the 32-bit bound on the rest length, and packing
 * streams written by hand.
 */
#include "quven/codec/container.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec/test_models.h"
#include "quven/codec/pipeline.h"
#include "quven/entropy/range_coder.h"
#include "quven/platform/crc32c.h"

namespace quven {
namespace {

// A sample limit that no test volume reaches.
constexpr uint64_t kNoLimit = UINT64_MAX;

// Returns "ok" on success and otherwise the error's display text, so cases compare plain strings.
std::string parse_message(std::span<const uint8_t> data, uint64_t max_samples = kNoLimit) {
  const Result<ContainerHeader> header = parse_container_header(data, max_samples);
  return header ? "ok" : header.error().display();
}

// Encodes an 8-bit unsigned volume with two seeded scalar test models; the metadata text is passed
// as raw bytes, and the result is dereferenced, so only valid inputs belong here.
std::vector<uint8_t> encode(uint64_t slices, uint64_t rows, uint64_t columns, std::vector<int32_t> samples,
                            uint16_t slab, uint16_t stripe, std::string_view metadata = {}) {
  const Volume volume = *Volume::create(slices, rows, columns, 8, false, std::move(samples));
  const EncodeParams params{1, test_models::random_model(false, Kernel::Scalar, 1),
                            test_models::random_model(true, Kernel::Scalar, 2), slab, stripe, true};
  const auto bytes = reinterpret_cast<const uint8_t*>(metadata.data());
  return *encode_volume(volume, {bytes, metadata.size()}, params);
}

// 5 slices of 1000 x 3 dense 8-bit samples, slab 2 and stripe 512: 6 tiles,
// no packing table, no metadata.
const std::vector<uint8_t>& plain() {
  static const std::vector<uint8_t> c = [] {
    std::vector<int32_t> samples(5 * 1000 * 3);
    // Values spread over 0..255, which the header reports as min_value 0 and max_symbol 255.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 7 + i / 3) % 256);
    return encode(5, 1000, 3, std::move(samples), 2, 512);
  }();
  return c;
}

// Multiples of 4 only, so the histogram is packed; with metadata.
const std::vector<uint8_t>& packed() {
  static const std::vector<uint8_t> c = [] {
    std::vector<int32_t> samples(3 * 40 * 5);
    // Only the 64 multiples of 4 from 0 to 252 occur, so symbols 0..63 map back through a table
    // ending at 252.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(4 * ((i + i / 5) % 64));
    return encode(3, 40, 5, std::move(samples), 32, 16, "patient");
  }();
  return c;
}

// Parses an unpatched container; the result is dereferenced, so only valid containers are passed.
uint64_t header_len(const std::vector<uint8_t>& container) {
  return parse_container_header(container, kNoLimit)->header_len;
}

// Writes the low size bytes of value little-endian at offset at; get reads them back the same way.
void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const std::vector<uint8_t>& bytes, uint64_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// Recomputes the header CRC at its place in the unpatched container, so that
// a patch shows only its own fault.
void mend_crc(std::vector<uint8_t>& bytes, uint64_t length) {
  // The header CRC is crc32c over every header byte before it, stored in the header's last four
  // bytes.
  put(bytes, length - 4, crc32c(std::span(bytes).first(length - 4)), 4);
}

TEST(Container, ParsesWhatTheEncoderWrote) {
  const Result<ContainerHeader> h = parse_container_header(plain(), kNoLimit);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->version, 1);
  EXPECT_EQ(h->slices, 5u);
  EXPECT_EQ(h->rows, 1000u);
  EXPECT_EQ(h->columns, 3u);
  EXPECT_EQ(h->bits, 8);
  EXPECT_FALSE(h->is_signed);
  EXPECT_EQ(h->min_value, 0);
  EXPECT_EQ(h->max_symbol, 255u);
  EXPECT_EQ(h->slab, 2);
  EXPECT_EQ(h->stripe, 512);
  EXPECT_TRUE(h->packing_table.empty());
  EXPECT_TRUE(h->metadata.empty());
  // 5 slices in slabs of 2 give 3 and 1000 rows in stripes of 512 give 2, so 3 x 2 = 6 tiles.
  ASSERT_EQ(h->tile_table.size(), 6u);  // ceil(5 / 2) * ceil(1000 / 512)
  // 120 fixed bytes plus 20 per tile entry, since both the packing table and the metadata are
  // empty.
  EXPECT_EQ(h->header_len, 120u + 20 * 6);
  uint64_t offset = 0;
  // Tile offsets count from the end of the header and run back to back, each stream's CRC matches
  // its bytes, and together the streams end exactly at the end of the container.
  for (const TileEntry& e : h->tile_table) {
    EXPECT_EQ(e.offset, offset);
    const auto stream = std::span(plain()).subspan(h->header_len + e.offset, e.length);
    EXPECT_EQ(e.stream_crc, crc32c(stream));
    offset += e.length;
  }
  EXPECT_EQ(h->header_len + offset, plain().size());
  // rest_length counts the header after its first 44 bytes.
  EXPECT_EQ(get(plain(), 40, 4), h->header_len - 44);  // rest_length

  const Result<ContainerHeader> p = parse_container_header(packed(), kNoLimit);
  ASSERT_TRUE(p) << p.error().display();
  // Flag bit 1 marks the packing table and bit 2 the metadata.
  EXPECT_EQ(get(packed(), 6, 2), 3u);  // both flags
  EXPECT_EQ(p->max_symbol, 63u);
  EXPECT_EQ(std::string(p->metadata.begin(), p->metadata.end()), "patient");
  // The packing table and the 7 metadata bytes add their lengths to the fixed part.
  EXPECT_EQ(p->header_len, 120 + p->packing_table.size() + 7 + 20 * p->tile_table.size());
  // The table maps symbol 63 back to 252, the largest sample.
  EXPECT_EQ(read_packing_table(p->packing_table, p->max_symbol)->back(), 252u);
}

// Mended cases show which check rejects a field and, where two faults are combined, which check
// runs first; unmended cases show that the CRC covers the changed byte.
TEST(Container, EveryHeaderCheckAndText) {
  using Patch = std::function<void(std::vector<uint8_t>&)>;
  // Writes value into size bytes at a header offset. Offsets used below: version 4, flags 6,
  // slices 8, rows 12, columns 16, bits 20, signedness 21, reserved 22, min_value 24, max_symbol
  // 28, slab 32, stripe 34, tile count 36, rest_length 40, packing length 108.
  const auto field = [](uint64_t at, uint64_t value, int size) -> Patch {
    return [=](std::vector<uint8_t>& b) { put(b, at, value, size); };
  };
  // Applies two patches in turn, to show which of two faults is reported first.
  const auto both = [](Patch a, Patch b) -> Patch {
    return [=](std::vector<uint8_t>& bytes) {
      a(bytes);
      b(bytes);
    };
  };
  // The tile table ends where the 4-byte CRC begins, 20 bytes per entry.
  const uint64_t table = header_len(plain()) - 4 - 20 * 6;  // first tile entry
  // The packed container's packing-table length; the metadata length field at 112 + packed_p and
  // the metadata at 116 + packed_p shift by it.
  const uint64_t packed_p = get(packed(), 108, 4);
  struct Case {
    const char* what;
    const std::vector<uint8_t>& container;
    Patch patch;
    bool mend;
    const char* message;
  };
  // Flag bits other than 1 and 2 are unsupported. Bits must lie in 1..16, min_value must not be
  // negative, and for 8 bits min_value + max_symbol may reach 255 but not 256. The tile count must
  // equal the 6 tiles of the tiling. A rest_length beyond the data reads as truncation, while one
  // that disagrees by 4 with the parsed sections is a header length error.
  const Case cases[] = {
      {"version 2", plain(), field(4, 2, 2), true, "unsupported: container version 2"},
      {"flags 4", plain(), field(6, 4, 2), true, "unsupported: container flags 0x0004"},
      {"flags 0x8000", plain(), field(6, 0x8000, 2), true, "unsupported: container flags 0x8000"},
      {"flags 3 pass the flags step", plain(), field(6, 3, 2), true,
       "corrupt container: packing flag and table disagree"},
      {"signedness before dimensions", plain(), both(field(21, 2, 1), field(8, 0, 4)), true,
       "corrupt container: signedness flag"},
      {"reserved before dimensions", plain(), both(field(22, 1, 2), field(8, 0, 4)), true,
       "corrupt container: reserved header field"},
      {"zero slices", plain(), field(8, 0, 4), true, "corrupt container: volume dimensions"},
      {"zero rows", plain(), field(12, 0, 4), true, "corrupt container: volume dimensions"},
      {"zero columns", plain(), field(16, 0, 4), true, "corrupt container: volume dimensions"},
      {"product overflows", plain(),
       both(field(8, UINT32_MAX, 4), both(field(12, UINT32_MAX, 4), field(16, UINT32_MAX, 4))), true,
       "corrupt container: volume dimensions"},
      {"bits 0", plain(), field(20, 0, 1), true, "corrupt container: sample format or tiling"},
      {"bits 17", plain(), field(20, 17, 1), true, "corrupt container: sample format or tiling"},
      {"slab 0", plain(), field(32, 0, 2), true, "corrupt container: sample format or tiling"},
      {"stripe 0", plain(), field(34, 0, 2), true, "corrupt container: sample format or tiling"},
      {"min_value -1", plain(), field(24, UINT32_MAX, 4), true, "corrupt container: value mapping"},
      {"200 + 56 > 255", plain(), both(field(24, 200, 4), field(28, 56, 4)), true,
       "corrupt container: value mapping"},
      {"200 + 55 passes", plain(), both(field(24, 200, 4), field(28, 55, 4)), true, "ok"},
      {"max_symbol 2^31", plain(), both(field(20, 16, 1), field(28, uint64_t{1} << 31, 4)), true,
       "corrupt container: value mapping"},
      {"tile count 5", plain(), field(36, 5, 4), true, "corrupt container: tile count does not match the tiling"},
      {"tile count 7", plain(), field(36, 7, 4), true, "corrupt container: tile count does not match the tiling"},
      {"rest_length past the data", plain(), field(40, UINT32_MAX, 4), true, "container is truncated"},
      {"rest_length 4 larger", plain(), field(40, get(plain(), 40, 4) + 4, 4), true,
       "corrupt container: header length"},
      {"rest_length 4 smaller", plain(), field(40, get(plain(), 40, 4) - 4, 4), true,
       "corrupt container: header length"},
      {"flags 1 without a table", plain(), field(6, 1, 2), true, "corrupt container: packing flag and table disagree"},
      {"flags 2 without metadata", plain(), field(6, 2, 2), true,
       "corrupt container: metadata flag and length disagree"},
      {"table without flag 1", packed(), field(6, 2, 2), true, "corrupt container: packing flag and table disagree"},
      {"metadata without flag 2", packed(), field(6, 1, 2), true,
       "corrupt container: metadata flag and length disagree"},
      {"packing length past the data", plain(), field(108, UINT32_MAX, 4), true, "container is truncated"},
      {"metadata length past the data", packed(), field(112 + packed_p, UINT32_MAX, 4), true,
       "container is truncated"},
      {"first offset 1", plain(), field(table, 1, 8), true, "corrupt container: tile table is not contiguous"},
      {"second offset 1 short", plain(), field(table + 20, get(plain(), table + 8, 4) - 1, 8), true,
       "corrupt container: tile table is not contiguous"},
      {"model_2d", plain(), field(44, get(plain(), 44, 1) ^ 1, 1), false,
       "corrupt container: header checksum mismatch"},
      {"model_3d", plain(), field(75, get(plain(), 75, 1) ^ 0x80, 1), false,
       "corrupt container: header checksum mismatch"},
      {"sha256", plain(), field(100, get(plain(), 100, 1) ^ 4, 1), false,
       "corrupt container: header checksum mismatch"},
      {"metadata", packed(), field(116 + packed_p, 'P', 1), false, "corrupt container: header checksum mismatch"},
      {"a tile CRC", plain(), field(table + 12, get(plain(), table + 12, 1) ^ 1, 1), false,
       "corrupt container: header checksum mismatch"},
      {"the header CRC", plain(), field(header_len(plain()) - 1, get(plain(), header_len(plain()) - 1, 1) ^ 1, 1),
       false, "corrupt container: header checksum mismatch"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.container;
    c.patch(bytes);
    // The CRC goes where the unpatched header ends, since a patched length field could move the
    // parsed end.
    if (c.mend) mend_crc(bytes, header_len(c.container));
    EXPECT_EQ(parse_message(bytes), c.message) << c.what;
  }
}

TEST(Container, MagicAndShortData) {
  const std::vector<uint8_t>& c = plain();
  // Empty input, three bytes, or any changed magic byte all read as "not a Quven container"; the
  // magic alone reads as truncated.
  EXPECT_EQ(parse_message({}), "not a Quven container");
  EXPECT_EQ(parse_message(std::span(c).first(3)), "not a Quven container");
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = c;
    bytes[i] ^= 0x20;
    EXPECT_EQ(parse_message(bytes), "not a Quven container") << i;
  }
  EXPECT_EQ(parse_message(kContainerMagic), "container is truncated");
  // A cut anywhere before the end of the header; the fields before the cut
  // are all sound.
  for (const std::vector<uint8_t>* container : {&plain(), &packed()})
    for (uint64_t n = 4; n < header_len(*container); ++n)
      EXPECT_EQ(parse_message(std::span(*container).first(n)), "container is truncated") << n;
}

TEST(Container, HeaderAloneOrWithExtraBytesParses) {
  const std::vector<uint8_t>& c = plain();
  // Missing tile streams and extra bytes after them are both accepted, since parsing needs only
  // the header bytes.
  EXPECT_EQ(parse_message(std::span(c).first(header_len(c))), "ok");
  std::vector<uint8_t> longer = c;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(parse_message(longer), "ok");
}

// The limit applies to slices x rows x columns, here 15000, and is inclusive.
TEST(Container, SampleLimit) {
  const uint64_t samples = 5 * 1000 * 3;
  EXPECT_EQ(parse_message(plain(), samples), "ok");
  EXPECT_EQ(parse_message(plain(), samples - 1), "corrupt container: volume dimensions");
}

// The rest length is 76 + packing length + metadata length + 20 per tile and must fit in 32 bits:
// 214748360 tiles give 4294967276, and one more gives 2^32 + 4. Sums that wrap 64 bits, through
// the tile product or the two lengths, are rejected too.
TEST(Container, RestLengthFitsInThirtyTwoBits) {
  EXPECT_EQ(container_rest_length(0, 0, 0), 76u);
  EXPECT_EQ(container_rest_length(3, 7, 6), 76u + 3 + 7 + 120);
  EXPECT_EQ(container_rest_length(UINT32_MAX - 76, 0, 0), UINT32_MAX);
  EXPECT_EQ(container_rest_length(UINT32_MAX - 75, 0, 0), std::nullopt);
  EXPECT_EQ(container_rest_length(0, 0, 214748361), std::nullopt);  // 20 * T + 76 = 2^32 + 4
  EXPECT_EQ(container_rest_length(0, 0, 214748360), 4294967276u);
  EXPECT_EQ(container_rest_length(0, 0, uint64_t{1} << 62), std::nullopt);  // 20 * T wraps 64 bits
  EXPECT_EQ(container_rest_length(UINT64_MAX, 1, 0), std::nullopt);
}

// A packing-table stream with the span and the decisions given, coded with
// the table's context rule; lets a test write streams no volume produces.
std::vector<uint8_t> packing_stream(uint32_t span, const std::vector<bool>& decisions) {
  // The span goes first as 17 raw bits, then one decision for each value 0..span. Each decision is
  // coded with one of four adaptive models, chosen by the two previous decisions, which are taken
  // as 0 at the start.
  RangeEncoder encoder(0);
  encoder.encode_bits(span, 17);
  BitModel models[4];
  uint32_t context = 0;
  for (const bool d : decisions) {
    encoder.encode_bit(models[context], d);
    // Shifts the last decision up and adds the new one, keeping only the latest two.
    context = (context & 1) << 1 | d;
  }
  return std::move(encoder).finish();
}

TEST(PackingTable, RoundTrips) {
  std::vector<uint32_t> every_third;
  for (uint32_t i = 0; i <= 65535; i += 3) every_third.push_back(i);
  const std::vector<std::vector<uint32_t>> tables = {{0}, {0, 1}, {0, 2, 3, 9, 10, 11, 64}, {0, 65535}, every_third};
  for (const auto& table : tables) {
    const std::vector<uint8_t> stream = write_packing_table(table);
    // The writer's stream must match the hand-built one bit for bit: the span is the table's last
    // value, and a decision is true exactly at the table's values.
    EXPECT_EQ(stream, packing_stream(table.back(), [&] {
                std::vector<bool> d(table.back() + 1, false);
                for (uint32_t t : table) d[t] = true;
                return d;
              }()));
    // The expected symbol count is passed as max_symbol = size - 1.
    const auto read = read_packing_table(stream, static_cast<uint32_t>(table.size() - 1));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, table);
  }
}

TEST(PackingTable, StreamErrors) {
  const std::vector<uint32_t> table = {0, 3, 4, 70};
  // A 4-value table, whose stream is also tried with one byte added and one removed.
  const std::vector<uint8_t> good = write_packing_table(table);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  struct Case {
    std::vector<uint8_t> stream;
    uint32_t max_symbol;
    const char* message;
  };
  // The span may reach 65536 but not 65537, and the stream must be consumed exactly. good holds 4
  // values, so only max_symbol 3 matches. An empty table, one that skips 0 ({1, 3} for span 3) and
  // one that ends before the span ({0, 1} for span 3) are rejected even where the count fits.
  const Case cases[] = {
      {good, 3, "ok"},
      {packing_stream(65537, {}), 0, "corrupt container: packing table span out of range"},
      {packing_stream(65536, std::vector<bool>(65537, true)), 65536, "ok"},
      {longer, 3, "corrupt container: packing table stream"},
      {shorter, 3, "corrupt container: packing table stream"},
      {good, 2, "corrupt container: packing table does not match the header"},  // one offset more than max_symbol + 1
      {good, 4, "corrupt container: packing table does not match the header"},
      {packing_stream(0, {false}), 0, "corrupt container: packing table does not match the header"},  // empty
      {packing_stream(3, {false, true, false, true}), 1, "corrupt container: packing table does not match the header"},
      {packing_stream(3, {true, true, false, false}), 1, "corrupt container: packing table does not match the header"},
  };
  // Each stream is read with its own max_symbol, and the outcome is compared as text.
  for (const Case& c : cases) {
    const auto read = read_packing_table(c.stream, c.max_symbol);
    EXPECT_EQ(read ? "ok" : read.error().display(), c.message);
  }
}

}  // namespace
}  // namespace quven
