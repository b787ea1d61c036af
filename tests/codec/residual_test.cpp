/*
 * Tests residual coding. This covers TokenCdf scaling and its adaptation rate, how
 * scale_parameters maps a scale to a shift, context and bucket, and escapes for large residuals,
 * compared event by event with streams built by hand. It also covers sign coding, the decoder's
 * range checks, how init_adaptive_state falls back on invalid priors, and a random round trip.
 * encode_one wraps one sample in a one-sample TileEncoder. hand_stream replays explicit token, bit
 * and sign events on a fresh default state, and decode_one decodes with another fresh default
 * state, so the three agree only when the coder's state changes match exactly.
 */
#include "quven/codec/residual.h"

#include <gtest/gtest.h>

#include <functional>

#include "codec/test_models.h"

namespace quven {
namespace {

AdaptiveState default_state() {
  AdaptiveState state;
  init_adaptive_state(state, ModelPriors());
  return state;
}

std::array<uint16_t, 16> uniform_row() {
  std::array<uint16_t, 16> row;
  // Entries are 2048 * j, so cum(16) = 32768 closes the row evenly.
  for (uint16_t j = 0; j < 16; ++j) row[j] = static_cast<uint16_t>(2048 * j);
  return row;
}

// Codes one sample x with encode_residual and returns the stream.
std::vector<uint8_t> encode_one(AdaptiveState& state, int32_t x, int64_t mu, int64_t s) {
  const int32_t symbols[1] = {x};
  TileEncoder tile{RangeEncoder(0), symbols, 0, 0, 1, 1, 1};
  // encode_residual returns the sample it coded.
  EXPECT_EQ(encode_residual(tile, state, mu, s, 0, 0, 0), x);
  return std::move(tile.encoder).finish();
}

// A stream written event by event with a fresh default state's tables.
std::vector<uint8_t> hand_stream(const std::function<void(RangeEncoder&, AdaptiveState&)>& events) {
  AdaptiveState state = default_state();
  RangeEncoder encoder(0);
  events(encoder, state);
  return std::move(encoder).finish();
}

void put_token(RangeEncoder& encoder, AdaptiveState& state, uint32_t context, uint32_t token) {
  TokenCdf& table = state.token_cdfs[context];
  // Codes the interval [cum(token), cum(token + 1)) and then adapts the table, as the coder does,
  // so later events see the same state.
  encoder.encode_symbol(table.cum(token), table.cum(token + 1));
  table.adapt(token);
}

Result<int32_t> decode_one(std::span<const uint8_t> stream, int64_t mu, int64_t s, int64_t max_symbol) {
  AdaptiveState state = default_state();
  // max_symbol bounds the decoded sample.
  TileDecoder tile{RangeDecoder(stream), max_symbol};
  return decode_residual(tile, state, mu, s);
}

TEST(Residual, CumOfZeroAndUniformTables) {
  TokenCdf zero;
  // Even an all-zero table leaves each token a width of 1.
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(zero.cum(j), j);
  EXPECT_EQ(zero.cum(16), 32768u);
  TokenCdf uniform{uniform_row(), 0};
  for (uint32_t j = 0; j <= 16; ++j) EXPECT_EQ(uniform.cum(j), 2048 * j);
}

TEST(Residual, CumIsTheScaledTablePlusItsIndex) {
  for (uint32_t c = 0; c <= 32768; ++c) {
    TokenCdf table;
    table.cumulative.fill(static_cast<uint16_t>(c));
    uint16_t starts[16];
    table.starts(starts);
    for (uint32_t j = 0; j < 16; ++j) {
      // cum(j) = (c * 0x7FF0 >> 15) + j. For c = 32768 that is 32752 + j, at most 32767 for j =
      // 15, so every token keeps a nonzero width.
      ASSERT_EQ(table.cum(j), ((c * 0x7FF0) >> 15) + j) << c;
      ASSERT_EQ(starts[j], table.cum(j));
    }
  }
}

TEST(Residual, AdaptationRateChangesAt16And32) {
  TokenCdf table{uniform_row(), 0};
  const auto adapt_and_check = [&](uint32_t token, int rate) {
    const auto before = table.cumulative;
    table.adapt(token);
    for (uint32_t j = 0; j < 16; ++j) {
      const int c = before[j];
      // Tokens below j raise entry j toward 32768, and the others lower it toward 0, by the gap
      // shifted right by the rate.
      EXPECT_EQ(table.cumulative[j], token < j ? c + ((32768 - c) >> rate) : c - (c >> rate)) << j;
    }
  };
  // The rate is 5 for the first 16 adaptations and 6 for the next 16. After that it is 7, and
  // count stops at 32.
  for (int i = 0; i < 16; ++i) adapt_and_check(i % 2 ? 15 : 3, 5);
  EXPECT_EQ(table.count, 16);
  for (int i = 0; i < 16; ++i) adapt_and_check(7, 6);
  EXPECT_EQ(table.count, 32);
  for (int i = 0; i < 3; ++i) adapt_and_check(0, 7);
  EXPECT_EQ(table.count, 32);
  // Entry 0 stays 0, since c - (c >> rate) with c = 0 is 0.
  EXPECT_EQ(table.cumulative[0], 0);
}

TEST(Residual, ScaleParameters) {
  struct Case {
    int64_t s;
    uint32_t shift, context, bucket;
  };
  // Negative scales give 0 and a scale of 0 gives context 8. The bucket never exceeds 16, which
  // fits the 17 sign models per phase indexed as phase * 17 + bucket.
  const Case cases[] = {{15, 0, 15, 15}, {16, 1, 16, 16},  {127, 14, 19, 16}, {-100, 0, 0, 0},
                        {0, 0, 8, 8},    {18, 1, 17, 16},  {1000, 14, 16, 16}};
  for (const Case& c : cases) {
    const ScaleParameters p = scale_parameters(c.s);
    EXPECT_EQ(p.shift, c.shift) << c.s;
    EXPECT_EQ(p.context, c.context) << c.s;
    EXPECT_EQ(p.bucket, c.bucket) << c.s;
  }
}

TEST(Residual, EscapeBoundaries) {
  // g = 100 (mu = 1600, phase 2); s = 0: no raw bits, context and bucket 8;
  // s = 16: one raw bit, context and bucket 16.
  struct Case {
    uint32_t h;
    int64_t s;
    uint32_t token;
    std::vector<std::pair<uint32_t, uint32_t>> bits;  // (value, count) after the token
  };
  // Residuals up to 13 are their own token, 14 to 29 take token 14 with 4 raw bits, and 30 and up
  // take token 15 with a 5-bit exponent and then that many bits. With s = 16 the low bit is split
  // off: 5 is token 2 with bit 1, and 61 is an escape of 30 with bit 1.
  const Case cases[] = {
      {13, 0, 13, {}},
      {14, 0, 14, {{0, 4}}},
      {29, 0, 14, {{15, 4}}},
      {30, 0, 15, {{0, 5}}},
      {31, 0, 15, {{1, 5}, {0, 1}}},
      {5, 16, 2, {{1, 1}}},
      {61, 16, 15, {{0, 5}, {1, 1}}},
  };
  for (const Case& c : cases) {
    const ScaleParameters p = scale_parameters(c.s);
    AdaptiveState state = default_state();
    const std::vector<uint8_t> stream = encode_one(state, 100 + static_cast<int32_t>(c.h), 1600, c.s);
    const std::vector<uint8_t> expected = hand_stream([&](RangeEncoder& encoder, AdaptiveState& hand) {
      put_token(encoder, hand, p.context, c.token);
      for (const auto& [value, count] : c.bits) encoder.encode_bits(value, count);
      // The sign comes last, from phase 2's model for the bucket; false marks a residual above mu.
      encoder.encode_bit(hand.sign_models[2 * 17 + p.bucket], false);
    });
    EXPECT_EQ(stream, expected) << c.h;
    EXPECT_EQ(state.token_cdfs[p.context].count, 1);
    // The sign model has moved off its initial 16384 << 9.
    EXPECT_NE(state.sign_models[2 * 17 + p.bucket].fast, 16384u << 9);
    EXPECT_EQ(decode_one(stream, 1600, c.s, 65535), 100 + static_cast<int32_t>(c.h));
  }
}

TEST(Residual, ZeroResidualCodesNoSign) {
  // mu = 24 is 1.5 samples: g = 2, phase 0.
  AdaptiveState state = default_state();
  // x = 2 equals g, so only token 0 in context 8 is coded, and no sign model moves.
  const std::vector<uint8_t> stream = encode_one(state, 2, 24, 0);
  EXPECT_EQ(stream, hand_stream([](RangeEncoder& e, AdaptiveState& hand) { put_token(e, hand, 8, 0); }));
  for (const BitModel& m : state.sign_models) EXPECT_EQ(m.fast, 16384u << 9);

  AdaptiveState below = default_state();
  encode_one(below, 1, 24, 0);
  // x = 1 lies below g, and only sign model 8 (phase 0, bucket 8) adapts.
  for (size_t i = 0; i < below.sign_models.size(); ++i)
    EXPECT_EQ(below.sign_models[i].fast == (16384u << 9), i != 8) << i;  // phase 0, bucket 8
}

TEST(Residual, DecoderRefusesAForgedEscape) {
  // Exponents 21 and 31 are refused before any raw bits are read.
  for (const uint32_t exponent : {21u, 31u}) {
    const auto stream = hand_stream([&](RangeEncoder& e, AdaptiveState& hand) {
      put_token(e, hand, 8, 15);
      e.encode_bits(exponent, 5);
    });
    const Result<int32_t> x = decode_one(stream, 1600, 0, 65535);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().display(), "corrupt container: residual escape out of range");
  }
  // Exponent 20 passes the escape check; the sample it gives is far out of range.
  const auto stream = hand_stream([](RangeEncoder& e, AdaptiveState& hand) {
    put_token(e, hand, 8, 15);
    e.encode_bits(20, 5);
    // Twenty zero bits follow, then a positive sign; the resulting sample exceeds max_symbol
    // 65535.
    e.encode_bits(0, 20);
    e.encode_bit(hand.sign_models[2 * 17 + 8], false);
  });
  const Result<int32_t> x = decode_one(stream, 1600, 0, 65535);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().display(), "corrupt container: decoded sample outside the value range");
}

