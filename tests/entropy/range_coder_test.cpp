#include "quven/entropy/range_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace quven {
namespace {

using Table = std::array<uint32_t, 16>;

// One coded event. For kBit, `model` indexes the model bank and `value` is
// the bit; for kBits, `value` holds the bits (with garbage above `count`);
// for kSymbol, `table` indexes the tables and `value` is the symbol.
struct Event {
  enum Kind { kBit, kBits, kSymbol } kind;
  uint32_t value;
  uint32_t count = 0;
  uint32_t model = 0;
  uint32_t table = 0;
};

struct Script {
  std::vector<Event> events;
  std::vector<Table> tables;
  size_t models = 0;
};

// Tables with the shapes the coder must handle: one-wide starts with a huge
// last symbol, the uniform table, and random strictly increasing ones whose
// cum[15] stays below 2^15.
std::vector<Table> make_tables(std::mt19937& rng) {
  std::vector<Table> tables(4);
  for (uint32_t j = 0; j < 16; ++j) {
    tables[0][j] = j;
    tables[1][j] = 2048 * j;
  }
  for (size_t t = 2; t < tables.size(); ++t) {
    tables[t][0] = 0;
    for (uint32_t j = 1; j < 16; ++j)
      tables[t][j] = tables[t][j - 1] + 1 + rng() % (t == 2 ? 2000 : 100);
  }
  return tables;
}

// Decisions on models of very different skew, bypass runs of 0..32 bits and
// table symbols, interleaved at random.
Script make_script(uint32_t seed, size_t length) {
  std::mt19937 rng(seed);
  Script s;
  s.tables = make_tables(rng);
  // Probability of a 1, in 1/1024, for each model.
  const std::vector<uint32_t> ones = {512, 100, 10, 1, 1014, 1023, 300, 0};
  s.models = ones.size();
  for (size_t i = 0; i < length; ++i) {
    const uint32_t pick = rng() % 8;
    if (pick < 5) {
      const uint32_t m = rng() % s.models;
      s.events.push_back({Event::kBit, rng() % 1024 < ones[m] ? 1u : 0u, 0, m});
    } else if (pick < 7) {
      s.events.push_back({Event::kBits, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() % 33)});
    } else {
      s.events.push_back({Event::kSymbol, static_cast<uint32_t>(rng() % 16), 0, 0,
                          static_cast<uint32_t>(rng() % s.tables.size())});
    }
  }
  return s;
}

uint32_t low_bits(uint32_t value, uint32_t count) {
  return count == 32 ? value : value & ((1u << count) - 1);
}

std::vector<uint8_t> encode(const Script& s, std::vector<BitModel>* final_models = nullptr) {
  RangeEncoder encoder(0);
  std::vector<BitModel> models(s.models);
  for (const Event& e : s.events) {
    switch (e.kind) {
      case Event::kBit: encoder.encode_bit(models[e.model], e.value != 0); break;
      case Event::kBits: encoder.encode_bits(e.value, e.count); break;
      case Event::kSymbol: {
        const Table& t = s.tables[e.table];
        encoder.encode_symbol(t[e.value], e.value == 15 ? 1u << 15 : t[e.value + 1]);
        break;
      }
    }
  }
  if (final_models) *final_models = models;
  return std::move(encoder).finish();
}

// Drives `decoder` through the script's events; returns the decoded values.
std::vector<uint32_t> decode(const Script& s, RangeDecoder& decoder,
                             std::vector<BitModel>* final_models = nullptr) {
  std::vector<BitModel> models(s.models);
  std::vector<uint32_t> values;
  for (const Event& e : s.events) {
    switch (e.kind) {
      case Event::kBit: values.push_back(decoder.decode_bit(models[e.model])); break;
      case Event::kBits: values.push_back(decoder.decode_bits(e.count)); break;
      case Event::kSymbol: {
        uint16_t cum[16];
        std::copy(s.tables[e.table].begin(), s.tables[e.table].end(), cum);
        values.push_back(decoder.decode_symbol(cum));
        break;
      }
    }
  }
  if (final_models) *final_models = models;
  return values;
}

std::vector<uint32_t> expected_values(const Script& s) {
  std::vector<uint32_t> values;
  for (const Event& e : s.events)
    values.push_back(e.kind == Event::kBits ? low_bits(e.value, e.count) : e.value);
  return values;
}

