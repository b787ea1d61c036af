#pragma once
// Regular-mode coding of one sample from its prediction mu (sixteenths of a
// sample) and scale s (eighths of a log2): the residual from the rounded
// prediction becomes a token of 16 values coded with an adaptive table
// chosen by the scale, escape bits for tokens 14 and 15, raw low bits when
// the scale is large, and a sign coded with an adaptive binary model chosen
// by the prediction's quarter-sample phase. The stream order per sample is
// token, escape bits, raw bits, sign.
//
// Called once per sample, so everything on that path is inline here.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "quven/codec/error.h"
#include "quven/codec/model.h"
#include "quven/entropy/range_coder.h"

namespace quven {

namespace residual_detail {
inline constexpr uint32_t kSignBuckets = 17;

// The prediction rounded to the nearest sample (halves up).
inline int64_t rounded(int64_t mu) { return (mu + 8) >> 4; }
// The quarter-sample position of mu + 1/2.
inline uint32_t phase(int64_t mu) { return static_cast<uint32_t>(((mu + 8) >> 2) & 3); }

// (c * 0x7FF0) >> 15 = floor(c - c / 2048) = c - ceil(c / 2048), which stays
// within 16-bit lanes.
inline uint32_t scaled_start(uint16_t c) { return static_cast<uint16_t>(c - ((c + 2047u) >> 11)); }

// Entries above the token move up towards 32768, the others down towards 0.
// Entry 0 is 0 and stays 0; including it and a constant rate let the loop
// run over the whole table in 16-bit lanes. Kept out of line: inlined into
// the tile loop, the compiler turns it into 16 branches.
template <unsigned Rate>
[[gnu::noinline]] void adapt_at_rate(std::array<uint16_t, 16>& cumulative, uint16_t token) {
  for (uint16_t j = 0; j < 16; ++j) {
    const uint16_t c = cumulative[j];
    const auto up = static_cast<uint16_t>(c + (static_cast<uint16_t>(32768 - c) >> Rate));
    const auto down = static_cast<uint16_t>(c - (c >> Rate));
    cumulative[j] = token < j ? up : down;
  }
}
}  // namespace residual_detail

// An adaptive cumulative table of the 16 residual tokens.
struct TokenCdf {
  // cumulative[j]: the probability that the token is below j, in units of
  // 2^-15; cumulative[0] = 0, never decreasing, at most 32768.
  std::array<uint16_t, 16> cumulative{};
  uint8_t count = 0;  // updates so far, saturating at 32

  // The start of token j's interval as the range coder sees it (j = 16: the
  // total): ((cumulative[j] * 0x7FF0) >> 15) + j. Scaling to 32752 and adding
  // j gives every token an interval of at least 1, even where the table gives
  // it none.
  uint32_t cum(uint32_t j) const { return j == 16 ? 32768u : residual_detail::scaled_start(cumulative[j]) + j; }

  // All 16 starts at once, as the decoder's symbol search takes them.
  void starts(uint32_t (&out)[16]) const {
    for (uint32_t j = 0; j < 16; ++j) out[j] = residual_detail::scaled_start(cumulative[j]) + j;
  }

