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
#include <cstring>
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

// One token table in 16-bit lanes. Every step of the table's arithmetic fits
// 16 bits, so each is one vector operation; written as vectors because the
// compiler unrolls a 16-step loop inside the tile loop into scalar code.
using Lanes = uint16_t __attribute__((vector_size(32)));
using SignedLanes = int16_t __attribute__((vector_size(32)));
inline constexpr SignedLanes kLaneIndex = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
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
  uint32_t cum(uint32_t j) const {
    if (j == 16) return 32768u;
    const uint32_t c = cumulative[j];
    return ((c * 0x7FF0) >> 15) + j;
  }

  // All 16 starts at once, as the decoder's symbol search takes them. For
  // c at most 32768, (c * 0x7FF0) >> 15 = c - ceil(c / 2048), and c + 2047
  // still fits 16 bits.
  void starts(uint16_t (&out)[16]) const {
    residual_detail::Lanes c;
    std::memcpy(&c, cumulative.data(), sizeof(c));
    const residual_detail::Lanes start =
        c - ((c + 2047) >> 11) + reinterpret_cast<residual_detail::Lanes>(residual_detail::kLaneIndex);
    std::memcpy(out, &start, sizeof(start));
  }

  // Moves the table towards `token`, fast at first and slower as it settles:
  // rate 5 for the first 16 updates, 6 for the next 16, 7 from then on. For
  // every j, cumulative[j] += (32768 - cumulative[j]) >> rate when token < j,
  // else cumulative[j] -= cumulative[j] >> rate; entry 0 is 0 and stays 0.
  void adapt(uint32_t token) {
    using residual_detail::Lanes;
    const int rate = 5 + (count >= 16) + (count >= 32);
    Lanes c;
    std::memcpy(&c, cumulative.data(), sizeof(c));
    const Lanes up = c + ((32768 - c) >> rate);
    const Lanes down = c - (c >> rate);
    // All ones in the lanes above the token: the sign of token - j.
    const auto above = reinterpret_cast<Lanes>((static_cast<int16_t>(token) - residual_detail::kLaneIndex) >> 15);
    const Lanes moved = (up & above) | (down & ~above);
    std::memcpy(cumulative.data(), &moved, sizeof(moved));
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
// binary priors are clamped to 1 to 32767.
void init_adaptive_state(AdaptiveState& state, const ModelPriors& priors);

struct TileEncoder {
  RangeEncoder encoder;
  std::span<const int32_t> symbols;  // the tile's, (slice, row, column) order
  uint64_t first_slice = 0, first_row = 0;
  uint64_t slices = 0, rows = 0, columns = 0;
};

struct TileDecoder {
  RangeDecoder decoder;
  int64_t max_symbol = 0;  // decoded samples lie in 0 to max_symbol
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
// or a sample outside 0 to max_symbol.
inline Result<int32_t> decode_residual(TileDecoder& tile, AdaptiveState& state, int64_t mu, int64_t s) {
  const ScaleParameters p = scale_parameters(s);
  const int64_t g = residual_detail::rounded(mu);
  TokenCdf& table = state.token_cdfs[p.context];
  uint16_t starts[16];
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