std::vector<uint8_t> big_endian(uint32_t code) {
  return {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
          static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

TEST(RangeCoder, MixedEventsRoundTripAndEndExactly) {
  for (auto [seed, length] : {std::pair{1u, 1u}, {2u, 10u}, {3u, 1000u}, {4u, 50000u}, {5u, 200000u}}) {
    const Script s = make_script(seed, length);
    std::vector<BitModel> encoded_models, decoded_models;
    const std::vector<uint8_t> bytes = encode(s, &encoded_models);
    RangeDecoder decoder(bytes);
    EXPECT_EQ(decode(s, decoder, &decoded_models), expected_values(s)) << "seed " << seed;
    EXPECT_TRUE(decoder.is_complete()) << "seed " << seed;
    for (size_t m = 0; m < s.models; ++m) {
      EXPECT_EQ(encoded_models[m].fast, decoded_models[m].fast);
      EXPECT_EQ(encoded_models[m].slow, decoded_models[m].slow);
      EXPECT_LE(decoded_models[m].fast, 1u << 24);
      EXPECT_LE(decoded_models[m].slow, 1u << 24);
    }
  }
}

TEST(RangeCoder, ShortenedOrLengthenedStreamIsNotComplete) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    const Script s = make_script(seed, 3000);
    std::vector<uint8_t> bytes = encode(s);

    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    RangeDecoder short_decoder(shorter);
    decode(s, short_decoder);
    EXPECT_GE(short_decoder.overrun(), 1u);
    EXPECT_FALSE(short_decoder.is_complete());

    bytes.push_back(0x5A);
    RangeDecoder long_decoder(bytes);
    decode(s, long_decoder);
    EXPECT_EQ(long_decoder.position(), bytes.size() - 1);
    EXPECT_EQ(long_decoder.overrun(), 0u);
    EXPECT_FALSE(long_decoder.is_complete());
  }
}

TEST(RangeCoder, EmptyStreamIsFourZeroBytes) {
  const std::vector<uint8_t> bytes = std::move(RangeEncoder(0)).finish();
  EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
  RangeDecoder decoder(bytes);
  EXPECT_EQ(decoder.position(), 4u);
  EXPECT_EQ(decoder.overrun(), 0u);
  EXPECT_TRUE(decoder.is_complete());
}

// Inputs shorter than four bytes read as if padded with zeros, each missing
// byte counted as overrun; the empty input starts with code 0.
TEST(RangeCoder, ShortInputReadsZeroPadded) {
  const Script s = make_script(21, 200);
  const std::vector<uint8_t> full = {0x92, 0x34, 0x56, 0x78};
  for (size_t length = 0; length < 4; ++length) {
    const std::vector<uint8_t> input(full.begin(), full.begin() + length);
    std::vector<uint8_t> padded = input;
    padded.resize(4, 0);
    RangeDecoder decoder(input), reference(padded);
    EXPECT_EQ(decoder.position(), length);
    EXPECT_EQ(decoder.overrun(), 4 - length);
    EXPECT_FALSE(decoder.is_complete());
    EXPECT_EQ(decode(s, decoder), decode(s, reference)) << length;
    EXPECT_EQ(decoder.overrun(), 4 - length + reference.overrun());
  }
}

// 0x7E is held in the cache, two 0xFF bytes are counted behind it, and the
// fourth chunk carries into all three: 7E FF FF becomes 7F 00 00. The flush
// then holds back two more 0xFF bytes that no carry reaches.
TEST(RangeCoder, CarryRipplesThroughHeldBackBytes) {
  const std::vector<uint32_t> chunks = {0x7F, 0x00, 0x00, 0xFF};
  RangeEncoder encoder(0);
  for (uint32_t v : chunks) encoder.encode_bits(v, 8);
  const std::vector<uint8_t> bytes = std::move(encoder).finish();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x7F, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0x01, 0x00}));
  RangeDecoder decoder(bytes);
  for (uint32_t v : chunks) EXPECT_EQ(decoder.decode_bits(8), v);
  EXPECT_TRUE(decoder.is_complete());
}

std::vector<uint8_t> encode_raw(std::initializer_list<std::pair<uint32_t, uint32_t>> calls) {
  RangeEncoder encoder(0);
  for (auto [value, count] : calls) encoder.encode_bits(value, count);
  return std::move(encoder).finish();
}

TEST(RangeCoder, BypassChunksAndCounts) {
  const uint32_t v = 0xDEADBEEF;
  // Count 0 codes nothing.
  EXPECT_EQ(encode_raw({{v, 0}}), encode_raw({}));
  EXPECT_EQ(encode_raw({{7, 3}, {v, 0}, {9, 5}}), encode_raw({{7, 3}, {9, 5}}));
  // Chunks of at most 16 bits, from the most significant end.
  EXPECT_EQ(encode_raw({{v, 17}}), encode_raw({{(v & 0x1FFFF) >> 1, 16}, {v & 1, 1}}));
  EXPECT_EQ(encode_raw({{v, 32}}), encode_raw({{v >> 16, 16}, {v & 0xFFFF, 16}}));
  EXPECT_EQ(encode_raw({{v, 20}}), encode_raw({{(v & 0xFFFFF) >> 4, 16}, {v & 0xF, 4}}));
  // Bits above the count are ignored.
  for (uint32_t n = 0; n < 32; ++n)
    EXPECT_EQ(encode_raw({{v, n}, {~v, n}}), encode_raw({{low_bits(v, n), n}, {low_bits(~v, n), n}})) << n;

  const std::vector<uint8_t> bytes = encode_raw({{v, 17}, {v, 32}});
  RangeDecoder decoder(bytes);
  const uint64_t position = decoder.position();
  EXPECT_EQ(decoder.decode_bits(0), 0u);
  EXPECT_EQ(decoder.position(), position);
  EXPECT_EQ(decoder.decode_bits(16), (v & 0x1FFFF) >> 1);
  EXPECT_EQ(decoder.decode_bits(1), v & 1);
  EXPECT_EQ(decoder.decode_bits(32), v);
  EXPECT_TRUE(decoder.is_complete());
}

