/*
 * Tests the tile coder end to end. A volume is cut into tiles of whole rows, every tile is
 * encoded, and the streams are laid out as a container's tile table and data. Each tile is then
 * decoded and compared with its own samples. Further tests check that streams are byte-identical
 * across network kernels, that they match a plainly written encoder, how the 2-D and 3-D model
 * roles are used, and the bit layout of the first sample. They also cover the sample checksum, and
 * the decode errors raised for changed bytes, wrong checksums, out-of-range values and impossible
 * tile sizes.
 */
#include "quven/codec/tile.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "codec/test_models.h"
#include "quven/codec/context.h"
#include "quven/codec/residual.h"
#include "quven/platform/cpu.h"
#include "quven/platform/crc32c.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

using test_models::random_model;
using test_models::zero_model;

// Samples are stored slice-major: sample (z, y, x) sits at index (z * rows + y) * columns + x.
struct Shape {
  uint64_t slices, rows, columns;
};

// Volume symbols: random in 0 to max_symbol, or a smooth ramp with a little noise.
std::vector<int32_t> make_symbols(const Shape& shape, int64_t max_symbol, bool smooth, uint64_t seed) {
  // The splitmix generator from test_models, so a given seed yields the same volume on every
  // platform.
  test_models::Random random(seed);
  std::vector<int32_t> symbols(shape.slices * shape.rows * shape.columns);
  for (uint64_t z = 0; z < shape.slices; ++z)
    for (uint64_t y = 0; y < shape.rows; ++y)
      for (uint64_t x = 0; x < shape.columns; ++x) {
        // A draw is taken for every sample even in smooth mode. The result lies in [0,
        // max_symbol].
        int64_t v = static_cast<int64_t>(random.next() % static_cast<uint64_t>(max_symbol + 1));
        // Smooth mode: a ramp 3x + 2y + 5z with noise in [-2, 2], clamped to the range. For
        // example x = 1, y = z = 0 with noise -2 gives 1.
        if (smooth) v = std::clamp<int64_t>(int64_t(3 * x + 2 * y + 5 * z) + random.symmetric(2), 0, max_symbol);
        symbols[(z * shape.rows + y) * shape.columns + x] = static_cast<int32_t>(v);
      }
  return symbols;
}

// The tiles of a volume cut into `slab` slices by `stripe` rows.
std::vector<TileRect> grid(const Shape& shape, uint64_t slab, uint64_t stripe) {
  // Tiles always span every column. The last slab or stripe is cut short: 5 slices with slab 2
  // give tiles starting at z = 0, 2, 4 with 2, 2 and 1 slices. The order is slab-major, then by
  // stripe.
  std::vector<TileRect> tiles;
  for (uint64_t z = 0; z < shape.slices; z += slab)
    for (uint64_t y = 0; y < shape.rows; y += stripe)
      tiles.push_back({z, y, std::min(slab, shape.slices - z), std::min(stripe, shape.rows - y)});
  return tiles;
}

// Without a table and with offset 0, each value equals its symbol.
ValueMapping identity_mapping(int64_t max_symbol) {
  return ValueMapping{std::nullopt, 0, static_cast<uint32_t>(max_symbol)};
}

// Every tile of a volume encoded, laid out as a container's tile table and
// data would hold them.
struct CodedVolume {
  // Only `columns` and the tile table are filled; decoding needs no other header field.
  ContainerHeader header;
  std::vector<TileRect> tiles;
  ValueMapping mapping;
  std::vector<uint8_t> data;
  // Each tile's rows in slice-major order, in the same order as `tiles`.
  std::vector<std::vector<int32_t>> tile_symbols;  // what each tile must decode to

  // A copy of tile i's bytes, located by the offset and length in its table entry.
  std::vector<uint8_t> stream(uint64_t i) const {
    const TileEntry& e = header.tile_table[i];
    return {data.begin() + e.offset, data.begin() + e.offset + e.length};
  }
};

