/*
 * Builds the per-column context for one row of a plane: predictions, activities, split
 * reciprocals, log activities and feature rows. Planes carry a margin around their samples, so
 * neighbourhood reads need no bounds checks. pad_context_plane fills three cells and three rows of
 * that margin with copies of the edge values after the samples are written. The prediction and
 * feature kernels are picked once, by CPU support, among the AVX-512BW, AVX2 and portable sets.
 * The reciprocal and log-activity steps run here between the two kernel calls.
 */
#include "quven/codec/context.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "quven/codec/context_row.h"
#include "quven/platform/cpu.h"
#include "quven/platform/fatal.h"

namespace quven {

namespace context_row {
// The portable set, defined here, is the fallback kernels() picks when neither vector extension is
// present.
const Kernels kPortableKernels = {predict_2d, predict_3d, features};
}  // namespace context_row

namespace {

static_assert(std::endian::native == std::endian::little, "features are scattered as little-endian words");

enum class Plane : uint8_t { Current, Prev1, Prev2 };

struct FeatureCell {
  Plane plane;
  int8_t dr, dc;  // offset from (row, column)
};

// Feature k reads the cell kFeatureCells[k]; 0..10 are the 2-D features,
// 0..28 the 3-D ones. 11 and 29 hold the log activity.
constexpr FeatureCell kFeatureCells[29] = {
    {Plane::Current, -1, 0},  {Plane::Current, -2, 0},  {Plane::Current, -1, -1}, {Plane::Current, -1, 1},
    {Plane::Current, -2, -1}, {Plane::Current, -2, 1},  {Plane::Current, -1, -2}, {Plane::Current, -1, 2},
    {Plane::Current, -3, 0},  {Plane::Current, -2, -2}, {Plane::Current, -2, 2},  {Plane::Prev1, 0, 0},
    {Plane::Prev1, 0, -1},    {Plane::Prev1, 0, 1},     {Plane::Prev1, -1, 0},    {Plane::Prev1, 1, 0},
    {Plane::Prev1, -1, -1},   {Plane::Prev1, -1, 1},    {Plane::Prev1, 1, -1},    {Plane::Prev1, 1, 1},
    {Plane::Prev1, 0, -2},    {Plane::Prev1, 0, 2},     {Plane::Prev1, -2, 0},    {Plane::Prev1, 2, 0},
    {Plane::Prev2, 0, 0},     {Plane::Prev2, 0, -1},    {Plane::Prev2, 0, 1},     {Plane::Prev2, -1, 0},
    {Plane::Prev2, 1, 0},
};

// Scratch bytes per column: the log activities, then what the features
// kernel needs.
constexpr uint64_t kScratch = 5;

// 0x400000 / a and the log activity for the common small activities; a
// division and a bit scan cost more than the rest of a column's context.
constexpr uint64_t kActivityTable = 2048;
// recip is 0x400000 / a and log is log_activity(a); entries below 4 stay zero because smaller
// activities are rejected before any lookup.
struct ActivityEntry {
  int32_t recip;
  int8_t log;
};
// Built at compile time; e.g. a = 100 gives recip 4194304 / 100 = 41943.
constexpr auto kActivities = [] {
  std::array<ActivityEntry, kActivityTable> table{};
  for (uint64_t a = 4; a < kActivityTable; ++a)
    table[a] = {static_cast<int32_t>(0x400000 / a), static_cast<int8_t>(log_activity(static_cast<int32_t>(a)))};
  return table;
}();

const context_row::Kernels& kernels() {
  // The choice is made on the first call and kept for the process.
  static const context_row::Kernels& chosen = cpu_features().avx512bw ? context_row::kAvx512Kernels
                                              : cpu_features().avx2   ? context_row::kAvx2Kernels
                                                                      : context_row::kPortableKernels;
  return chosen;
}

// The pitch is the columns plus a margin on each side, and the cells hold the padded rows times
// the pitch.
bool is_well_formed(const ContextPlane& plane) {
  return plane.pitch == plane.columns + 2 * ContextPlane::kMargin &&
         plane.cells.size() == (plane.rows + 2 * ContextPlane::kMargin) * plane.pitch;
}

// Only b's layout is checked here; callers check a's layout separately.
bool same_shape(const ContextPlane& a, const ContextPlane& b) {
  return a.rows == b.rows && a.columns == b.columns && is_well_formed(b);
}

}  // namespace

ContextPlane::ContextPlane(uint64_t rows_, uint64_t columns_) : columns(columns_), rows(rows_) {
  uint64_t padded_rows = 0, count = 0;
  // Overflow-checked, so an oversized plane ends in fatal instead of a short allocation.
  if (__builtin_add_overflow(rows_, 2 * kMargin, &padded_rows) ||
      __builtin_add_overflow(columns_, 2 * kMargin, &pitch) ||
      __builtin_mul_overflow(padded_rows, pitch, &count) || count > cells.max_size())
    fatal("context plane larger than the address space");
  cells.assign(count, 0);
}

void pad_context_plane(ContextPlane& plane) {
  const int64_t rows = static_cast<int64_t>(plane.rows), columns = static_cast<int64_t>(plane.columns);
  if (rows == 0 || columns == 0 || !is_well_formed(plane)) fatal("context plane has no samples to pad from");
  for (int64_t r = 0; r < rows; ++r) {
    int32_t* cells = plane.row(r);
    // Columns are padded first, so the row copies below, which start three cells left of column 0,
    // carry the padded edges and fill the corners with the corner samples.
    std::fill(cells - 3, cells, cells[0]);
    std::fill(cells + columns, cells + columns + 3, cells[columns - 1]);
  }
  const auto copy_row = [&](int64_t from, int64_t to) {
    std::memcpy(plane.row(to) - 3, plane.row(from) - 3, plane.pitch * sizeof(int32_t));
  };
  for (int64_t m = 1; m <= 3; ++m) {
    // m - 4 gives rows -3..-1 above the plane; rows - 1 + m gives the three rows below it.
    copy_row(0, m - 4);
    copy_row(rows - 1, rows - 1 + m);
  }
}

void build_context_row(bool is_3d, const ContextPlane& current, const ContextPlane* prev1,
                       const ContextPlane& prev2, uint64_t row, uint64_t stride, RowContext& context,
                       uint64_t first, uint64_t count) {
  // A 3-D request without prev1 falls back to the 2-D predictor and the 2-D feature count.
  const bool three_d = is_3d && prev1 != nullptr;
  const uint64_t features = three_d ? kFeatures3d : kFeatures2d;
  const uint64_t n = count;
  // Every cell read below lies at most 3 rows above, 2 rows below and 2
  // columns beside (row, i): inside the margins whenever row < rows.
  if (row >= current.rows || first > current.columns || count > current.columns - first ||
      !is_well_formed(current) || (three_d && (!same_shape(current, *prev1) || !same_shape(current, prev2))))
    fatal("context read outside the plane margins");
  if (stride < features) fatal("context feature index past the feature row");

  // Buffers grow only when the stride changes or a row is longer than any before and are never
  // shrunk, so shorter rows reuse them.
  if (stride != context.stride || context.pred.size() < n) {
    const uint64_t room = std::max<uint64_t>(n, context.pred.size());
    uint64_t feature_count = 0;
    if (__builtin_mul_overflow(room, stride, &feature_count))
      fatal("context feature row larger than the address space");
    context.features.assign(feature_count, 0);
    for (auto* v : {&context.pred, &context.activity, &context.recip, &context.recip_hi, &context.recip_lo,
                    &context.flat})
      v->resize(room);
    context.tmp.resize(kScratch * room);
    context.stride = stride;
  }

  const context_row::Kernels& k = kernels();
  const auto r = static_cast<int64_t>(row);
  const auto at = [&](const ContextPlane& plane, int64_t dr) { return plane.row(r + dr) + first; };
  if (three_d)
    k.predict_3d(at(current, -1), at(current, -2), at(*prev1, 0), at(*prev1, -1), n, context.pred.data(),
                 context.activity.data(), context.flat.data());
  else
    k.predict_2d(at(current, -1), at(current, -2), n, context.pred.data(), context.activity.data(),
                 context.flat.data());

  int8_t* __restrict log_activities = context.tmp.data();
  const int32_t* __restrict activity = context.activity.data();
  // An activity below 4 would read the zero entries of kActivities; it is treated as fatal.
  if (n != 0 && *std::min_element(activity, activity + n) < 4) fatal("context activity below 4");
  int32_t* __restrict recips = context.recip.data();
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t a = activity[i];
    if (static_cast<uint64_t>(a) < kActivityTable) [[likely]] {
      recips[i] = kActivities[a].recip;
      log_activities[i] = kActivities[a].log;
    } else {
      recips[i] = 0x400000 / a;
      log_activities[i] = static_cast<int8_t>(std::min(log_activity(a), int64_t{127}));  // at least 0
    }
  }
  int32_t* __restrict recip_hi = context.recip_hi.data();
  int32_t* __restrict recip_lo = context.recip_lo.data();
  for (uint64_t i = 0; i < n; ++i) {
    // The reciprocal is split into 16-bit halves for the feature kernels; e.g. a = 4 gives
    // 1048576, so hi 16 and lo 0.
    recip_hi[i] = recips[i] >> 16;
    recip_lo[i] = recips[i] & 0xFFFF;
  }

  context_row::FeatureInputs in{};
  // The last feature slot is the log activity, so only features - 1 cells are gathered.
  in.count = features - 1;
  for (uint64_t f = 0; f < in.count; ++f) {
    const FeatureCell cell = kFeatureCells[f];
    const ContextPlane& plane = cell.plane == Plane::Current ? current : cell.plane == Plane::Prev1 ? *prev1 : prev2;
    // Each feature points at its cell's row, shifted by the column offset, starting at column
    // `first`.
    in.cells[f] = at(plane, cell.dr) + cell.dc;
  }
  in.pred = context.pred.data();
  in.recip_hi = recip_hi;
  in.recip_lo = recip_lo;
  in.log_activity = log_activities;
  // The scratch after the n log activities goes to the features kernel, which writes into
  // context.features with row stride `stride`.
  k.features(in, n, log_activities + n, context.features.data(), stride);
}

}  // namespace quven
