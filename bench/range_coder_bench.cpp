/*
 * Measures range coder throughput on 2^20 events of three kinds: adaptive binary decisions spread
 * over four models, raw bypass bits (4, 16 or 32 per call), and symbols from a fixed 16-entry
 * cumulative table. Each kind has an encode and a decode benchmark. The decode side encodes once
 * before timing, then builds a fresh decoder and fresh models each iteration, so every pass starts
 * from the same state the encoder started from.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "quven/entropy/range_coder.h"

namespace {

using quven::BitModel;
using quven::RangeDecoder;
using quven::RangeEncoder;

constexpr size_t kEvents = 1 << 20;
constexpr size_t kModels = 4;

// Skewed decisions spread over a few models, as the tile coder's sign and
// run decisions are: each model has its own probability of a 1.
struct Decision {
  uint8_t model;
  bool bit;
};

std::vector<Decision> make_decisions() {
  std::mt19937 rng(1);
  // Chance of a 1 per model: 40/1024 (about 4%), 120/1024, 300/1024 and 480/1024 (about 47%).
  constexpr std::array<uint32_t, kModels> ones_per_1024 = {40, 120, 300, 480};
  std::vector<Decision> d(kEvents);
  for (Decision& e : d) {
    e.model = static_cast<uint8_t>(rng() % kModels);
    e.bit = rng() % 1024 < ones_per_1024[e.model];
  }
  return d;
}

std::vector<uint8_t> encode_decisions(const std::vector<Decision>& decisions) {
  RangeEncoder encoder(decisions.size());
  // Value-initialized models, fresh on every call, match the fresh models the decoder builds; both
  // sides must start from the same model state.
  std::array<BitModel, kModels> models{};
  for (const Decision& e : decisions) encoder.encode_bit(models[e.model], e.bit);
  return std::move(encoder).finish();
}

void BM_EncodeDecisions(benchmark::State& state) {
  const std::vector<Decision> decisions = make_decisions();
  for (auto _ : state) benchmark::DoNotOptimize(encode_decisions(decisions));
  state.SetItemsProcessed(state.iterations() * decisions.size());
}

void BM_DecodeDecisions(benchmark::State& state) {
  const std::vector<Decision> decisions = make_decisions();
  const std::vector<uint8_t> bytes = encode_decisions(decisions);
  for (auto _ : state) {
    RangeDecoder decoder(bytes);
    std::array<BitModel, kModels> models{};
    uint32_t ones = 0;
    // Models are used in the same order as when encoding, which keeps the decoder in step. Summing
    // the bits keeps the decoding from being optimized away.
    for (const Decision& e : decisions) ones += decoder.decode_bit(models[e.model]);
    benchmark::DoNotOptimize(ones);
  }
  state.SetItemsProcessed(state.iterations() * decisions.size());
}

// Raw bits, state.range(0) per call; items are calls.
std::vector<uint32_t> make_values() {
  std::mt19937 rng(2);
  std::vector<uint32_t> v(kEvents);
  for (uint32_t& x : v) x = static_cast<uint32_t>(rng());
  return v;
}

std::vector<uint8_t> encode_raw(const std::vector<uint32_t>& values, uint32_t count) {
  RangeEncoder encoder(values.size() * 4);
  for (uint32_t v : values) encoder.encode_bits(v, count);
  return std::move(encoder).finish();
}

void BM_EncodeBypass(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t> values = make_values();
  for (auto _ : state) benchmark::DoNotOptimize(encode_raw(values, count));
  state.SetItemsProcessed(state.iterations() * values.size());
}

void BM_DecodeBypass(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t> values = make_values();
  const std::vector<uint8_t> bytes = encode_raw(values, count);
  for (auto _ : state) {
    RangeDecoder decoder(bytes);
    uint32_t sum = 0;
    // Decodes count bits per call, the same count the encoder used, for every value.
    for (size_t i = 0; i < values.size(); ++i) sum += decoder.decode_bits(count);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}

// Symbols of a fixed, geometrically decaying table, like residual tokens.
struct SymbolTable {
  uint32_t cum[17];
};

// Example: widths halve from 16384, so cum runs 0, 16384, 24576, 28672 and so on, up to cum[15] =
// 32767 (2^15 - 1). Setting cum[16] = 32768 gives symbol 15 a width of 1 and makes the total
// exactly 2^15.
SymbolTable make_table() {
  SymbolTable t{};
  uint32_t width = 1 << 14;
  for (int j = 1; j < 16; ++j) {
    t.cum[j] = t.cum[j - 1] + width;
    width = std::max(width / 2, 1u);
  }
  t.cum[16] = 1 << 15;
  return t;
}

std::vector<uint8_t> make_symbols(const SymbolTable& t) {
  std::mt19937 rng(3);
  std::vector<uint8_t> s(kEvents);
  for (uint8_t& x : s) {
    // u is uniform over 0 to 32767; the linear search picks the j with cum[j] <= u < cum[j + 1],
    // so symbol 0 has half the probability and each later one about half the one before.
    const uint32_t u = rng() % (1 << 15);
    uint8_t j = 0;
    while (j < 15 && u >= t.cum[j + 1]) ++j;
    x = j;
  }
  return s;
}

std::vector<uint8_t> encode_symbols(const SymbolTable& t, const std::vector<uint8_t>& symbols) {
  RangeEncoder encoder(symbols.size());
  // Each symbol is coded by its low and high cumulative bounds out of 2^15.
  for (uint8_t j : symbols) encoder.encode_symbol(t.cum[j], t.cum[j + 1]);
  return std::move(encoder).finish();
}

void BM_EncodeSymbols(benchmark::State& state) {
  const SymbolTable t = make_table();
  const std::vector<uint8_t> symbols = make_symbols(t);
  for (auto _ : state) benchmark::DoNotOptimize(encode_symbols(t, symbols));
  state.SetItemsProcessed(state.iterations() * symbols.size());
}

void BM_DecodeSymbols(benchmark::State& state) {
  const SymbolTable t = make_table();
  const std::vector<uint8_t> symbols = make_symbols(t);
  const std::vector<uint8_t> bytes = encode_symbols(t, symbols);
  // The decoder takes only the 16 start values, as uint16_t. All of them fit, since the largest
  // start is cum[15] = 32767; cum[16] is left out.
  uint16_t starts[16];
  std::copy(t.cum, t.cum + 16, starts);
  for (auto _ : state) {
    RangeDecoder decoder(bytes);
    uint32_t sum = 0;
    for (size_t i = 0; i < symbols.size(); ++i) sum += decoder.decode_symbol(starts);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * symbols.size());
}

BENCHMARK(BM_EncodeDecisions);
BENCHMARK(BM_DecodeDecisions);
BENCHMARK(BM_EncodeBypass)->Arg(4)->Arg(16)->Arg(32);
BENCHMARK(BM_DecodeBypass)->Arg(4)->Arg(16)->Arg(32);
BENCHMARK(BM_EncodeSymbols);
BENCHMARK(BM_DecodeSymbols);

}  // namespace