CodedVolume encode_volume_tiles(const Shape& shape, const std::vector<int32_t>& symbols, int64_t max_symbol,
                                const EncodeParams& params, uint64_t slab, uint64_t stripe,
                                ValueMapping mapping) {
  CodedVolume coded;
  coded.tiles = grid(shape, slab, stripe);
  coded.mapping = std::move(mapping);
  coded.header.columns = static_cast<uint32_t>(shape.columns);
  // Tiles are encoded in order and each stream is appended, so every offset is the sum of the
  // lengths before it.
  for (uint64_t i = 0; i < coded.tiles.size(); ++i) {
    const EncodedTile tile =
        encode_tile(coded.tiles, i, shape.columns, symbols, shape.rows, params, max_symbol, coded.mapping);
    // Each entry holds offset, length, CRC-32C of the stream, and the encoder's checksum of the
    // samples.
    coded.header.tile_table.push_back(
        {coded.data.size(), static_cast<uint32_t>(tile.stream.size()), crc32c(tile.stream), tile.sample_crc});
    coded.data.insert(coded.data.end(), tile.stream.begin(), tile.stream.end());
    const TileRect& r = coded.tiles[i];
    // Collects the full rows inside the tile rectangle, which is what the decoder must return.
    std::vector<int32_t> expected;
    for (uint64_t z = r.first_slice; z < r.first_slice + r.slices; ++z)
      for (uint64_t y = r.first_row; y < r.first_row + r.rows; ++y) {
        const auto row = symbols.begin() + static_cast<ptrdiff_t>((z * shape.rows + y) * shape.columns);
        expected.insert(expected.end(), row, row + static_cast<ptrdiff_t>(shape.columns));
      }
    // The encoder's sample checksum must match one recomputed from the expected samples through
    // the same mapping.
    EXPECT_EQ(tile.sample_crc, tile_sample_crc(expected, coded.mapping));
    coded.tile_symbols.push_back(std::move(expected));
  }
  return coded;
}

Result<std::vector<int32_t>> decode(const CodedVolume& coded, const EncodeParams& params, uint64_t index,
                                    int64_t max_symbol) {
  // The decoder gets the whole data buffer and the table, and finds tile `index` through them.
  const DecodeContext context{coded.header, params.model_2d, params.model_3d, coded.tiles, coded.mapping,
                              coded.data};
  return decode_tile(context, index, coded.header.columns, max_symbol);
}

EncodeParams params_of(PredictorModel model_2d, PredictorModel model_3d) {
  EncodeParams params{std::nullopt, std::move(model_2d), std::move(model_3d)};
  return params;
}

// The kernels the processor offers: the streams must not depend on them.
std::vector<Kernel> kernels() {
  // AVX2 is listed only when the processor reports it, so every kernel listed can actually run.
  if (cpu_features().avx2) return {Kernel::Scalar, Kernel::Avx2};
  return {Kernel::Scalar};
}

TEST(Tile, RoundTripsOfManyShapes) {
  struct Case {
    Shape shape;
    int64_t max_symbol;
    bool smooth;
    uint64_t slab, stripe;
  };
  // The cases cover a single sample, max_symbol 0 and 1, single rows or columns, and slabs or
  // stripes that do not divide the shape. They also cover the full 16-bit range.
  const Case cases[] = {
      {{1, 1, 1}, 0, false, 1, 1},      {{1, 1, 1}, 65535, false, 1, 1},   {{1, 9, 1}, 255, false, 4, 4},
      {{1, 1, 11}, 255, false, 1, 1},   {{2, 5, 7}, 1, false, 2, 5},       {{3, 6, 5}, 65535, false, 3, 6},
      {{5, 8, 9}, 255, true, 2, 3},     {{4, 16, 33}, 65535, true, 4, 16}, {{2, 3, 1}, 0, false, 2, 3},
      {{6, 4, 20}, 4095, true, 6, 4},   {{3, 17, 19}, 1, true, 3, 17},     {{4, 12, 37}, 255, true, 3, 5},
      // Rows of more than one block of columns.
      {{3, 3, 1030}, 65535, true, 2, 2},
  };
  std::vector<EncodeParams> params;
  for (const Kernel kernel : kernels())
    params.push_back(params_of(random_model(false, kernel, 1), random_model(true, kernel, 2)));
  // Confirms the models really carry the kernel that was asked for, so the comparisons below do
  // cover each kernel.
  ASSERT_EQ(params.back().model_2d.network.kernel(), kernels().back());
  uint64_t seed = 0;
  for (const Case& c : cases) {
    // Each case runs in both smooth and random modes; the seed is bumped each time, so no two
    // volumes repeat.
    for (const bool smooth : {c.smooth, !c.smooth}) {
      const std::vector<int32_t> symbols = make_symbols(c.shape, c.max_symbol, smooth, ++seed);
      // The reference stream comes from the first (scalar) parameters. The stream from every other
      // kernel must be identical, and decoding with that kernel's models must recover the samples.
      const CodedVolume coded = encode_volume_tiles(c.shape, symbols, c.max_symbol, params[0], c.slab, c.stripe,
                                                    identity_mapping(c.max_symbol));
      for (const EncodeParams& other : params) {
        const CodedVolume again = encode_volume_tiles(c.shape, symbols, c.max_symbol, other, c.slab, c.stripe,
                                                      identity_mapping(c.max_symbol));
        EXPECT_EQ(again.data, coded.data);
        for (uint64_t i = 0; i < coded.tiles.size(); ++i) {
          const auto decoded = decode(coded, other, i, c.max_symbol);
          ASSERT_TRUE(decoded) << decoded.error().display();
          EXPECT_EQ(*decoded, coded.tile_symbols[i]) << "shape " << c.shape.slices << "x" << c.shape.rows << "x"
                                                     << c.shape.columns << " tile " << i;
        }
      }
    }
  }
}

