/*
 * Tests for the context builder: the small integer helpers against hand-worked values, and whole
 * context rows from build_context_row against a column-by-column reference written here. A
 * ContextPlane keeps a margin of three cells around its samples, so at() accepts rows and columns
 * from -3 up to three past the end, and the helpers below fill the margins along with the samples.
 * Each build_context_row call takes the 3-D flag, the current plane, an optional first previous
 * plane, a second previous plane, the row and the feature stride, and fills a RowContext that
 * tests may reuse across calls.
 */
#include "quven/codec/context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "codec/test_models.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// A plane whose samples and margins are all `value`.
ContextPlane uniform_plane(uint64_t rows, uint64_t columns, int32_t value) {
  ContextPlane plane(rows, columns);
  // The fill covers the margins too, so every neighbour that any row reads is `value`.
  std::fill(plane.cells.begin(), plane.cells.end(), value);
  return plane;
}

ContextPlane random_plane(uint64_t rows, uint64_t columns, int32_t max_value, uint64_t seed) {
  test_models::Random random(seed);
  ContextPlane plane(rows, columns);
  // Values lie in 0 to max_value inclusive, margins included.
  for (int32_t& cell : plane.cells) cell = static_cast<int32_t>(random.next() % (max_value + 1));
  return plane;
}

