// Every table of context row kernels on the same rows: each must give what
// the plain formulas give, edge values included, so the tables agree with
// each other. Only one of them runs in the codec on a given processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/test_models.h"
#include "quven/codec/context_kernels.h"
#include "quven/platform/cpu.h"

namespace quven::context_row {
namespace {

struct Table {
  const char* name;
  const Kernels* kernels;
  bool (*runs_here)();
};

void PrintTo(const Table& table, std::ostream* os) { *os << table.name; }

const Table kTables[] = {{"Portable", &kPortableKernels, [] { return true; }},
                         {"Avx2", &kAvx2Kernels, [] { return cpu_features().avx2; }},
                         {"Avx512", &kAvx512Kernels, [] { return cpu_features().avx512bw; }}};

class ContextKernels : public testing::TestWithParam<Table> {
 public:
  void SetUp() override {
    if (!GetParam().runs_here()) GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }
  static const Kernels& kernels() { return *GetParam().kernels; }
};

// The quantised difference of v from pred at the given activity, written out
// in 64-bit arithmetic.
int8_t reference_feature(int32_t v, int32_t pred, int32_t activity) {
  const int64_t recip = 0x400000 / activity, d = int64_t{v} - pred, a = std::abs(d);
  const int64_t x = ((a * (recip & 0xFFFF)) >> 16) + a * (recip >> 16);
  const int64_t q = std::min({x, ((x - 32) >> 2) + 32, ((x - 160) >> 5) + 64, int64_t{127}});
  return static_cast<int8_t>(d < 0 ? -q : q);
}

// Columns of a features run: per column a prediction, its activity and the
// log activity byte, and per feature k the cells it reads.
struct Columns {
  std::vector<std::vector<int32_t>> cells;
  std::vector<int32_t> pred, activity, hi, lo;
  std::vector<int8_t> log_activity;
  std::vector<int8_t> tmp;  // the kernel's scratch

  void add_column(int32_t p, int32_t a, int8_t log) {
    pred.push_back(p);
    activity.push_back(a);
    const int32_t recip = 0x400000 / a;
    hi.push_back(recip >> 16);
    lo.push_back(recip & 0xFFFF);
    log_activity.push_back(log);
  }

  // Columns first to first + n - 1 into feature rows at `to`, stride apart.
  void features(const Kernels& kernels, uint64_t count, uint64_t first, uint64_t n, int8_t* to, uint64_t stride) {
    FeatureInputs in{};
    in.count = count;
    for (uint64_t k = 0; k < count; ++k) in.cells[k] = cells[cells.size() == 1 ? 0 : k].data() + first;
    in.pred = pred.data() + first;
    in.recip_hi = hi.data() + first;
    in.recip_lo = lo.data() + first;
    in.log_activity = log_activity.data() + first;
    tmp.resize(std::max<size_t>(tmp.size(), 4 * n));
    kernels.features(in, n, tmp.data(), to, stride);
  }