// The tile encoder written out plainly: one plane per slice instead of three
// rotating ones, every margin cell set through at().
std::vector<uint8_t> reference_stream(const Shape& shape, const std::vector<int32_t>& symbols, int64_t max_symbol,
                                      const EncodeParams& params) {
  const auto rows = static_cast<int64_t>(shape.rows), columns = static_cast<int64_t>(shape.columns);
  const int32_t first = symbols[0];
  // One tile at the origin that covers the whole shape, starting from a fresh range encoder.
  TileEncoder tile{RangeEncoder(0), symbols, 0, 0, shape.slices, shape.rows, shape.columns};
  // The first sample is written raw in bit_width(max_symbol) bits, at least 1: 255 takes 8 bits,
  // 4095 takes 12, and 0 would give 0 bits, so 1 is used.
  tile.encoder.encode_bits(static_cast<uint32_t>(first),
                           std::max(1u, static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(max_symbol)))));
  // Index 0 adapts on the first slice and index 1 on all later slices, each starting from its own
  // model's priors.
  AdaptiveState states[2];
  init_adaptive_state(states[0], params.model_2d.priors);
  init_adaptive_state(states[1], params.model_3d.priors);
  std::vector<ContextPlane> planes;
  RowContext context;
  NetworkScratch scratch;
  std::vector<int32_t> outputs(6 * shape.columns);
  for (uint64_t slice = 0; slice < shape.slices; ++slice) {
    const bool later = slice > 0;
    const PredictorModel& model = later ? params.model_3d : params.model_2d;
    AdaptiveState& state = states[later];
    // One plane per slice is kept for the whole tile. `at` takes indices three cells beyond each
    // edge, which is where the margins live.
    planes.emplace_back(shape.rows, shape.columns);
    ContextPlane& cur = planes.back();
    const ContextPlane* prev1 = later ? &planes[slice - 1] : nullptr;
    // Slice 1 uses slice 0 for both earlier planes. On slice 0, prev1 is null and prev2 points at
    // the current plane.
    const ContextPlane& prev2 = slice >= 2 ? planes[slice - 2] : later ? planes[0] : cur;
    // The three margin rows above the first row hold the first sample across their whole width,
    // side margins included.
    for (int64_t r = -3; r < 0; ++r)
      for (int64_t c = -3; c < columns + 3; ++c) cur.at(r, c) = first;
    for (int64_t row = 0; row < rows; ++row) {
      // The left margin is the first sample on row 0; on later rows it repeats column 0 of the row
      // above.
      for (int64_t c = -3; c < 0; ++c) cur.at(row, c) = row == 0 ? first : cur.at(row - 1, 0);
      // The context for a whole row is built, and the network run over all its columns, before any
      // sample in that row is coded. Each column gets 6 outputs.
      build_context_row(later, cur, prev1, prev2, uint64_t(row), model.network.input_stride(), context);
      model.network.forward(context.features, shape.columns, scratch, outputs);
      int run_flag = 0;
      for (int64_t k = 0; k < columns; ++k) {
        const int32_t x = symbols[(slice * shape.rows + uint64_t(row)) * shape.columns + uint64_t(k)];
        const int32_t w = cur.at(row, k - 1), ww = cur.at(row, k - 2), www = cur.at(row, k - 3);
        // A run is tried when the flat context equals W. On the first slice W must also equal WW.
        // Run models 0 and 1 serve the first slice and 2 and 3 the later ones. The second of each
        // pair is used right after a hit. The coded bit is true on a miss.
        if ((later || w == ww) && context.flat[k] == w) {
          tile.encoder.encode_bit(state.run_models[(later ? 2 : 0) + run_flag], x != w);
          if (x == w) {
            cur.at(row, k) = x;
            run_flag = 1;
            continue;
          }
        }
        // On a miss, or where no run was tried, the network outputs and the scaled distances of W,
        // WW and WWW from the prediction are refined into mu and s for the residual coder.
        const int32_t pred = context.pred[k], recip = context.recip[k];
        const Refined r = refine_prediction(&outputs[6 * k], pred, context.activity[k],
                                            scaled_difference(w, pred, recip), scaled_difference(ww, pred, recip),
                                            scaled_difference(www, pred, recip), model.head_shift, max_symbol);
        // The plane stores the value encode_residual returns, so later contexts see exactly what
        // the decoder will reconstruct.
        cur.at(row, k) = encode_residual(tile, state, r.mu, r.s, slice, uint64_t(row), uint64_t(k));
        run_flag = 0;
      }
      // The three right margin cells repeat the row's last sample.
      for (int64_t c = columns; c < columns + 3; ++c) cur.at(row, c) = cur.at(row, columns - 1);
    }
    pad_context_plane(cur);
  }
  return std::move(tile.encoder).finish();
}

