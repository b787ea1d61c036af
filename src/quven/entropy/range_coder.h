#pragma once
// Byte-oriented range coder with a 32-bit range and 15-bit probabilities.
//
// Three kinds of events: adaptive binary decisions (BitModel), raw
// equiprobable bits (at most 32 per call, coded in chunks of at most 16) and
// symbols of a 16-entry cumulative table with total 2^15. The stream carries
// no header, length or end marker: both sides know from their own data which
// events follow. Encoder and decoder follow identical `range` values, so the
// decoder reads a byte exactly where the encoder wrote one, and after the
// last event it has consumed the whole stream and nothing past it
// (RangeDecoder::is_complete), which is how users detect a damaged stream.
//
// Everything on the per-event path is inline here; the tile coder calls it
// once or more per image sample.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quven/platform/fatal.h"

namespace quven {

// The adaptive probability that a binary decision is 0, as two estimates in
// units of 2^-24: `fast` moves 1/16 and `slow` 1/128 of the way towards each
// observed bit. Both stay within 0 to 2^24 under update().
struct BitModel {
  uint32_t fast = 0x00800000, slow = 0x00800000;

  // The mean of both estimates in units of 2^-15, kept off 0 and 2^15 so that
  // neither value ever gets an empty interval.
  uint32_t probability() const { return std::clamp((fast + slow) >> 10, 1u, 0x7FFFu); }

  void update(bool bit) {
    constexpr uint32_t one = 1u << 24;
    if (bit) {
      fast -= fast >> 4;
      slow -= slow >> 7;
    } else {
      fast += (one - fast) >> 4;
      slow += (one - slow) >> 7;
    }
  }
};

namespace range_coder_detail {
inline constexpr uint32_t kTop = 1u << 24;  // `range` is at least this between events
inline constexpr uint32_t kProbabilityBits = 15;
inline constexpr uint32_t kMaxChunkBits = 16;
inline constexpr uint32_t kMaxRawBits = 32;
}  // namespace range_coder_detail

class RangeEncoder {
 public:
  // `capacity` is a reserve hint for the output, not a limit.
  explicit RangeEncoder(uint64_t capacity) { output_.reserve(capacity); }

  void encode_bit(BitModel& model, bool bit) {
    const uint32_t bound = (range_ >> range_coder_detail::kProbabilityBits) * model.probability();
    if (bit) {
      low_ += bound;
      range_ -= bound;
    } else {
      range_ = bound;
    }
    normalise();
    model.update(bit);
  }

  // Codes the low `count` bits of `value`, most significant first; the bits
  // above them are ignored.
  void encode_bits(uint32_t value, uint32_t count) {
    if (count > range_coder_detail::kMaxRawBits) [[unlikely]]
      fatal("at most 32 bypass bits per call");
    while (count != 0) {
      const uint32_t k = std::min(count, range_coder_detail::kMaxChunkBits);
      count -= k;
      const uint32_t last = (1u << k) - 1;
      const uint32_t r = range_ >> k;
      const uint32_t v = (value >> count) & last;
      low_ += v * r;
      // The last slot also keeps the rounding remainder of the range.
      range_ = v == last ? range_ - v * r : r;
      normalise();
    }
  }

  // Codes the symbol owning [cum_low, cum_high) of a table with total 2^15;
  // requires cum_low < cum_high <= 2^15.
  void encode_symbol(uint32_t cum_low, uint32_t cum_high) {
    constexpr uint32_t total = 1u << range_coder_detail::kProbabilityBits;
    const uint32_t r = range_ >> range_coder_detail::kProbabilityBits;
    low_ += r * cum_low;
    // The last symbol takes the rounding remainder of the range.
    range_ = cum_high == total ? range_ - r * cum_low : r * (cum_high - cum_low);
    normalise();
  }

  // Pushes the four bytes of `low` out. The fifth step leaves the byte of an
  // all-zero `low` held back; the decoder's four-byte window never reaches
  // it, so it is not written.
  std::vector<uint8_t> finish() && {
    for (int i = 0; i < 5; ++i) shift_low();
    return std::move(output_);
  }

 private:
  void normalise() {
    while (range_ < range_coder_detail::kTop) {
      range_ <<= 8;
      shift_low();
    }
  }