  // Feature k of column i as the formulas give it.
  int8_t expected(uint64_t count, uint64_t i, uint64_t k) const {
    if (k > count) return 0;
    if (k == count) return log_activity[i];
    return reference_feature(cells[cells.size() == 1 ? 0 : k][i], pred[i], activity[i]);
  }
};

TEST_P(ContextKernels, QuantiseEveryActivityAndBand) {
  // Every activity the context can produce (4 to 4 * 65535 + 2), with
  // differences on both sides of every band edge of x (32, 160, 2176) and
  // the extremes 0 and +-65535, the sample values at 0 or 65535; every
  // feature reads the same cells. A thousand activities at a time, 2-D and
  // 3-D rows in turn, in runs of every length from 1 to 70.
  constexpr int32_t kLargestActivity = 4 * 65535 + 2;
  for (int32_t chunk = 4; chunk <= kLargestActivity; chunk += 1000) {
    const bool three_d = chunk / 1000 % 2 == 1;
    const uint64_t count = three_d ? 29 : 11, stride = three_d ? 32 : 16;
    Columns run;
    run.cells.resize(1);
    for (int32_t activity = chunk; activity < chunk + 1000 && activity <= kLargestActivity; ++activity) {
      std::vector<int64_t> magnitudes = {0, 1, 2, 65534, 65535};
      for (const int64_t x : {1, 31, 32, 33, 159, 160, 161, 2175, 2176, 2177, 4000})
        for (const int64_t step : {-1, 0, 1}) magnitudes.push_back(x * activity / 64 + step);
      for (const int64_t m : magnitudes) {
        if (m < 0 || m > 65535) continue;
        for (const bool negative : {false, true}) {
          const int32_t pred = negative ? 65535 : 0;
          run.cells[0].push_back(pred + static_cast<int32_t>(negative ? -m : m));
          run.add_column(pred, activity, static_cast<int8_t>(activity % 128));
        }
      }
    }
    const uint64_t columns = run.pred.size();
    std::vector<int8_t> out(columns * stride, 99);
    for (uint64_t start = 0, n = 1; start < columns; start += n, n = n % 70 + 1) {
      n = std::min(n, columns - start);
      run.features(kernels(), count, start, n, &out[start * stride], stride);
    }
    for (uint64_t i = 0; i < columns; ++i) {
      std::array<int8_t, 30> row;
      std::fill_n(row.begin(), count, reference_feature(run.cells[0][i], run.pred[i], run.activity[i]));
      row[count] = run.log_activity[i];
      if (!std::equal(row.begin(), row.begin() + count + 1, &out[i * stride]))
        FAIL() << "v " << run.cells[0][i] << " pred " << run.pred[i] << " activity " << run.activity[i];
    }
  }
}

// A value that is an edge case, part of a run of one value, or any sample.
int32_t random_sample(test_models::Random& random) {
  const int32_t edges[] = {0, 1, 65534, 65535, 32767, 32768};
  const uint64_t pick = random.next() % 4;
  return pick == 0   ? edges[random.next() % std::size(edges)]
         : pick == 1 ? 7  // runs of one value make flat neighbourhoods
                     : static_cast<int32_t>(random.next() % 65536);
}

TEST_P(ContextKernels, FeaturesLandInTheirRows) {
  // Different cells for every feature, every run length from 1 to 150 and
  // strides with and without room for whole vectors: every feature row holds
  // its features and the log activity, then zeros or what was there, and
  // nothing outside the rows is touched.
  test_models::Random random(7);
  struct Shape {
    uint64_t count, stride;
  };
  for (const Shape shape : {Shape{11, 12}, Shape{11, 16}, Shape{11, 32}, Shape{29, 30}, Shape{29, 32}, Shape{29, 48}}) {
    for (uint64_t n = 1; n <= 150; ++n) {
      Columns run;
      run.cells.assign(shape.count, std::vector<int32_t>(n));
      for (auto& cells : run.cells)
        for (int32_t& cell : cells) cell = random_sample(random);
      for (uint64_t i = 0; i < n; ++i) {
        const auto activity = static_cast<int32_t>(random.next() % 2 ? 4 + random.next() % 60 : 4 + random.next() % 262139);
        run.add_column(random_sample(random), activity, static_cast<int8_t>(random.next() % 128));
      }
      constexpr int8_t kUntouched = -99;
      const uint64_t guard = 64;
      std::vector<int8_t> out(guard + n * shape.stride + guard, kUntouched);
      run.features(kernels(), shape.count, 0, n, &out[guard], shape.stride);
      const uint64_t vector_row = (shape.count + 16) / 16 * 16;  // features, then zeros to a multiple of 16
      for (uint64_t b = 0; b < out.size(); ++b) {
        const bool inside = b >= guard && b < guard + n * shape.stride;
        const uint64_t i = (b - guard) / shape.stride, k = (b - guard) % shape.stride;
        if (inside && k <= shape.count)
          ASSERT_EQ(out[b], run.expected(shape.count, i, k)) << n << " " << shape.stride << " " << i << " " << k;
        else if (inside && k < vector_row)
          ASSERT_TRUE(out[b] == 0 || out[b] == kUntouched) << n << " " << shape.stride << " " << i << " " << k;
        else
          ASSERT_EQ(out[b], kUntouched) << n << " " << shape.stride << " byte " << b;
      }
    }
  }
}

// Rows of edge and random values, with the margin of one cell on each side
// that the predictors read.
std::vector<int32_t> padded_row(test_models::Random& random, uint64_t n) {
  std::vector<int32_t> row(n + 2);
  for (int32_t& cell : row) cell = random_sample(random);
  return row;
}

TEST_P(ContextKernels, PredictorsAgree) {
  test_models::Random random(5);
  for (uint64_t n = 1; n <= 70; ++n) {
    const std::vector<int32_t> up = padded_row(random, n), up2 = padded_row(random, n);
    const std::vector<int32_t> below = padded_row(random, n), below_up = padded_row(random, n);
    std::vector<std::vector<int32_t>> results;
    for (const Kernels* table : {&kernels(), &kPortableKernels}) {
      std::vector<int32_t> pred2(n), activity2(n), flat2(n), pred3(n), activity3(n), flat3(n);
      table->predict_2d(&up[1], &up2[1], n, pred2.data(), activity2.data(), flat2.data());
      table->predict_3d(&up[1], &up2[1], &below[1], &below_up[1], n, pred3.data(), activity3.data(),
                        flat3.data());
      for (uint64_t i = 0; i < n; ++i) {
        // The 2-D activity from the formula; the rest is compared with the portable table.
        const int32_t sum =
            std::abs(up[i + 1] - up[i]) + std::abs(up[i + 1] - up[i + 2]) + std::abs(up2[i + 1] - up[i + 1]);
        ASSERT_EQ(activity2[i], std::max(4 * sum / 3, 2) + 2) << n << " " << i;
        ASSERT_GE(activity3[i], 4);
      }
      results.insert(results.end(), {pred2, activity2, flat2, pred3, activity3, flat3});
    }
    for (size_t r = 0; r < 6; ++r) EXPECT_EQ(results[r], results[r + 6]) << n << " " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ContextKernels, testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<Table>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quven::context_row