// Each volume is one tile (slab = slices, stripe = rows), so its stream must equal the reference
// byte for byte.
TEST(Tile, MatchesThePlainEncoder) {
  const EncodeParams params = params_of(random_model(false, Kernel::Scalar, 21), random_model(true, Kernel::Scalar, 22));
  uint64_t seed = 100;
  // The last shape has rows of more than one block of columns.
  for (const Shape shape : {Shape{1, 1, 1}, Shape{1, 4, 1}, Shape{2, 5, 6}, Shape{5, 6, 7}, Shape{7, 3, 30},
                            Shape{4, 9, 2}, Shape{3, 2, 1100}})
    for (const int64_t max_symbol : {int64_t{1}, int64_t{20}, int64_t{65535}})
      for (const bool smooth : {false, true}) {
        const std::vector<int32_t> symbols = make_symbols(shape, max_symbol, smooth, ++seed);
        const CodedVolume coded = encode_volume_tiles(shape, symbols, max_symbol, params, shape.slices, shape.rows,
                                                      identity_mapping(max_symbol));
        EXPECT_EQ(coded.data, reference_stream(shape, symbols, max_symbol, params))
            << shape.slices << "x" << shape.rows << "x" << shape.columns << " " << max_symbol;
      }
}

// Zero models make every output its bias. The second pair adds biases and a head shift of 3 for
// the 3-D role. Every pair must round-trip, and changing the models must change the stream.
TEST(Tile, ModelRolesAndZeroModels) {
  const Shape shape{3, 7, 10};
  const int64_t max_symbol = 1000;
  const std::vector<int32_t> symbols = make_symbols(shape, max_symbol, true, 9);
  const std::array<int32_t, 6> biases = {40, -3, 2, 1, 300, -7};
  const EncodeParams pairs[] = {
      params_of(zero_model(false, Kernel::Scalar), zero_model(true, Kernel::Scalar)),
      params_of(zero_model(false, Kernel::Scalar, biases), zero_model(true, Kernel::Scalar, biases, 3)),
      // A 3-D model file in the 2-D role codes normally (stride 32 on the first slice).
      params_of(random_model(true, Kernel::Scalar, 5), random_model(true, Kernel::Scalar, 6)),
  };
  std::vector<std::vector<uint8_t>> streams;
  for (const EncodeParams& params : pairs) {
    const CodedVolume coded = encode_volume_tiles(shape, symbols, max_symbol, params, 3, 7, identity_mapping(max_symbol));
    EXPECT_EQ(decode(coded, params, 0, max_symbol), coded.tile_symbols[0]);
    streams.push_back(coded.data);
  }
  EXPECT_NE(streams[0], streams[1]);
  EXPECT_NE(streams[1], streams[2]);
}