TEST(Residual, DecoderRefusesSamplesOutsideTheRange) {
  // g = 0 and below by one: -1. g = 10 = max_symbol and above by one: 11.
  for (const auto& [mu, below] : {std::pair{int64_t{0}, true}, std::pair{int64_t{160}, false}}) {
    // Token 1 with a below sign makes the residual -1 under mu = 0 and +1 under mu = 160 (g = 10),
    // just past each end.
    const uint32_t sign = residual_detail::phase(mu) * 17 + 8;
    const auto stream = hand_stream([&](RangeEncoder& e, AdaptiveState& hand) {
      put_token(e, hand, 8, 1);
      e.encode_bit(hand.sign_models[sign], below);
    });
    const Result<int32_t> x = decode_one(stream, mu, 0, 10);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().display(), "corrupt container: decoded sample outside the value range");
  }
}

TEST(Residual, InitialStateFromPriors) {
  ModelPriors priors;
  priors.token_cdfs[0][0] = 1;                         // does not start at 0
  priors.token_cdfs[1].fill(0);                        // all zeros: valid
  priors.token_cdfs[2][15] = 32769;                    // total too large
  priors.token_cdfs[3][7] = priors.token_cdfs[3][6] - 1;  // decreasing
  priors.token_cdfs[4][15] = 32768;                    // the largest valid end
  priors.sign_priors[0] = 0;
  priors.sign_priors[1] = 40000;
  priors.sign_priors[2] = 1;
  priors.run_priors[3] = 32767;
  priors.run_priors[2] = 32768;
  AdaptiveState state;
  // A stale count, to show that init resets every count to 0.
  state.token_cdfs[5].count = 9;
  init_adaptive_state(state, priors);
  // Invalid tables are replaced with the uniform row, and valid ones, all-zero included, are
  // copied.
  for (const int t : {0, 2, 3}) EXPECT_EQ(state.token_cdfs[t].cumulative, uniform_row()) << t;
  for (const int t : {1, 4, 5}) EXPECT_EQ(state.token_cdfs[t].cumulative, priors.token_cdfs[t]) << t;
  for (const TokenCdf& table : state.token_cdfs) EXPECT_EQ(table.count, 0);
  // Sign prior 0 is raised to 1 and 40000 is lowered to 32767. Index 3, left at its default, reads
  // 16384.
  EXPECT_EQ(state.sign_models[0].probability(), 1u);
  EXPECT_EQ(state.sign_models[1].probability(), 32767u);
  EXPECT_EQ(state.sign_models[2].probability(), 1u);
  EXPECT_EQ(state.sign_models[3].probability(), 16384u);
  // Both the fast and slow estimates hold the probability shifted left by 9.
  EXPECT_EQ(state.sign_models[1].fast, 32767u << 9);
  EXPECT_EQ(state.sign_models[1].slow, 32767u << 9);
  // Run prior 32768 is lowered to 32767.
  EXPECT_EQ(state.run_models[2].probability(), 32767u);
  EXPECT_EQ(state.run_models[3].probability(), 32767u);
}