  // Moves the top byte of the 32-bit window out of `low`. A byte cannot be
  // written while a carry may still reach it: the latest byte is held in
  // `cache`, and 0xFF bytes shifted out after it are only counted, since a
  // carry adds 1 to the cached byte and turns every one of them into 0x00.
  void shift_low() {
    if ((low_ >> 24) == 0xFF) {
      ++pending_;
    } else {
      const uint32_t carry = static_cast<uint32_t>(low_ >> 32);
      emit(static_cast<uint8_t>(cache_ + carry));
      for (; pending_ > 1; --pending_) emit(static_cast<uint8_t>(0xFF + carry));
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    low_ = (low_ & 0x00FFFFFF) << 8;
  }

  // The very first byte is the initial `cache` 0 with no carry (the coded
  // value stays below the top of the initial interval), so it carries no
  // information and is dropped.
  void emit(uint8_t byte) {
    if (skip_first_) [[unlikely]] {
      skip_first_ = false;
      return;
    }
    output_.push_back(byte);
  }

  std::vector<uint8_t> output_;
  // Lower end of the interval. Below 2^32 after every shift_low; between
  // shifts below 2^33, bit 32 being a carry into the held-back bytes.
  uint64_t low_ = 0;
  // Bytes held back: `cache` plus the 0xFF bytes counted after it.
  uint64_t pending_ = 1;
  // Width of the interval; at least 2^24 between events.
  uint32_t range_ = 0xFFFFFFFF;
  bool skip_first_ = true;
  uint8_t cache_ = 0;
};

// Reads a stream written by RangeEncoder. It never fails and never stops
// early: bytes past the end of the input read as 0 and are counted in
// `overrun`, so damage shows only through is_complete() and the users' own
// range checks. Borrows the input; it must outlive the decoder.
class RangeDecoder {
 public:
  explicit RangeDecoder(std::span<const uint8_t> input) : input_(input) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
  }

  bool decode_bit(BitModel& model) {
    const uint32_t bound = (range_ >> range_coder_detail::kProbabilityBits) * model.probability();
    const bool bit = code_ >= bound;
    if (bit) {
      code_ -= bound;
      range_ -= bound;
    } else {
      range_ = bound;
    }
    normalise();
    model.update(bit);
    return bit;
  }

  uint32_t decode_bits(uint32_t count) {
    if (count > range_coder_detail::kMaxRawBits) [[unlikely]]
      fatal("at most 32 bypass bits per call");
    uint32_t result = 0;
    while (count != 0) {
      const uint32_t k = std::min(count, range_coder_detail::kMaxChunkBits);
      count -= k;
      const uint32_t last = (1u << k) - 1;
      const uint32_t r = range_ >> k;  // at least 2^8, never 0
      const uint32_t q = code_ / r;
      // Codes in the widened last slot (and any damaged code above it)
      // give q >= last and decode to the last value.
      const uint32_t v = std::min(q, last);
      code_ -= v * r;
      range_ = q < last ? r : range_ - v * r;
      normalise();
      result = (result << k) | v;
    }
    return result;
  }

  // `cum`: the 16 cumulative starts of a table with total 2^15 (cum[0] = 0,
  // strictly increasing, cum[15] < 2^15).
  uint32_t decode_symbol(const uint16_t (&cum)[16]) {
    const uint32_t r = range_ >> range_coder_detail::kProbabilityBits;
    // The symbol is the first j below 15 with code < r * cum[j + 1], else 15.
    // Symbol 0, the most frequent, is tested alone. Beyond it, code < r * c
    // exactly when code / r < c, and the starts increase, so the symbol is
    // the number of starts after cum[0] that are at most code / r: one
    // division and a compare across the table instead of a search. A
    // damaged code may give code / r of 2^15 or more, which no start reaches.
    uint32_t j = 0;
    if (code_ >= r * cum[1]) {
      const auto target =
          static_cast<uint16_t>(std::min(code_ / r, (1u << range_coder_detail::kProbabilityBits) - 1));
      uint32_t at_most = 0;
      for (uint32_t i = 0; i < 16; ++i) at_most += cum[i] <= target;
      j = at_most - 1;
    }
    code_ -= r * cum[j];
    range_ = j == 15 ? range_ - r * cum[15] : r * (cum[j + 1] - cum[j]);
    normalise();
    return j;
  }

  // True when exactly the whole input has been read.
  bool is_complete() const { return overrun_ == 0 && position_ == input_.size(); }

  uint64_t position() const { return position_; }
  uint64_t overrun() const { return overrun_; }

 private:
  void normalise() {
    while (range_ < range_coder_detail::kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next_byte();
    }
  }

  uint32_t next_byte() {
    if (position_ < input_.size()) [[likely]]
      return input_[position_++];
    ++overrun_;
    return 0;
  }

  std::span<const uint8_t> input_;
  uint64_t position_ = 0;  // index of the next byte to read
  uint64_t overrun_ = 0;   // bytes read past the end, each as 0
  // Offset of the coded value from the lower end of the interval; below
  // `range` for an undamaged stream.
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
};

}  // namespace quven