TEST(Tile, TheThreeDRoleOnlyServesLaterSlices) {
  // A one-slice tile never touches the 3-D model, so a 2-D model there is fine
  // and changing it changes nothing.
  const Shape shape{1, 6, 8};
  // Same seed-1 2-D model in both; only the 3-D role differs.
  const std::vector<int32_t> symbols = make_symbols(shape, 255, false, 10);
  const EncodeParams a = params_of(random_model(false, Kernel::Scalar, 1), random_model(true, Kernel::Scalar, 2));
  const EncodeParams b = params_of(random_model(false, Kernel::Scalar, 1), random_model(false, Kernel::Scalar, 8));
  const CodedVolume ca = encode_volume_tiles(shape, symbols, 255, a, 1, 6, identity_mapping(255));
  const CodedVolume cb = encode_volume_tiles(shape, symbols, 255, b, 1, 6, identity_mapping(255));
  EXPECT_EQ(ca.data, cb.data);
  EXPECT_EQ(decode(cb, b, 0, 255), cb.tile_symbols[0]);
  // With two slices the 2-D model file cannot serve the 3-D context.
  const Shape two{2, 6, 8};
  const std::vector<int32_t> more = make_symbols(two, 255, false, 11);
  // Encoding two slices with a 2-D model in the 3-D role stops with FatalError instead of
  // producing a stream.
  EXPECT_THROW(encode_volume_tiles(two, more, 255, b, 2, 6, identity_mapping(255)), FatalError);
}

TEST(Tile, FirstSampleIsARunHit) {
  // One sample: F in b raw bits, then the run decision 0 with run model 0 of
  // the first slice's state.
  for (const auto& [value, max_symbol, bits] : {std::tuple{0, 0, 1u}, std::tuple{1, 1, 1u}, std::tuple{200, 255, 8u},
                                               std::tuple{40000, 65535, 16u}, std::tuple{3, 5, 3u}}) {
    const Shape shape{1, 1, 1};
    const std::vector<int32_t> symbols = {value};
    const EncodeParams params = params_of(random_model(false, Kernel::Scalar, 1), random_model(true, Kernel::Scalar, 2));
    const CodedVolume coded = encode_volume_tiles(shape, symbols, max_symbol, params, 1, 1, identity_mapping(max_symbol));
    RangeEncoder expected(0);
    expected.encode_bits(static_cast<uint32_t>(value), bits);
    AdaptiveState state;
    init_adaptive_state(state, params.model_2d.priors);
    // A run hit is coded as false.
    expected.encode_bit(state.run_models[0], false);
    EXPECT_EQ(coded.data, std::move(expected).finish()) << value;
  }
}

// All samples are 0 and max_symbol is 0, in one tile of 3 x 64 x 64 = 12288 samples.
TEST(Tile, UniformVolumeIsAllRunHits) {
  const Shape shape{3, 64, 64};
  const std::vector<int32_t> symbols(shape.slices * shape.rows * shape.columns, 0);
  const EncodeParams params = params_of(random_model(false, Kernel::Scalar, 1), random_model(true, Kernel::Scalar, 2));
  const CodedVolume coded = encode_volume_tiles(shape, symbols, 0, params, 3, 64, identity_mapping(0));
  EXPECT_LT(coded.data.size(), 40u);  // 12288 run hits at a probability close to 1
  EXPECT_EQ(decode(coded, params, 0, 0), coded.tile_symbols[0]);
}