TEST(Residual, RoundTripOfRandomSamples) {
  for (const int64_t max_symbol : {int64_t{1}, int64_t{255}, int64_t{65535}}) {
    test_models::Random random(static_cast<uint64_t>(max_symbol));
    const size_t n = 5000;
    std::vector<int32_t> symbols(n);
    std::vector<int64_t> mus(n), scales(n);
    for (size_t i = 0; i < n; ++i) {
      symbols[i] = static_cast<int32_t>(random.next() % (max_symbol + 1));
      // mu goes up to 16 * max_symbol, and scales fall within symmetric(160), so escapes and both
      // sign directions occur.
      mus[i] = static_cast<int64_t>(random.next() % (16 * max_symbol + 1));
      scales[i] = random.symmetric(160);
    }
    AdaptiveState encoding = default_state();
    TileEncoder tile{RangeEncoder(n), symbols, 0, 0, 1, 1, n};
    for (size_t i = 0; i < n; ++i) encode_residual(tile, encoding, mus[i], scales[i], 0, 0, i);
    const std::vector<uint8_t> stream = std::move(tile.encoder).finish();

    AdaptiveState decoding = default_state();
    TileDecoder decoder{RangeDecoder(stream), max_symbol};
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(decode_residual(decoder, decoding, mus[i], scales[i]), symbols[i]) << i;
    // The decoder must have used up the whole stream.
    EXPECT_TRUE(decoder.decoder.is_complete());
  }
}

}  // namespace
}  // namespace quven
