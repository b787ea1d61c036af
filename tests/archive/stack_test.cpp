/*
 * Checks the helpers that group DICOM instances into stacks and order the slices within one stack.
 * orientation_key turns the six direction cosines into saturating integers rounded at three
 * decimals. slice_position projects the image position onto the normal derived from the cosines
 * and scales the result by 10000. StackKey::from_instance combines the series UID, pixel layout,
 * orientation key and, for multi-frame files only, the input index into an ordered key.
 * sort_stack_records and needs_single_slice_slabs then work on the records of one stack.
 */
#include "quven/archive/stack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quven {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a dataset that carries only the two geometry fields, so stack keys built from it have no
// series UID unless a test sets one.
DicomDataset geometry(std::optional<std::array<double, 6>> orientation, std::optional<std::array<double, 3>> position) {
  DicomDataset ds;
  ds.image_orientation = orientation;
  ds.image_position = position;
  return ds;
}

// Each cosine is scaled by 1000 and rounded half away from zero: 0.99996 gives 999.96 and so 1000,
// 0.0006 gives 1, -0.0005 gives -0.5 and so -1, and -0.0015 gives -2.
TEST(StackOrientation, RoundsToThreeDecimals) {
  EXPECT_EQ(orientation_key({0.99996, 0.0004, 0.0006, -0.0005, -0.0015, 1.0}),
            (std::array<int64_t, 6>{1000, 0, 1, -1, -2, 1000}));
  // NaN maps to 0, and anything outside the int64 range saturates; 9.2233720368547758e15 times
  // 1000 is 2^63, one past INT64_MAX, so it saturates as well.
  EXPECT_EQ(orientation_key({kNaN, kInf, -kInf, 1e300, -1e300, 9.2233720368547758e15}),
            (std::array<int64_t, 6>{0, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX}));
  EXPECT_EQ(orientation_key({-9.2233720368547758e15, 0, 0, 0, 0, 0})[0], INT64_MIN);  // exactly -2^63
}

// The normal is the cross product of the row and column cosines. Axial {1,0,0},{0,1,0} gives
// (0,0,1), so z = -5.25 becomes -52500; coronal {1,0,0},{0,0,-1} gives (0,1,0), so y = 20 becomes
// 200000.
TEST(StackPosition, AlongTheNormal) {
  const std::array<double, 6> axial{1, 0, 0, 0, 1, 0}, coronal{1, 0, 0, 0, 0, -1};
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, -5.25})), -52500);
  EXPECT_EQ(slice_position(geometry(coronal, std::array<double, 3>{10, 20, 30})), 200000);
  // Rounded half away from zero.
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, 0.00005})), 1);
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, -0.00005})), -1);
  // A zero normal gives 0 for every finite position.
  EXPECT_EQ(slice_position(geometry(std::array<double, 6>{1, 0, 0, 1, 0, 0}, std::array<double, 3>{1, 2, 3})), 0);
}

TEST(StackPosition, ProductsAreRoundedBeforeTheSums) {
  // Oblique cosines whose products are inexact: the reference is computed
  // here in the same order, each product rounded to double.
  const std::array<double, 6> o{0.8660254037844387, 0.3535533905932738, 0.35355339059327373,
                                -0.5, 0.6123724356957946, 0.6123724356957945};
  const std::array<double, 3> p{-123.456789, 77.7777777, 1.0e-3};
  // volatile stores make each product a separately rounded double, so no fused multiply-add can
  // skip that rounding; nx = o[1]*o[5] - o[2]*o[4], and ny and nz follow the same cyclic pattern.
  volatile double a = o[1] * o[5], b = o[2] * o[4], c = o[2] * o[3], e = o[0] * o[5], f = o[0] * o[4], g = o[1] * o[3];
  const double nx = a - b, ny = c - e, nz = f - g;
  // The three terms are also rounded before being summed left to right as (x + y) + z, the order
  // this expected value depends on.
  volatile double x = nx * p[0], y = ny * p[1], z = nz * p[2];
  const double d = (x + y) + z;
  EXPECT_EQ(slice_position(geometry(o, p)), static_cast<int64_t>(std::round(d * 10000.0)));
}