TEST(Tile, SampleChecksum) {
  // No samples give a checksum of 0.
  EXPECT_EQ(tile_sample_crc({}, identity_mapping(0)), 0u);
  // Signed values: -1 is written FF FF; values, not symbols, are covered.
  const ValueMapping shifted{std::nullopt, -1, 3};
  const std::vector<int32_t> symbols = {0, 1, 3};
  // The values -1, 0 and 2 as little-endian 16-bit words.
  const uint8_t words[] = {0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  EXPECT_EQ(tile_sample_crc(symbols, shifted), crc32c(words));
  // Symbols 0, 1, 2 map through the table to 0, 1, 3, then with offset -1 to -1, 0, 2. These are
  // the same values, so the checksum is the same.
  const ValueMapping packed{std::vector<uint32_t>{0, 1, 3}, -1, 2};
  const std::vector<int32_t> packed_symbols = {0, 1, 2};
  EXPECT_EQ(tile_sample_crc(packed_symbols, packed), crc32c(words));
  // Symbol 3 has no table entry, since the table holds 3 values, so the mapping fails fatally.
  EXPECT_THROW(tile_sample_crc(std::vector<int32_t>{3}, packed), FatalError);
  // Across the 4096-value chunks the checksum is that of the whole string.
  std::vector<int32_t> many(3 * 4096 + 17);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < many.size(); ++i) {
    many[i] = static_cast<int32_t>(i * 7 % 65536);
    // Each value is the symbol minus 32768, checksummed as its low 16 bits in little-endian order.
    const auto v = static_cast<uint32_t>(many[i] - 32768);
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  EXPECT_EQ(tile_sample_crc(many, ValueMapping{std::nullopt, -32768, 65535}), crc32c(bytes));
}

// A 2 x 9 x 13 volume with slab 1 and stripe 5 gives four tiles: slice 0 rows 0-4 and 5-8 are
// tiles 0 and 1, and slice 1 gives tiles 2 and 3.
class TileErrors : public ::testing::Test {
 protected:
  static constexpr int64_t kMax = 4095;
  const Shape shape{2, 9, 13};
  const EncodeParams params = params_of(random_model(false, Kernel::Scalar, 1), random_model(true, Kernel::Scalar, 2));
  CodedVolume coded = encode_volume_tiles(shape, make_symbols(shape, kMax, true, 12), kMax, params, 1, 5,
                                          identity_mapping(kMax));

  // "ok" on success, else the error text, so tests can compare plain strings.
  std::string error_of(uint64_t index) {
    const auto result = decode(coded, params, index, kMax);
    return result ? "ok" : result.error().display();
  }

  // Tile `index` replaced by `stream`, its CRC mended; the others move along.
  void replace_stream(uint64_t index, const std::vector<uint8_t>& stream) {
    // The data is rebuilt with offsets recomputed and each stream CRC refreshed, while sample
    // checksums are kept. A changed stream therefore passes the stream check and fails at a later
    // check.
    std::vector<uint8_t> data;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < coded.header.tile_table.size(); ++i) {
      const std::vector<uint8_t> s = i == index ? stream : coded.stream(i);
      TileEntry& e = coded.header.tile_table[i];
      e = {offset, static_cast<uint32_t>(s.size()), crc32c(s), e.sample_crc};
      data.insert(data.end(), s.begin(), s.end());
      offset += s.size();
    }
    coded.data = std::move(data);
  }
};

TEST_F(TileErrors, ChangedStreamByteFailsTheStreamChecksum) {
  ASSERT_EQ(coded.tiles.size(), 4u);
  // Flipping one bit inside tile 2 must only affect tile 2; its neighbours still decode.
  coded.data[coded.header.tile_table[2].offset + 3] ^= 0x10;
  EXPECT_EQ(error_of(2), "checksum mismatch in stream of tile 2");
  EXPECT_EQ(error_of(1), "ok");
  EXPECT_EQ(error_of(3), "ok");
}

TEST_F(TileErrors, WrongSampleChecksum) {
  // The stream is untouched, so it passes its own checksum; only the decoded samples fail to
  // match.
  coded.header.tile_table[1].sample_crc ^= 1;
  EXPECT_EQ(error_of(1), "checksum mismatch in samples of tile 1");
}

TEST_F(TileErrors, ExtraOrMissingByteFailsTheEndCheck) {
  std::vector<uint8_t> longer = coded.stream(3);
  longer.push_back(0);
  std::vector<uint8_t> shorter = coded.stream(0);
  shorter.pop_back();
  replace_stream(3, longer);
  // Runs after tile 3 was lengthened, and re-reads that longer stream for tile 3, so both changes
  // stay in place.
  replace_stream(0, shorter);
  EXPECT_EQ(error_of(3), "corrupt container: tile stream does not end where expected");
  EXPECT_EQ(error_of(0), "corrupt container: tile stream does not end where expected");
  EXPECT_EQ(error_of(1), "ok");
}

