/*
 * Round-trip and failure tests of encode_volume and decode_container. Two random models (seeds 1
 * and 2, scalar kernel) live in function statics, so their ids stay the same across tests. params
 * clones them into EncodeParams, and decode looks them up through both_models with verify on and a
 * cap of 2^34 samples. make_volume clamps generated values into the format range, and put with
 * mend_crc patches header fields while keeping the header CRC valid, so a test reaches the check
 * it targets. The tests cover the packing decision, the tile grid, independence from the thread
 * count, error precedence, model lookup, limits, SHA-256 and golden containers.
 */
#include "quven/codec/pipeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "codec/test_models.h"
#include "quven/codec/sha256.h"
#include "quven/codec/tile.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

using test_models::random_model;

const PredictorModel& model_2d() {
  // One static instance means every call returns the same model, and so the same id.
  static const PredictorModel m = random_model(false, Kernel::Scalar, 1);
  return m;
}
const PredictorModel& model_3d() {
  static const PredictorModel m = random_model(true, Kernel::Scalar, 2);
  return m;
}

EncodeParams params(uint16_t slab = 32, uint16_t stripe = 512, bool packing = true,
                    std::optional<uint64_t> threads = 1) {
  // Aggregate order: threads, 2-D model, 3-D model, slab, stripe, packing.
  return {threads, model_2d().clone(), model_3d().clone(), slab, stripe, packing};
}

const ModelList& both_models() {
  static const ModelList list({model_2d().clone(), model_3d().clone()});
  return list;
}

Result<Volume> decode(std::span<const uint8_t> data, std::optional<uint64_t> threads = 1, bool verify = true,
                      const ModelProvider& models = both_models(), uint64_t max_samples = uint64_t{1} << 34) {
  // verify turns on the SHA-256 comparison; see Sha256IsComparedOnlyWithVerify.
  return decode_container(data, {threads, &models, max_samples, verify});
}

template <typename T>
std::string message(const Result<T>& result) {
  return result ? "ok" : result.error().display();
}