TEST(RangeCoder, MoreThan32BypassBitsIsFatal) {
  RangeEncoder encoder(0);
  EXPECT_THROW(encoder.encode_bits(0, 33), FatalError);
  const std::vector<uint8_t> bytes(4, 0);
  RangeDecoder decoder(bytes);
  try {
    decoder.decode_bits(33);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "at most 32 bypass bits per call");
  }
}

// A fresh decoder has range 2^32 - 1 and the code of its first four bytes.
// Chunk of k bits: r = range >> k, and the last slot runs from (2^k - 1) * r
// to the end of the range, wider than r.
TEST(RangeCoder, WidenedLastBypassSlotDecodesToAllOnes) {
  struct Case {
    uint32_t k, code, expected;
  };
  const Case cases[] = {
      {1, 0x7FFFFFFE, 0},      {1, 0x7FFFFFFF, 1},       {1, 0xFFFFFFFF, 1},
      {4, 0xEFFFFFF0, 14},     {4, 0xEFFFFFF1, 15},      {4, 0xFFFFFFFF, 15},
      {16, 0xFFFE0000, 0xFFFE}, {16, 0xFFFE0001, 0xFFFF}, {16, 0xFFFFFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = big_endian(c.code);
    RangeDecoder decoder(bytes);
    EXPECT_EQ(decoder.decode_bits(c.k), c.expected) << c.k << " " << std::hex << c.code;
  }
}

// With a fresh decoder r = (2^32 - 1) >> 15 = 0x1FFFF; symbol j owns codes
// [r * cum[j], r * cum[j+1]), and 15 everything from r * cum[15] up, the
// rounding remainder above r * 2^15 included.
TEST(RangeCoder, SymbolSearchBoundaries) {
  uint16_t cum[16];
  for (uint16_t j = 0; j < 16; ++j) cum[j] = static_cast<uint16_t>(2000 * j);
  const uint32_t r = 0x1FFFF;
  struct Case {
    uint32_t code, expected;
  };
  std::vector<Case> cases;
  for (uint32_t j = 0; j < 15; ++j) {
    cases.push_back({r * cum[j], j});
    cases.push_back({r * cum[j + 1] - 1, j});
  }
  cases.push_back({r * cum[15], 15});
  cases.push_back({r << 15, 15});
  cases.push_back({0xFFFFFFFF, 15});
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = big_endian(c.code);
    RangeDecoder decoder(bytes);
    EXPECT_EQ(decoder.decode_symbol(cum), c.expected) << std::hex << c.code;
  }
}

TEST(BitModel, ProbabilityStaysWithinOneTo7FFF) {
  struct Case {
    uint32_t fast, slow, expected;
  };
  const Case cases[] = {
      {0, 0, 1},
      {511, 512, 1},  // sum below 2^10
      {512, 512, 1},
      {1024, 1024, 2},
      {0x00800000, 0x00800000, 0x4000},
      {1u << 24, (1u << 24) - 1024, 0x7FFF},
      {1u << 24, 1u << 24, 0x7FFF},  // would be 0x8000
  };
  for (const Case& c : cases) EXPECT_EQ((BitModel{c.fast, c.slow}.probability()), c.expected);
}

TEST(BitModel, UpdateMovesBothEstimates) {
  BitModel zero, one;
  zero.update(false);
  one.update(true);
  EXPECT_EQ(zero.fast, 0x00880000u);
  EXPECT_EQ(zero.slow, 0x00810000u);
  EXPECT_EQ(one.fast, 0x00780000u);
  EXPECT_EQ(one.slow, 0x007F0000u);

  BitModel top{1u << 24, 1u << 24}, bottom{0, 0};
  top.update(false);
  bottom.update(true);
  EXPECT_EQ(top.fast, 1u << 24);
  EXPECT_EQ(top.slow, 1u << 24);
  EXPECT_EQ(bottom.fast, 0u);
  EXPECT_EQ(bottom.slow, 0u);
}

}  // namespace
}  // namespace quven