TEST_F(TileErrors, FirstSampleOutsideTheRange) {
  // b = 12 bits for 4095; decoding with max_symbol 5 reads 3 bits.
  RangeEncoder encoder(0);
  // 7 fits in 3 bits but exceeds 5.
  encoder.encode_bits(7, 3);
  replace_stream(0, std::move(encoder).finish());
  const auto result = decode(coded, params, 0, 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "corrupt container: first sample outside the value range");
}

// A stream for a 1x1x1 tile with zero models: F raw, a run miss, then the
// residual events; W = WW = WWW = pred = F, activity 4, so mu = 16 F, s = 0
// (context and bucket 8).
TEST(Tile, ResidualErrorsEndTheTile) {
  const EncodeParams params = params_of(zero_model(false, Kernel::Scalar), zero_model(true, Kernel::Scalar));
  struct Case {
    int32_t first;
    uint32_t token, escape;
    bool below;
    const char* message;
  };
  const Case cases[] = {
      {5, 15, 21, false, "corrupt container: residual escape out of range"},
      {5, 1, 0, false, "corrupt container: decoded sample outside the value range"},  // 6 > max_symbol 5
      {0, 1, 0, true, "corrupt container: decoded sample outside the value range"},   // -1
  };
  for (const Case& c : cases) {
    const int64_t max_symbol = 5;
    AdaptiveState state;
    init_adaptive_state(state, params.model_2d.priors);
    RangeEncoder encoder(0);
    // The first sample goes in 3 bits, the raw width for max_symbol 5.
    encoder.encode_bits(static_cast<uint32_t>(c.first), 3);
    // A miss at run model 0, so a residual follows.
    encoder.encode_bit(state.run_models[0], true);
    TokenCdf& table = state.token_cdfs[8];
    encoder.encode_symbol(table.cum(c.token), table.cum(c.token + 1));
    // Token 15 is followed by 5 raw escape bits. The first case writes 21, which the decoder must
    // reject.
    if (c.token == 15) encoder.encode_bits(c.escape, 5);
    // Other tokens are followed by a direction bit from the sign model that the decoder selects
    // for this phase of mu = 16 F and context 8. True means below the prediction, which yields -1
    // from F = 0.
    if (c.token != 15) encoder.encode_bit(state.sign_models[residual_detail::phase(16 * c.first) * 17 + 8], c.below);
    const std::vector<uint8_t> stream = std::move(encoder).finish();

    ContainerHeader header;
    header.columns = 1;
    // The stream CRC is correct, so decoding reaches the residual check itself.
    header.tile_table.push_back({0, static_cast<uint32_t>(stream.size()), crc32c(stream), 0});
    const std::vector<TileRect> tiles = {{0, 0, 1, 1}};
    const ValueMapping mapping = identity_mapping(max_symbol);
    const DecodeContext context{header, params.model_2d, params.model_3d, tiles, mapping, stream};
    const auto result = decode_tile(context, 0, 1, max_symbol);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.message);
  }
}

TEST(Tile, HugeTileIsTooLarge) {
  const EncodeParams params = params_of(zero_model(false, Kernel::Scalar), zero_model(true, Kernel::Scalar));
  ContainerHeader header;
  header.columns = 1;
  header.tile_table.push_back({0, 0, crc32c({}), 0});
  // With `columns` 1, 2^31 slices of 2^31 rows make 2^62 = 4611686018427387904 samples. The
  // decoder must refuse this with an error rather than attempting the allocation.
  const std::vector<TileRect> tiles = {{0, 0, uint64_t{1} << 31, uint64_t{1} << 31}};
  const ValueMapping mapping = identity_mapping(0);
  const DecodeContext context{header, params.model_2d, params.model_3d, tiles, mapping, {}};
  const auto result = decode_tile(context, 0, 1, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "cannot allocate 4611686018427387904 samples");
}

}  // namespace
}  // namespace quven