// Samples from `value(i)` for every index, in the format's range.
Volume make_volume(uint64_t slices, uint64_t rows, uint64_t columns, uint8_t bits, bool is_signed,
                   const std::function<int64_t(uint64_t)>& value) {
  // Index i runs columns fastest, then rows, then slices, which is the same split smooth_volume
  // uses.
  std::vector<int32_t> samples(slices * rows * columns);
  const int64_t lo = Volume::format_min(bits, is_signed), hi = Volume::format_max(bits, is_signed);
  // Clamping keeps every sample valid, so the unchecked dereference of Volume::create below holds.
  for (uint64_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(std::clamp(value(i), lo, hi));
  return *Volume::create(slices, rows, columns, bits, is_signed, std::move(samples));
}

Volume random_volume(uint64_t slices, uint64_t rows, uint64_t columns, uint8_t bits, bool is_signed, uint64_t seed) {
  test_models::Random random(seed);
  const int64_t lo = Volume::format_min(bits, is_signed);
  return make_volume(slices, rows, columns, bits, is_signed,
                     [&](uint64_t) { return lo + static_cast<int64_t>(random.next() % (uint64_t{1} << bits)); });
}

// A ramp across columns, rows and slices with a little noise.
Volume smooth_volume(uint64_t slices, uint64_t rows, uint64_t columns, uint8_t bits) {
  test_models::Random random(7);
  return make_volume(slices, rows, columns, bits, false, [&](uint64_t i) {
    const uint64_t x = i % columns, y = i / columns % rows, z = i / columns / rows;
    // For x = 1, y = 2 and z = 0 the ramp gives 5 + 6 + 0 + 100 = 111, plus noise from
    // symmetric(3).
    return static_cast<int64_t>(5 * x + 3 * y + 11 * z) + random.symmetric(3) + 100;
  });
}

std::vector<uint8_t> encode(const Volume& volume, const EncodeParams& p = params(), std::string_view metadata = {}) {
  const auto bytes = reinterpret_cast<const uint8_t*>(metadata.data());
  Result<std::vector<uint8_t>> c = encode_volume(volume, {bytes, metadata.size()}, p);
  // On failure this records a test failure and returns an empty vector, so the caller keeps
  // running.
  EXPECT_TRUE(c) << c.error().display();
  return c ? *c : std::vector<uint8_t>{};
}

ContainerHeader header_of(std::span<const uint8_t> container) {
  // Dereferences without a check. Tests call it only on containers they expect to parse.
  return *parse_container_header(container, UINT64_MAX);
}

void expect_same(const Volume& got, const Volume& want) {
  EXPECT_EQ(got.slices(), want.slices());
  EXPECT_EQ(got.rows(), want.rows());
  EXPECT_EQ(got.columns(), want.columns());
  EXPECT_EQ(got.bits(), want.bits());
  EXPECT_EQ(got.is_signed(), want.is_signed());
  EXPECT_TRUE(got.samples() == want.samples());
}

void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, int size) {
  // Writes the low `size` bytes of value little-endian at offset `at`.
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Recomputes the header CRC after a patch that keeps the header's length.
void mend_crc(std::vector<uint8_t>& bytes) {
  // The header length is 44 plus the 32-bit little-endian value at bytes 40 to 43. For a value of
  // 100 the header is 144 bytes, and the CRC-32C of bytes 0 to 139 goes into bytes 140 to 143.
  const uint64_t length = 44 + (bytes[40] | bytes[41] << 8 | bytes[42] << 16 | uint64_t{bytes[43]} << 24);
  put(bytes, length - 4, crc32c(std::span(bytes).first(length - 4)), 4);
}

// Lowercase hex, to compare digests with the golden strings.
std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// The cases vary bit depth, signedness and tile sizes down to 1 by 1 and beyond the volume.
TEST(Pipeline, RoundTrips) {
  struct Case {
    const char* what;
    Volume volume;
    uint16_t slab, stripe;
  };
  test_models::Random random(3);
  const Case cases[] = {
      {"one sample", random_volume(1, 1, 1, 8, false, 1), 32, 512},
      {"random 12-bit", random_volume(3, 17, 5, 12, false, 2), 2, 6},
      {"signed 16-bit extremes", make_volume(4, 9, 1, 16, true, [&](uint64_t i) {
         // Cycles through the minimum, the maximum and a random value.
         return i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : random.symmetric(32768);
       }), 3, 4},
      {"signed 1-bit", random_volume(2, 3, 4, 1, true, 4), 1, 1},
      {"smooth 10-bit", smooth_volume(5, 12, 6, 10), 2, 5},
      {"packed unsigned", make_volume(3, 20, 7, 16, false, [](uint64_t i) { return 40000 + 97 * int64_t(i % 50); }),
       2, 8},
      {"packed signed", make_volume(2, 6, 3, 16, true, [](uint64_t i) { return -3000 + 1000 * int64_t(i % 7); }),
       32, 512},
  };
  for (const Case& c : cases) {
    const Result<Volume> back = decode(encode(c.volume, params(c.slab, c.stripe)));
    ASSERT_TRUE(back) << c.what << ": " << back.error().display();
    expect_same(*back, c.volume);
  }
}

TEST(Pipeline, OneSample) {
  const Volume v = make_volume(1, 1, 1, 16, true, [](uint64_t) { return -5; });
  const std::vector<uint8_t> c = encode(v);
  const ContainerHeader h = header_of(c);
  // min_value is the smallest sample, and every sample equals it, so the only symbol is 0.
  EXPECT_EQ(h.min_value, -5);
  EXPECT_EQ(h.max_symbol, 0u);
  EXPECT_TRUE(h.packing_table.empty());
  EXPECT_EQ(h.tile_table.size(), 1u);
  expect_same(*decode(c), v);
}

TEST(Pipeline, PackingDecision) {
  // `distinct` values: base + 0 .. distinct - 2, and base + span.
  const auto volume = [](int32_t base, uint32_t span, uint32_t distinct) {
    // The volume has 2 * distinct columns, so each value appears twice.
    return make_volume(1, 1, 2 * distinct, 16, false, [=](uint64_t i) {
      const uint64_t k = i % distinct;
      return base + static_cast<int64_t>(k + 1 == distinct ? span : k);
    });
  };
  struct Case {
    int32_t base;
    uint32_t span, distinct;
    bool packing;
    uint32_t max_symbol;  // packed exactly when below the span
  };
  const Case cases[] = {
      {1000, 63, 2, true, 63},   // span 63 is never packed
      {1000, 64, 48, true, 47},  // 4 * 48 = 192 < 3 * 65 = 195
      {1000, 64, 49, true, 64},  // 196 >= 195
      {1000, 64, 48, false, 64},
      {0, 65535, 2, true, 1},
  };
  for (const Case& c : cases) {
    const Volume v = volume(c.base, c.span, c.distinct);
    const std::vector<uint8_t> container = encode(v, params(32, 512, c.packing));
    const ContainerHeader h = header_of(container);
    EXPECT_EQ(h.min_value, c.base);
    EXPECT_EQ(h.max_symbol, c.max_symbol) << c.span << " " << c.distinct;
    // The packing table is present exactly when packing lowered max_symbol to distinct - 1. For
    // example, 48 values give 47.
    EXPECT_EQ(h.packing_table.empty(), c.max_symbol == c.span);
    expect_same(*decode(container), v);
  }
}

TEST(Pipeline, PackingTableMustMatchTheHeader) {
  // The values 3, 8, …, 78 are 16 distinct values over a span of 75, enough for packing.
  std::vector<uint8_t> c = encode(make_volume(1, 4, 4, 8, false, [](uint64_t i) { return 5 * int64_t(i % 16) + 3; }));
  const ContainerHeader h = header_of(c);
  ASSERT_FALSE(h.packing_table.empty());
  // Offset 28 holds max_symbol. Lowering it by one makes it disagree with the table's length, and
  // the mended CRC means the table check is the one that fires.
  put(c, 28, h.max_symbol - 1, 4);
  mend_crc(c);
  EXPECT_EQ(message(decode(c)), "corrupt container: packing table does not match the header");
}

// Tiles run slab by slab, with row stripes inside each slab, and the last slab and stripe take the
// remainder. For 5 slices, slab 2, 1000 rows and stripe 512, slabs of 2, 2 and 1 times stripes of
// 512 and 488 give 6 tiles.
TEST(Pipeline, TileGrid) {
  struct Case {
    uint64_t slices, rows, slab, stripe;
    std::vector<TileRect> tiles;
  };
  const Case cases[] = {
      {5, 1000, 2, 512,
       {{0, 0, 2, 512}, {0, 512, 2, 488}, {2, 0, 2, 512}, {2, 512, 2, 488}, {4, 0, 1, 512}, {4, 512, 1, 488}}},
      {3, 7, 32, 512, {{0, 0, 3, 7}}},
      {5, 1, 2, 1, {{0, 0, 2, 1}, {2, 0, 2, 1}, {4, 0, 1, 1}}},
      {1, 1, 1, 1, {{0, 0, 1, 1}}},
      {2, 3, 1, 2, {{0, 0, 1, 2}, {0, 2, 1, 1}, {1, 0, 1, 2}, {1, 2, 1, 1}}},
      {4, 4, 4, 4, {{0, 0, 4, 4}}},
      {1, 65536, 65535, 65535, {{0, 0, 1, 65535}, {0, 65535, 1, 1}}},
  };
  for (const Case& c : cases) {
    const std::vector<TileRect> grid = build_tile_grid(c.slices, c.rows, c.slab, c.stripe);
    ASSERT_EQ(grid.size(), c.tiles.size()) << c.slices << " " << c.rows << " " << c.slab << " " << c.stripe;
    for (size_t i = 0; i < grid.size(); ++i) {
      EXPECT_EQ(grid[i].first_slice, c.tiles[i].first_slice);
      EXPECT_EQ(grid[i].first_row, c.tiles[i].first_row);
      EXPECT_EQ(grid[i].slices, c.tiles[i].slices);
      EXPECT_EQ(grid[i].rows, c.tiles[i].rows);
    }
  }
  // build_tile_grid throws FatalError on a zero size, whereas encode_volume reports an error
  // instead.
  EXPECT_THROW(build_tile_grid(1, 1, 0, 1), FatalError);
  EXPECT_THROW(build_tile_grid(1, 1, 1, 0), FatalError);
}

TEST(Pipeline, GridsAgainstDimensionsRoundTrip) {
  const Volume v = smooth_volume(5, 9, 4, 12);
  for (const uint16_t slab : {1, 2, 4, 5, 6})
    for (const uint16_t stripe : {1, 3, 8, 9, 100}) {
      const std::vector<uint8_t> c = encode(v, params(slab, stripe));
      // ceil(5 / slab) * ceil(9 / stripe). For example, slab 2 and stripe 8 give 3 * 2 = 6 tiles.
      EXPECT_EQ(header_of(c).tile_table.size(), ((5 + slab - 1) / slab) * ((9 + stripe - 1) / stripe));
      const Result<Volume> back = decode(c);
      ASSERT_TRUE(back) << slab << " " << stripe << ": " << back.error().display();
      expect_same(*back, v);
    }
}

// Includes nullopt and 0 next to explicit counts; all must give the same result.
const std::optional<uint64_t> kThreadOptions[] = {std::nullopt, 0, 1, 2, 7};

TEST(Pipeline, BytesDoNotDependOnThreads) {
  // 3 slabs of 2 slices times 5 stripes of 8 rows make 15 tiles.
  const Volume v = smooth_volume(6, 40, 16, 12);  // 15 tiles
  const std::vector<uint8_t> reference = encode(v, params(2, 8, true, 1));
  EXPECT_EQ(header_of(reference).tile_table.size(), 15u);
  for (const std::optional<uint64_t> threads : kThreadOptions) {
    // Encoded bytes must be identical for every thread option.
    EXPECT_EQ(encode(v, params(2, 8, true, threads)), reference);
    const Result<Volume> back = decode(reference, threads);
    ASSERT_TRUE(back) << back.error().display();
    expect_same(*back, v);
  }
}

// Large enough for the sample passes to run in several chunks; the minimum
// and the maximum occur only in different ones.
TEST(Pipeline, SamplePassesInChunks) {
  for (const uint16_t step : {1, 13}) {  // 13: packed
    // 4 * 128 * 256 = 131072 samples. Sample 7 holds the maximum and sample 100000 the minimum of
    // 2.
    const Volume v = make_volume(4, 128, 256, 16, false, [&](uint64_t i) {  // two chunks
      return i == 100000 ? 2 : i == 7 ? (step == 1 ? 600 : 13002) : 100 + step * int64_t(i % 500);
    });
    const std::vector<uint8_t> reference = encode(v, params(2, 32, true, 1));
    const ContainerHeader h = header_of(reference);
    EXPECT_EQ(h.min_value, 2);
    EXPECT_EQ(h.packing_table.empty(), step == 1);
    // With step 1 the values 100 to 599 plus 600 give 600 - 2 = 598, unpacked. With step 13 there
    // are 502 distinct values, so packing gives 501.
    EXPECT_EQ(h.max_symbol, step == 1 ? 598u : 501u);
    EXPECT_EQ(encode(v, params(2, 32, true, std::nullopt)), reference);
    expect_same(*decode(reference, std::nullopt), v);
  }
}

TEST(Pipeline, FirstErrorIsTheLowestDamagedTile) {
  const std::vector<uint8_t> good = encode(smooth_volume(6, 40, 16, 12), params(2, 8));
  const ContainerHeader h = header_of(good);
  const auto damage = [&](std::vector<uint8_t>& c, size_t tile) {
    // Tile offsets count from the end of the header. This flips one bit in the middle of the
    // tile's stream.
    c[h.header_len + h.tile_table[tile].offset + h.tile_table[tile].length / 2] ^= 0x10;
  };
  std::vector<uint8_t> two_and_five = good, five = good;
  damage(two_and_five, 2);
  damage(two_and_five, 5);
  damage(five, 5);
  for (const std::optional<uint64_t> threads : kThreadOptions) {
    // Whatever the thread count, the lowest damaged tile is reported: 2, not 5.
    EXPECT_EQ(message(decode(two_and_five, threads)), "checksum mismatch in stream of tile 2");
    EXPECT_EQ(message(decode(five, threads)), "checksum mismatch in stream of tile 5");
  }
}

TEST(Pipeline, TileDataMustBePresent) {
  const Volume v = smooth_volume(2, 10, 5, 8);
  const std::vector<uint8_t> c = encode(v, params(1, 4));
  // Dropping the last byte of the final stream is reported as truncation.
  EXPECT_EQ(message(decode(std::span(c).first(c.size() - 1))), "container is truncated");
  std::vector<uint8_t> longer = c;
  longer.insert(longer.end(), {0xAB, 0, 7});
  expect_same(*decode(longer), v);  // bytes after the last stream are ignored
}

TEST(Pipeline, UnknownModels) {
  const std::vector<uint8_t> c = encode(smooth_volume(2, 4, 4, 8));
  const std::string missing_2d = "model " + format_model_id(model_2d().id) + " is not available";
  const std::string missing_3d = "model " + format_model_id(model_3d().id) + " is not available";
  const ModelList none({}), only_2d({model_2d().clone()}), only_3d({model_3d().clone()});
  // Both models are missing, and the 2-D one is reported.
  EXPECT_EQ(message(decode(c, 1, true, none)), missing_2d);  // the 2-D model is looked up first
  EXPECT_EQ(message(decode(c, 1, true, only_3d)), missing_2d);
  EXPECT_EQ(message(decode(c, 1, true, only_2d)), missing_3d);
}

TEST(Pipeline, ModelRoles) {
  const Volume v = smooth_volume(3, 4, 4, 8);
  const std::string refused = "invalid volume: the 3-D role needs a 3-D model file when tiles hold more than one slice";
  const std::string mismatch = "corrupt container: model kinds do not match their roles";
  // Builds params that put the given models in each role.
  const auto with = [](const PredictorModel& role_2d, const PredictorModel& role_3d, uint16_t slab) {
    EncodeParams p = params(slab);
    p.model_2d = role_2d.clone();
    p.model_3d = role_3d.clone();
    return p;
  };
  // A 3-D model codes the first slices, but decoding refuses the pair.
  EXPECT_EQ(message(decode(encode(v, with(model_3d(), model_3d(), 2)))), mismatch);
  // A 2-D model in the 3-D role can code only tiles of one slice.
  EXPECT_EQ(message(encode_volume(v, {}, with(model_2d(), model_2d(), 2))), refused);
  // With slab 0 the tile-size error comes out, not the role error.
  EXPECT_EQ(message(encode_volume(v, {}, with(model_2d(), model_2d(), 0))),
            "invalid volume: tile dimensions must be positive");
  // A slab of 1 lets the encode succeed, but decoding still refuses 2-D models in both roles.
  EXPECT_EQ(message(decode(encode(v, with(model_2d(), model_2d(), 1)))), mismatch);
  const Volume one_slice = smooth_volume(1, 4, 4, 8);
  EXPECT_EQ(message(decode(encode(one_slice, with(model_2d(), model_2d(), 32)))), mismatch);
}

TEST(Pipeline, RequestChecks) {
  const Volume v = smooth_volume(1, 2, 2, 8);
  // Exactly kMaxMetadataBytes is allowed, and one byte more is refused.
  const std::vector<uint8_t> limit(kMaxMetadataBytes, 'm');
  const std::vector<uint8_t> over(kMaxMetadataBytes + 1, 'm');
  // The metadata limit is reported before the zero slab.
  EXPECT_EQ(message(encode_volume(v, over, params(0))), "invalid volume: metadata larger than 16 MiB");
  EXPECT_EQ(message(encode_volume(v, {}, params(0))), "invalid volume: tile dimensions must be positive");
  EXPECT_EQ(message(encode_volume(v, {}, params(1, 0))), "invalid volume: tile dimensions must be positive");
  const Result<std::vector<uint8_t>> c = encode_volume(v, limit, params());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(header_of(*c).metadata == limit);
  expect_same(*decode(*c), v);
}

TEST(Pipeline, TooManyTilesForTheHeader) {
  // 20 * T + 76 reaches 2^32 at T = 214748361 (one row per tile).
  const uint64_t rows = 214748361;
  // One column of zero samples, so params(1, 1) gives one tile per row.
  const Volume v = *Volume::create(1, rows, 1, 8, false, std::vector<int32_t>(rows));
  EXPECT_EQ(message(encode_volume(v, {}, params(1, 1))), "invalid volume: too many tiles for the container header");
}

TEST(Pipeline, VolumeSha256) {
  const Volume v = make_volume(1, 1, 3, 16, true, [](uint64_t i) { return std::array{-1, 258, -32768}[i]; });
  // Each sample counts as 16 bits little-endian: -1 becomes FF FF, 258 becomes 02 01 and -32768
  // becomes 00 80.
  const uint8_t bytes[] = {0xFF, 0xFF, 0x02, 0x01, 0x00, 0x80};
  EXPECT_EQ(volume_sha256(v), sha256_digest(bytes));
  // Beyond one 4096-sample piece the digest is still that of the whole string.
  const Volume big = random_volume(1, 100, 100, 9, false, 5);
  std::vector<uint8_t> all;
  // 9-bit samples still take two bytes each.
  for (const int32_t s : big.samples()) all.insert(all.end(), {uint8_t(s), uint8_t(s >> 8)});
  EXPECT_EQ(volume_sha256(big), sha256_digest(all));
  EXPECT_EQ(header_of(encode(big)).sha256, sha256_digest(all));
}

TEST(Pipeline, Sha256IsComparedOnlyWithVerify) {
  const Volume v = smooth_volume(2, 5, 5, 8);
  std::vector<uint8_t> c = encode(v);
  // Byte 76 lies in the SHA-256 field. The mended CRC leaves only the verify step to notice.
  c[76] ^= 1;  // the SHA-256 field
  mend_crc(c);
  expect_same(*decode(c, 1, false), v);
  EXPECT_EQ(message(decode(c, 1, true)), "checksum mismatch in volume SHA-256");
}

TEST(Pipeline, OutputTooLargeToAllocate) {
  std::vector<uint8_t> c = encode(make_volume(1, 1, 1, 8, false, [](uint64_t) { return 9; }));
  // 65535 x 65535 x (2^32 - 1) samples in one tile: the header is sound.
  put(c, 8, 65535, 4);
  put(c, 12, 65535, 4);
  put(c, 16, UINT32_MAX, 4);
  put(c, 32, 65535, 2);
  put(c, 34, 65535, 2);
  mend_crc(c);
  // Under the default 2^34 cap the size is refused as corrupt dimensions.
  EXPECT_EQ(message(decode(c)), "corrupt container: volume dimensions");
  // With no cap the allocation itself fails and reports the sample count.
  EXPECT_EQ(message(decode(c, 1, true, both_models(), UINT64_MAX)),
            "cannot allocate " + std::to_string(uint64_t{65535} * 65535 * UINT32_MAX) + " samples");
}

TEST(Pipeline, DecodedValuesOutsideTheFormat) {
  // One tile of multiples of 4 up to 252, packed; a table of multiples of 5
  // with matching tile checksums then maps the top symbols past 255.
  const Volume v = make_volume(1, 16, 16, 8, false, [](uint64_t i) { return 4 * int64_t(i % 64); });
  const std::vector<uint8_t> c = encode(v);
  ContainerHeader h = header_of(c);
  ASSERT_EQ(h.max_symbol, 63u);
  std::vector<uint32_t> table;
  for (uint32_t s = 0; s < 64; ++s) table.push_back(5 * s);
  h.packing_table = write_packing_table(table);
  std::vector<int32_t> symbols;
  // Each symbol is the index into the packed table of multiples of 4.
  for (const int32_t s : v.samples()) symbols.push_back(s / 4);
  // Recomputes the tile's sample CRC under the forged table so that the tile check passes. Symbols
  // from 52 up map to 260 and more, above 255.
  h.tile_table[0].sample_crc = tile_sample_crc(symbols, {table, 0, 63});
  std::vector<uint8_t> forged;
  write_container_header(h, forged);
  // Appends the original tile streams after the rewritten header.
  forged.insert(forged.end(), c.begin() + static_cast<ptrdiff_t>(header_of(c).header_len), c.end());
  EXPECT_EQ(message(decode(forged)), "corrupt container: decoded values outside the declared format");
}

// Containers of small volumes coded with models the test builds, so they
// stay the same when the built-in models change. Either kernel writes the
// same bytes.
TEST(Pipeline, GoldenContainers) {
  struct Case {
    const char* what;
    Volume volume;
    EncodeParams params;
    std::string_view metadata;
    const char* sha256;
  };
  const Case cases[] = {
      {"one sample", make_volume(1, 1, 1, 12, false, [](uint64_t) { return 1234; }), params(), "",
       "9287ffbcb17f77acc58e7918ea47e7ddb7ffcb05c9427f0642118e7d8b62b804"},
      {"three tiles with metadata", smooth_volume(2, 9, 7, 10), params(32, 4), "golden",
       "c04b566b5d9066eee77cba64fccc64c00a6aac7f9da08bccf0e2ad3a11dc076f"},
      {"packed signed, two slabs",
       make_volume(3, 8, 8, 12, true, [](uint64_t i) { return -2048 + 16 * int64_t((i * 5 + i / 8) % 40); }),
       params(2, 512), "",
       "aac28a429915469ebd3b36139f0aefbf768615a9aa31b4bc702913a8ab47d7f8"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> container = encode(c.volume, c.params, c.metadata);
    // Compares against fixed digests of the whole container.
    EXPECT_EQ(hex(sha256_digest(container)), c.sha256) << c.what;
    EncodeParams avx2 = c.params;
    // Same seeds with the Avx2 kernel; the container bytes must not change.
    avx2.model_2d = random_model(false, Kernel::Avx2, 1);
    avx2.model_3d = random_model(true, Kernel::Avx2, 2);
    EXPECT_EQ(encode(c.volume, avx2, c.metadata), container) << c.what;
    expect_same(*decode(container), c.volume);
  }
}

}  // namespace
}  // namespace quven