TEST(Context, Log2Eighths) {
  // The results are log2 in eighths: 8 gives 8 * 3 = 24, 256 gives 64, and 4352 = 4096 * 1.0625
  // gives 96.
  const std::pair<uint64_t, int64_t> cases[] = {{1, 0},  {4, 16},  {5, 19},   {6, 21},  {7, 22},
                                                {8, 24}, {256, 64}, {4352, 96}, {3, 13}, {2, 8}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(log2_eighths(x), expected) << x;
}

TEST(Context, LogActivity) {
  // These equal log2_eighths(a) - 16 from the table above: 8 gives 24 - 16 = 8, and 5 gives 19 -
  // 16 = 3.
  const int64_t expected[] = {0, 3, 5, 6, 8};
  for (int32_t a = 4; a <= 8; ++a) EXPECT_EQ(log_activity(a), expected[a - 4]) << a;
  EXPECT_EQ(log_activity(0), -16);
}

TEST(Context, QuantiserPoints) {
  // Row 0 alternates between 10000 and 10023 and row 1 lies 1 above it, so
  // every column of row 3 has sum 47 and activity 64: recip 0x10000, and x
  // is |d| itself for the cell (row - 3, i), feature 8.
  const int32_t d[] = {0, 31, 32, 33, 36, 160, 191, 192, 2175, 2176, 9000, -36, -2176};
  const int8_t q[] = {0, 31, 32, 32, 33, 64, 64, 65, 126, 127, 127, -33, -127};
  const auto columns = static_cast<int64_t>(std::size(d));
  ContextPlane plane = uniform_plane(4, std::size(d), 0);
  // The margin columns alternate as well, so the first and last columns also see 23 to both sides
  // and get the same activity.
  for (int64_t c = -3; c < columns + 3; ++c) {
    plane.at(2, c) = 10000 + 23 * (c & 1);
    plane.at(1, c) = plane.at(2, c) + 1;
  }
  // The prediction in 2-D is the cell above, row 2, so row 0 sits exactly d away from it; for
  // example 36 gives min(36, (4 >> 2) + 32) = 33.
  for (int64_t i = 0; i < columns; ++i) plane.at(0, i) = plane.at(2, i) + d[i];
  RowContext context;
  build_context_row(false, plane, nullptr, plane, 3, 16, context);
  for (int64_t i = 0; i < columns; ++i) {
    EXPECT_EQ(context.activity[i], 64);
    EXPECT_EQ(context.recip_hi[i], 1);
    EXPECT_EQ(context.recip_lo[i], 0);
    EXPECT_EQ(context.features[i * 16 + 8], q[i]) << d[i];
  }
}

TEST(Context, ScaledDifferenceSaturates) {
  // The cases fit (v - pred) * recip >> 12 saturated at +-4096: 5 * 0x100000 >> 12 = 1280, while
  // 17 * 256 = 4352 is cut to 4096.
  EXPECT_EQ(scaled_difference(15, 10, 0x100000), 1280);
  EXPECT_EQ(scaled_difference(27, 10, 0x100000), 4096);
  EXPECT_EQ(scaled_difference(0, 17, 0x100000), -4096);
  EXPECT_EQ(scaled_difference(10, 10, 0x100000), 0);
  EXPECT_EQ(scaled_difference(0, 65535, 0x100000), -4096);
  // Arithmetic shift: -1 * 3 >> 12 rounds down to -1.
  EXPECT_EQ(scaled_difference(9, 10, 3), -1);
}

TEST(Context, RefineWithZeroOutputs) {
  const int32_t zero[6] = {};
  for (const int32_t activity : {4, 5, 100, 70000}) {
    // With every output zero the correction adds nothing, whatever the other arguments, so mu is
    // 16 * pred and s is the plain log activity.
    const Refined r = refine_prediction(zero, 37, activity, 123, -45, 4096, 10, 1000);
    EXPECT_EQ(r.mu, 16 * 37);
    EXPECT_EQ(r.s, log_activity(activity));
  }
  EXPECT_EQ(refine_prediction(zero, 37, 4, 0, 0, 0, 1, 20).mu, 16 * 20);  // clamped to 16 * max_symbol
}

TEST(Context, RefineHandWorked) {
  // S = 256 * 2 + 3 * 1024 = 3584; mu = 160 + ((2^13 + 8 * 3584) >> 14) = 160 + 2;
  // s = log_activity(8) + ((2^9 + 8 * 100 + 4 * (log2_eighths(1280) - 64)) >> 10)
  //   = 8 + ((512 + 800 + 4 * 19) >> 10) = 9.
  const int32_t outputs[6] = {2, 3, 0, 0, 100, 4};
  const Refined r = refine_prediction(outputs, 10, 8, 1024, 0, 0, 10, 100);
  EXPECT_EQ(r.mu, 162);
  EXPECT_EQ(r.s, 9);
  // A large negative correction is clamped at 0.
  const int32_t down[6] = {-1000000, 0, 0, 0, 0, 0};
  // The correction takes mu below zero, and the result is held at the floor.
  EXPECT_EQ(refine_prediction(down, 10, 1000, 0, 0, 0, 1, 100).mu, 0);
}

TEST(Context, UniformNeighbourhood) {
  for (const bool is_3d : {false, true}) {
    // Every difference is zero: the sum is 0, the activity is max(0, 2) + 2 = 4, recip is 0x400000
    // / 4 = 0x100000 with high half 16, and the log activity entry is log_activity(4) = 0.
    const ContextPlane plane = uniform_plane(4, 5, 77);
    RowContext context;
    build_context_row(is_3d, plane, &plane, plane, 2, 32, context);
    ASSERT_EQ(context.features.size(), 5u * 32);
    for (uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(context.pred[i], 77);
      EXPECT_EQ(context.activity[i], 4);
      EXPECT_EQ(context.recip[i], 0x100000);
      EXPECT_EQ(context.recip_hi[i], 16);
      EXPECT_EQ(context.recip_lo[i], 0);
      EXPECT_EQ(context.flat[i], 77);
    }
    // This covers the log activity entry and the zero fill up to the stride as well as the
    // features.
    for (const int8_t f : context.features) EXPECT_EQ(f, 0);
  }
}

TEST(Context, QuantisedFeatureFollowsTheDifference) {
  // Cell (row - 3, i) feeds feature 8 and leaves the activity at 4 (x = 16 |d|).
  const int32_t d[] = {2, 10, 12, -2, 135, 136, 5000, 0};
  // With activity 4, recip is 0x100000, so x = 16 |d|. For example 12 gives 192, and min(192, 72,
  // (32 >> 5) + 64 = 65) is 65; 136 gives 2176, the first x that reaches 127.
  const int8_t q[] = {32, 64, 65, -32, 126, 127, 127, 0};
  ContextPlane plane = uniform_plane(4, std::size(d), 6000);
  // Row 0 is not one of the three cells of the 2-D activity sum (n, nw, ne in row 2 and nn in row
  // 1), so only feature 8 changes.
  for (size_t i = 0; i < std::size(d); ++i) plane.at(0, static_cast<int64_t>(i)) = 6000 + d[i];
  RowContext context;
  build_context_row(false, plane, nullptr, plane, 3, 16, context);
  for (size_t i = 0; i < std::size(d); ++i) {
    EXPECT_EQ(context.activity[i], 4);
    EXPECT_EQ(context.features[i * 16 + 8], q[i]) << d[i];
  }
}

TEST(Context, ThreeDimensionalPredictionIsClamped) {
  // N = 10, P = 20 and PN = 0 or 40, for the column at (1, 0).
  for (const auto& [pn, expected] : {std::pair{0, 20}, std::pair{40, 10}}) {
    const ContextPlane current = uniform_plane(2, 1, 10);
    ContextPlane prev1 = uniform_plane(2, 1, 20);
    prev1.at(0, 0) = pn;
    RowContext context;
    build_context_row(true, current, &prev1, prev1, 1, 32, context);
    EXPECT_EQ(context.pred[0], expected);
    EXPECT_EQ(context.flat[0], -1);
  }
}

// The context as written down, column by column and cell by cell.
struct Expected {
  int32_t pred, activity, flat;
  std::vector<int8_t> features;
};

Expected reference_context(bool is_3d, const ContextPlane& cur, const ContextPlane& p1, const ContextPlane& p2,
                           int64_t r, int64_t i) {
  struct Cell {
    int plane, dr, dc;
  };
  // Offsets of the cell that each feature k reads: plane 0 is the current plane, 1 the first
  // previous plane and 2 the second. The first 11 entries use only the current plane and form the
  // 2-D features.
  const Cell table[29] = {{0, -1, 0},  {0, -2, 0},  {0, -1, -1}, {0, -1, 1},  {0, -2, -1}, {0, -2, 1},
                          {0, -1, -2}, {0, -1, 2},  {0, -3, 0},  {0, -2, -2}, {0, -2, 2},  {1, 0, 0},
                          {1, 0, -1},  {1, 0, 1},   {1, -1, 0},  {1, 1, 0},   {1, -1, -1}, {1, -1, 1},
                          {1, 1, -1},  {1, 1, 1},   {1, 0, -2},  {1, 0, 2},   {1, -2, 0},  {1, 2, 0},
                          {2, 0, 0},   {2, 0, -1},  {2, 0, 1},   {2, -1, 0},  {2, 1, 0}};
  const int32_t n = cur.at(r - 1, i), nw = cur.at(r - 1, i - 1), ne = cur.at(r - 1, i + 1), nn = cur.at(r - 2, i);
  Expected e;
  if (is_3d) {
    const int32_t p = p1.at(r, i), pn = p1.at(r - 1, i);
    e.pred = std::clamp(n + p - pn, std::min(n, p), std::max(n, p));
    const int32_t sum = std::abs(nn - n) + std::abs(n - nw) + std::abs(p - pn) + std::abs(n - ne) + std::abs(n - pn);
    // Five differences are summed in 3-D against three in 2-D, hence 4 / 5 here and 4 / 3 below.
    // The floor of 2 plus 2 keeps the activity at 4 or more.
    e.activity = std::max(4 * sum / 5, 2) + 2;
    // Only an exactly even neighbourhood gets a flat value; -1 marks every other column.
    e.flat = nw == n && ne == n && p == n ? n : -1;
  } else {
    e.pred = n;
    const int32_t sum = std::abs(n - nw) + std::abs(n - ne) + std::abs(nn - n);
    e.activity = std::max(4 * sum / 3, 2) + 2;
    e.flat = nw == n && ne == n ? n : -1;
  }
  const int32_t recip = 0x400000 / e.activity;
  const int count = is_3d ? 29 : 11;
  for (int k = 0; k < count; ++k) {
    const ContextPlane& plane = table[k].plane == 0 ? cur : table[k].plane == 1 ? p1 : p2;
    const int32_t d = plane.at(r + table[k].dr, i + table[k].dc) - e.pred;
    const int32_t a = std::abs(d);
    // a and the low half of recip can each reach 65535, and their product overflows int32 but fits
    // in uint32; the high half is at most 16, so a * 16 fits.
    const int32_t x = static_cast<int32_t>((uint32_t(a) * uint32_t(recip & 0xFFFF)) >> 16) + a * (recip >> 16);
    const int32_t q = std::min({x, ((x - 32) >> 2) + 32, ((x - 160) >> 5) + 64, 127});
    e.features.push_back(static_cast<int8_t>(d < 0 ? -q : q));
  }
  // The log activity follows the last feature at index count, clamped to the int8 range; entries
  // after it up to the stride are expected to be 0.
  e.features.push_back(static_cast<int8_t>(std::clamp<int64_t>(log_activity(e.activity), -127, 127)));
  return e;
}

TEST(Context, MatchesTheCellByCellDefinition) {
  // A range of 0 to 3 makes equal neighbours, and so flat columns, common; 65535 reaches the
  // extreme differences.
  for (const int32_t max_value : {3, 300, 65535}) {
    const uint64_t rows = 6, columns = 37;
    const ContextPlane cur = random_plane(rows, columns, max_value, 1);
    const ContextPlane p1 = random_plane(rows, columns, max_value, 2);
    const ContextPlane p2 = random_plane(rows, columns, max_value, 3);
    RowContext context;
    for (const bool is_3d : {false, true, false}) {  // the stride changes twice
      const uint64_t stride = is_3d ? 32 : 16;
      // Rows 0 to 2 read neighbours in the margin, which random_plane also filled, so the
      // reference reads the same values as the builder.
      for (uint64_t row = 0; row < rows; ++row) {
        build_context_row(is_3d, cur, &p1, p2, row, stride, context);
        ASSERT_EQ(context.stride, stride);
        ASSERT_EQ(context.features.size(), columns * stride);
        for (uint64_t i = 0; i < columns; ++i) {
          const Expected e = reference_context(is_3d, cur, p1, p2, int64_t(row), int64_t(i));
          ASSERT_EQ(context.pred[i], e.pred);
          ASSERT_EQ(context.activity[i], e.activity);
          ASSERT_EQ(context.flat[i], e.flat);
          ASSERT_EQ(context.recip[i], 0x400000 / e.activity);
          for (uint64_t k = 0; k < stride; ++k) {
            const int8_t expected = k < e.features.size() ? e.features[k] : 0;
            ASSERT_EQ(context.features[i * stride + k], expected) << is_3d << " " << row << " " << i << " " << k;
          }
        }
      }
    }
  }
}

TEST(Context, TwoDimensionalRowIgnoresPreviousPlanes) {
  // A 3-D model file in the 2-D role: stride 32, entries 12 to 31 stay 0, and
  // without prev1 even the 3-D flag gives the 2-D context.
  const ContextPlane cur = random_plane(3, 9, 1000, 4);
  const ContextPlane other = random_plane(3, 9, 1000, 5);
  RowContext with_flag, without_flag;
  // Without prev1, the 3-D flag still gives the 2-D context; the stride of 32 leaves entries 12 to
  // 31 as zero fill.
  build_context_row(true, cur, nullptr, other, 2, 32, with_flag);
  build_context_row(false, cur, &other, other, 2, 32, without_flag);
  EXPECT_EQ(with_flag.features, without_flag.features);
  EXPECT_EQ(with_flag.pred, without_flag.pred);
  for (uint64_t i = 0; i < 9; ++i)
    for (uint64_t k = 12; k < 32; ++k) EXPECT_EQ(with_flag.features[i * 32 + k], 0);
}

TEST(Context, BrokenInvariantsAreFatal) {
  const ContextPlane plane = uniform_plane(3, 4, 1);
  const ContextPlane narrow = uniform_plane(3, 5, 1);
  RowContext context;
  EXPECT_THROW(build_context_row(false, plane, nullptr, plane, 3, 16, context), FatalError);     // row past the plane
  // A 2-D row needs 11 features plus the log activity, so 12 entries.
  EXPECT_THROW(build_context_row(false, plane, nullptr, plane, 0, 11, context), FatalError);     // stride < 12
  EXPECT_THROW(build_context_row(true, plane, &plane, plane, 0, 16, context), FatalError);       // stride < 30
  EXPECT_THROW(build_context_row(true, plane, &narrow, plane, 0, 32, context), FatalError);      // other geometry
  // A row of 29 features plus the log activity fits exactly in a stride of 30.
  EXPECT_NO_THROW(build_context_row(true, plane, &plane, plane, 2, 30, context));
  ContextPlane empty(0, 4);
  // A plane with no rows has no sample to copy into its margins.
  EXPECT_THROW(pad_context_plane(empty), FatalError);
}

TEST(Context, PadOneByOne) {
  ContextPlane plane(1, 1);
  // One sample with three margin cells on every side gives a 7 by 7 grid of 49 cells.
  ASSERT_EQ(plane.cells.size(), 49u);
  plane.at(0, 0) = 42;
  pad_context_plane(plane);
  for (const int32_t cell : plane.cells) EXPECT_EQ(cell, 42);
}

TEST(Context, PadCopiesTheNearestSample) {
  const uint64_t rows = 4, columns = 5;
  // random_plane has filled the margins with random values, so the check only passes if padding
  // overwrites every one of them.
  ContextPlane plane = random_plane(rows, columns, 999, 6);
  const ContextPlane original = plane;
  pad_context_plane(plane);
  for (int64_t r = -3; r < int64_t(rows) + 3; ++r)
    for (int64_t c = -3; c < int64_t(columns) + 3; ++c) {
      // The nearest sample to a margin cell is the one at its coordinates clamped into the plane;
      // corners take the corner sample.
      const int64_t nr = std::clamp<int64_t>(r, 0, rows - 1), nc = std::clamp<int64_t>(c, 0, columns - 1);
      EXPECT_EQ(plane.at(r, c), original.at(nr, nc)) << r << " " << c;
    }
}

}  // namespace
}  // namespace quven