// A missing or non-finite input yields NO_POSITION, while a finite input whose scaled value leaves
// the int64 range saturates instead.
TEST(StackPosition, MissingOrNotFinite) {
  const std::array<double, 6> axial{1, 0, 0, 0, 1, 0};
  EXPECT_EQ(slice_position(geometry(std::nullopt, std::array<double, 3>{0, 0, 1})), NO_POSITION);
  EXPECT_EQ(slice_position(geometry(axial, std::nullopt)), NO_POSITION);
  EXPECT_EQ(slice_position(geometry(std::array<double, 6>{1, 0, 0, 0, kNaN, 0}, std::array<double, 3>{0, 0, 1})),
            NO_POSITION);
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, kNaN})), NO_POSITION);
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, kInf})), NO_POSITION);
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, 1e300})), INT64_MAX);
  // -1e15 times 10000 lies below INT64_MIN, and the saturated low value is expected to compare
  // equal to NO_POSITION.
  EXPECT_EQ(slice_position(geometry(axial, std::array<double, 3>{0, 0, -1e15})), NO_POSITION);  // saturates
}

// Layout with 4 rows, 5 columns, 12 bits stored and unsigned samples; only the frame count varies
// between calls.
PixelLayout layout(uint32_t frames = 1) { return {4, 5, frames, 16, 12, 11, false, false}; }

TEST(StackKey, FromInstance) {
  DicomDataset ds = geometry(std::array<double, 6>{0.99996, 0, 0, 0, 1, kNaN}, std::array<double, 3>{1, 2, 3});
  ds.series_instance_uid = "1.2.3";
  // This layout's 7 rows, 9 columns, 10 bits stored and signed flag are copied into the key; the
  // NaN cosine becomes 0 and 0.99996 becomes 1000.
  const StackKey key = StackKey::from_instance(ds, {7, 9, 1, 16, 10, 12, true, false}, 5);
  EXPECT_EQ(key.series_uid, (std::vector<uint8_t>{'1', '.', '2', '.', '3'}));
  EXPECT_EQ(key.rows, 7u);
  EXPECT_EQ(key.columns, 9u);
  EXPECT_EQ(key.bits_stored, 10);
  EXPECT_TRUE(key.is_signed);
  EXPECT_EQ(key.orientation, (std::array<int64_t, 6>{1000, 0, 0, 0, 1000, 0}));
  // With one frame, the input index 5 is left out of the key; with two frames it becomes
  // multi_frame. A dataset without orientation leaves the orientation empty.
  EXPECT_EQ(key.multi_frame, std::nullopt);
  EXPECT_EQ(StackKey::from_instance(ds, layout(2), 5).multi_frame, 5u);
  EXPECT_EQ(StackKey::from_instance(DicomDataset{}, layout(), 0).orientation, std::nullopt);
}

// Each neighbouring pair first differs in the field under test, which fixes the comparison order:
// UID bytes, rows, columns, bits stored, signedness (false first), orientation (empty first, then
// element by element), then multi_frame (empty first).
TEST(StackKey, Order) {
  // Each key sorts before the next one.
  const auto key = [](std::string uid, uint32_t rows, uint32_t columns, uint8_t bits, bool is_signed,
                      std::optional<std::array<int64_t, 6>> orientation, std::optional<uint64_t> multi) {
    return StackKey{{uid.begin(), uid.end()}, rows, columns, bits, is_signed, orientation, multi};
  };
  const std::array<int64_t, 6> o1{-1, 0, 0, 0, 0, 0}, o2{0, 0, 0, 0, 0, -5}, o3{0, 0, 0, 0, 0, 0};
  const std::vector<StackKey> ordered{
      key("", 9, 9, 16, true, o3, 7),  // no series UID first
      key("1", 1, 9, 16, true, o3, 7),
      key("1", 2, 1, 16, true, o3, 7),
      key("1", 2, 2, 1, true, o3, 7),
      key("1", 2, 2, 2, false, o3, 7),
      key("1", 2, 2, 2, true, std::nullopt, 7),
      key("1", 2, 2, 2, true, o1, 7),
      key("1", 2, 2, 2, true, o2, 7),
      key("1", 2, 2, 2, true, o3, std::nullopt),  // single-frame files before multi-frame ones
      key("1", 2, 2, 2, true, o3, 0),
      key("1", 2, 2, 2, true, o3, 1),
      key("1.", 0, 0, 0, false, std::nullopt, std::nullopt),  // a proper prefix first
      key("\x80", 0, 0, 0, false, std::nullopt, std::nullopt),  // bytes compare unsigned
  };
  // Both directions are checked, so a pair that compares equal fails as well as one in the wrong
  // order.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
}