  // Moves the table towards `token`, fast at first and slower as it settles:
  // rate 5 for the first 16 updates, 6 for the next 16, 7 from then on.
  void adapt(uint32_t token) {
    const auto t = static_cast<uint16_t>(token);
    if (count < 16)
      residual_detail::adapt_at_rate<5>(cumulative, t);
    else if (count < 32)
      residual_detail::adapt_at_rate<6>(cumulative, t);
    else
      residual_detail::adapt_at_rate<7>(cumulative, t);
    count = static_cast<uint8_t>(std::min(count + 1, 32));
  }
};

// The adaptive tables of one model role within one tile.
struct AdaptiveState {
  std::array<BitModel, 68> sign_models;  // phase * 17 + bucket
  std::array<BitModel, 4> run_models;    // 0, 1: first slice; 2, 3: later slices
  std::array<TokenCdf, 20> token_cdfs;   // by scale context
};

// Sets every table from the priors; an invalid token row becomes uniform and
// binary priors are clamped to 1..=32767.
void init_adaptive_state(AdaptiveState& state, const ModelPriors& priors);

struct TileEncoder {
  RangeEncoder encoder;
  std::span<const int32_t> symbols;  // the tile's, (slice, row, column) order
  uint64_t first_slice = 0, first_row = 0;
  uint64_t slices = 0, rows = 0, columns = 0;
};

struct TileDecoder {
  RangeDecoder decoder;
  int64_t max_symbol = 0;  // decoded samples must lie in 0..=max_symbol
};

// What the scale selects: `shift` raw low bits (0 below s = 16), the token
// table `context` and the sign `bucket`.
struct ScaleParameters {
  uint32_t shift;
  uint32_t context;
  uint32_t bucket;
};

inline ScaleParameters scale_parameters(int64_t s) {
  const auto shift = static_cast<uint32_t>(std::clamp((s >> 3) - 1, int64_t{0}, int64_t{14}));
  if (shift == 0) {
    const auto context = static_cast<uint32_t>(std::clamp((s + 16) >> 1, int64_t{0}, int64_t{15}));
    return {0, context, context};
  }
  return {shift, 16 + static_cast<uint32_t>((s >> 1) & 3), 16};
}

// Codes sample (slice, row, column) of the tile and returns it.
inline int32_t encode_residual(TileEncoder& tile, AdaptiveState& state, int64_t mu, int64_t s, uint64_t slice,
                               uint64_t row, uint64_t column) {
  const int32_t x = tile.symbols[(slice * tile.rows + row) * tile.columns + column];
  const ScaleParameters p = scale_parameters(s);
  const int64_t g = residual_detail::rounded(mu);
  const auto h = static_cast<uint32_t>(x > g ? x - g : g - x);  // at most 65535
  const uint32_t l = h >> p.shift;
  const uint32_t token = l < 14 ? l : l < 30 ? 14 : 15;
  TokenCdf& table = state.token_cdfs[p.context];
  tile.encoder.encode_symbol(table.cum(token), table.cum(token + 1));
  table.adapt(token);
  if (token == 14) {
    tile.encoder.encode_bits(l - 14, 4);
  } else if (token == 15) {
    const uint32_t v = l - 29;  // at least 1
    const auto e = static_cast<uint32_t>(std::bit_width(v) - 1);
    tile.encoder.encode_bits(e, 5);
    tile.encoder.encode_bits(v - (1u << e), e);
  }
  if (p.shift > 0) tile.encoder.encode_bits(h & ((1u << p.shift) - 1), p.shift);
  if (x != g)
    tile.encoder.encode_bit(
        state.sign_models[residual_detail::phase(mu) * residual_detail::kSignBuckets + p.bucket], x < g);
  return x;
}

// Decodes one sample; a damaged stream shows as an escape exponent above 20
// or a sample outside 0..=max_symbol.
inline Result<int32_t> decode_residual(TileDecoder& tile, AdaptiveState& state, int64_t mu, int64_t s) {
  const ScaleParameters p = scale_parameters(s);
  const int64_t g = residual_detail::rounded(mu);
  TokenCdf& table = state.token_cdfs[p.context];
  uint32_t starts[16];
  table.starts(starts);
  const uint32_t token = tile.decoder.decode_symbol(starts);
  table.adapt(token);
  uint64_t l = token;
  if (token == 14) {
    l = 14 + tile.decoder.decode_bits(4);
  } else if (token == 15) {
    const uint32_t e = tile.decoder.decode_bits(5);
    if (e > 20) [[unlikely]]
      return std::unexpected(CodecError::corrupt("residual escape out of range"));
    l = 29 + (uint64_t{1} << e) + tile.decoder.decode_bits(e);
  }
  // l < 2^22 and shift <= 14, so h fits comfortably in 64 bits.
  const int64_t h = static_cast<int64_t>((l << p.shift) | tile.decoder.decode_bits(p.shift));
  int64_t x = g;
  if (h != 0) {
    const bool below = tile.decoder.decode_bit(
        state.sign_models[residual_detail::phase(mu) * residual_detail::kSignBuckets + p.bucket]);
    x = below ? g - h : g + h;
  }
  if (x < 0 || x > tile.max_symbol) [[unlikely]]
    return std::unexpected(CodecError::corrupt("decoded sample outside the value range"));
  return static_cast<int32_t>(x);
}

}  // namespace quven
