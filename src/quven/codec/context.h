#pragma once
// The causal context of a sample: the padded slice planes a tile is coded in,
// the per-row network input (base prediction, activity and 29 quantised
// neighbour differences), and the turn of the network's outputs into a
// prediction in sixteenths of a sample and a scale in eighths of a log2.
//
// The encoder and the decoder must compute identical integers here, so all
// of it is integer arithmetic with stated widths: right shifts of signed
// values are arithmetic, divisions truncate.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace quven {

// One slice of a tile with a margin of three cells on every side: cell
// (r, c) for r in -3..rows+2 and c in -3..columns+2. While a slice is coded
// the tile coder keeps the margins its context reads up to date; once the
// slice is done pad_context_plane copies the nearest edge sample into every
// margin cell.
struct ContextPlane {
  static constexpr uint64_t kMargin = 3;

  // Zero-filled; a size that cannot be addressed is fatal.
  ContextPlane(uint64_t rows, uint64_t columns);

  // Cell (r, 0); r may lie in the margin rows.
  int32_t* row(int64_t r) { return cells.data() + index(r); }
  const int32_t* row(int64_t r) const { return cells.data() + index(r); }
  int32_t& at(int64_t r, int64_t c) { return row(r)[c]; }
  int32_t at(int64_t r, int64_t c) const { return row(r)[c]; }

  std::vector<int32_t> cells;  // (rows + 6) * pitch
  uint64_t columns = 0;
  uint64_t rows = 0;
  uint64_t pitch = 0;  // columns + 6

 private:
  uint64_t index(int64_t r) const {
    return static_cast<uint64_t>(r + static_cast<int64_t>(kMargin)) * pitch + kMargin;
  }
};

// Fills every margin cell of a finished slice with its nearest sample.
void pad_context_plane(ContextPlane& plane);

// The context of a run of columns of one image row, entry i for column
// first + i of the last build; reused for every row of a tile and resized
// only when the stride changes or a longer run needs more room.
struct RowContext {
  std::vector<int8_t> features;  // columns * stride: the network input row of entry i at i * stride
  std::vector<int32_t> pred;      // base prediction
  std::vector<int32_t> activity;  // local activity, at least 4
  std::vector<int32_t> recip;     // 2^22 / activity
  std::vector<int32_t> recip_hi;  // recip >> 16
  std::vector<int32_t> recip_lo;  // recip & 0xFFFF
  std::vector<int8_t> tmp;        // the log activities, then scratch of the features kernel
  std::vector<int32_t> flat;      // the neighbourhood's common value when it is uniform, else -1
  uint64_t stride = 0;
};

// Features 0..10 and 11 (log activity) of a 2-D row, 0..28 and 29 of a 3-D row.
inline constexpr uint64_t kFeatures2d = 12;
inline constexpr uint64_t kFeatures3d = 30;

// Fills `context` for columns first to first + count - 1 of image row `row`
// of `current`. The 3-D context (which reads prev1, the previous slice, and
// prev2, the one before it) is built when is_3d is set and prev1 is given;
// otherwise the 2-D context, which reads neither. stride must be at least 12
// (2-D) or 30 (3-D). The context of a column does not depend on the range it
// was built in.
void build_context_row(bool is_3d, const ContextPlane& current, const ContextPlane* prev1,
                       const ContextPlane& prev2, uint64_t row, uint64_t stride, RowContext& context,
                       uint64_t first, uint64_t count);

// The whole row.
inline void build_context_row(bool is_3d, const ContextPlane& current, const ContextPlane* prev1,
                              const ContextPlane& prev2, uint64_t row, uint64_t stride, RowContext& context) {
  build_context_row(is_3d, current, prev1, prev2, row, stride, context, 0, current.columns);
}

// Entry f: 8 * log2(1 + f / 8), rounded.
inline constexpr std::array<int64_t, 8> LOG2_FRACTION_EIGHTHS = {0, 1, 3, 4, 5, 6, 6, 7};

// 8 * log2(x), from the highest set bit and the three bits below it; x >= 1.
constexpr int64_t log2_eighths(uint64_t x) {
  const int t = std::bit_width(x) - 1;
  const uint64_t f = (t >= 3 ? x >> (t - 3) : x << (3 - t)) & 7;
  return 8 * int64_t{t} + LOG2_FRACTION_EIGHTHS[f];
}

// log2_eighths(a) - 16, so that the smallest activity, 4, gives 0.
constexpr int64_t log_activity(int32_t a) {
  return a == 0 ? -16 : log2_eighths(static_cast<uint64_t>(a)) - 16;
}

// (v - pred) in units of 1/1024 of the activity, saturated to +-4096.
inline int64_t scaled_difference(int32_t v, int32_t pred, int32_t recip) {
  const int64_t d = int64_t{v} - pred;
  return std::clamp((d * recip) >> 12, int64_t{-4096}, int64_t{4096});
}

// log2_eighths(d + 256) - 64 for every |scaled_difference| d, 0 to 4096: a
// table lookup on the tile loop's chain from one sample to the next.
inline constexpr auto kDifferenceEighths = [] {
  std::array<uint8_t, 4097> table{};
  for (uint64_t d = 0; d < table.size(); ++d) table[d] = static_cast<uint8_t>(log2_eighths(d + 256) - 64);
  return table;
}();

struct Refined {
  int64_t mu;  // prediction in sixteenths of a sample, 0 to 16 * max_symbol
  int64_t s;   // log2 of the expected residual magnitude, in eighths; not clamped
};

// outputs: the network's six outputs for the column; e, h, l: the scaled
// differences of W, WW and WWW.
inline Refined refine_prediction(const int32_t* outputs, int32_t pred, int32_t activity, int64_t e, int64_t h,
                                 int64_t l, uint8_t head_shift, int64_t max_symbol) {
  const int64_t c = head_shift;
  const int64_t o0 = outputs[0], o1 = outputs[1], o2 = outputs[2], o3 = outputs[3], o4 = outputs[4],
                o5 = outputs[5];
  constexpr int64_t limit = int64_t{1} << 40;
  const int64_t sum = std::clamp(256 * o0 + o1 * e + o2 * h + o3 * l, -limit, limit);
  // The correction, scaled by activity / 2^c and rounded to a sixteenth.
  const int64_t mu =
      std::clamp(16 * int64_t{pred} + (((int64_t{1} << (c + 3)) + activity * sum) >> (c + 4)), int64_t{0},
                 16 * max_symbol);
  const int64_t e_eighths = kDifferenceEighths[static_cast<uint64_t>(e < 0 ? -e : e)];  // 0 to 32
  const int64_t s = log_activity(activity) + (((int64_t{1} << (c - 1)) + 8 * o4 + o5 * e_eighths) >> c);
  return {mu, s};
}

}  // namespace quven