TEST(StackKey, SharedOrSplit) {
  const auto key = [](double cosine, std::optional<std::string> series, uint32_t frames, uint64_t index) {
    DicomDataset ds = geometry(std::array<double, 6>{cosine, 0, 0, 0, 1, 0}, std::nullopt);
    ds.series_instance_uid = series;
    return StackKey::from_instance(ds, layout(frames), index);
  };
  // 0.99996 and 1.0 both round to 1000, so single-frame instances with different input indices
  // share a key; 0.0004 and 0.0006 round to 0 and 1 and split.
  EXPECT_EQ(key(0.99996, "1", 1, 0), key(1.0, "1", 1, 1));
  EXPECT_NE(key(0.0004, "1", 1, 0), key(0.0006, "1", 1, 1));
  EXPECT_EQ(key(1, std::nullopt, 1, 0), key(1, std::nullopt, 1, 1));
  // An absent series UID sorts before any present one, even "0".
  EXPECT_LT(key(1, std::nullopt, 1, 9), key(1, "0", 1, 0));
  // Two multi-frame files never share a key, because each carries its own input index; at
  // otherwise equal fields, a single-frame key sorts first.
  EXPECT_NE(key(1, "1", 2, 0), key(1, "1", 2, 1));
  EXPECT_LT(key(1, "1", 1, 5), key(1, "1", 2, 0));
  EXPECT_LT(key(1, "1", 2, 0), key(1, "1", 2, 1));
}

// Sets only the four fields the stack sort reads.
PixelRecord record(int64_t position, int64_t instance, std::string sop, uint64_t index) {
  PixelRecord r;
  r.position = position;
  r.instance_number = instance;
  r.sop_uid.assign(sop.begin(), sop.end());
  r.input_index = index;
  return r;
}

TEST(StackRecords, SortOrder) {
  // Expected order by input index; given scrambled.
  std::vector<PixelRecord> records{
      record(5, 0, "", 8),  record(NO_POSITION, 3, "", 1), record(5, 0, "1.2", 6), record(-3, 0, "", 2),
      record(5, 0, "", 7),  record(5, 1, "", 9),           record(5, -1, "", 3),   record(5, 0, "1.10", 5),
      record(NO_POSITION, 2, "9", 0), record(5, 0, "1.1", 4),
  };
  // Positions first (NO_POSITION first), then instance number, SOP UID bytes
  // (a prefix first; an empty UID first of all) and input index.
  sort_stack_records(records);
  std::vector<uint64_t> order;
  for (const auto& r : records) order.push_back(r.input_index);
  // First come the two NO_POSITION records (instances 2, then 3), then position -3, then position
  // 5 by instance -1, 0, 1. Within instance 0, the empty UIDs (indices 7, 8) come first, followed
  // by "1.1", "1.10" and "1.2" bytewise.
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 7, 8, 4, 5, 6, 9}));
}

TEST(StackRecords, SingleSliceSlabs) {
  std::vector<PixelRecord> records{record(NO_POSITION, 0, "", 0)};
  EXPECT_FALSE(needs_single_slice_slabs(records));  // one record never does
  records.push_back(record(10, 0, "", 1));
  // A record without a position next to one with position 10 calls for single-slice slabs; once
  // both records have positions (0 and 10) it does not, and an empty list does not either.
  EXPECT_TRUE(needs_single_slice_slabs(records));
  records[0].position = 0;
  EXPECT_FALSE(needs_single_slice_slabs(records));
  EXPECT_FALSE(needs_single_slice_slabs({}));
}

}  // namespace
}  // namespace quven
