// The portable and the AVX2 row kernels of the context model on the same
// rows: both must give what the plain formulas give, edge values included.
// Only one of them runs in the codec on a given processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "codec/test_models.h"
#include "quven/codec/context_kernels.h"
#include "quven/platform/cpu.h"

namespace quven::context_row {
namespace {

struct Named {
  const char* name;
  const Kernels* kernels;
};

std::vector<Named> kernel_tables() {
  std::vector<Named> tables = {{"portable", &kPortableKernels}};
  if (cpu_features().avx2) tables.push_back({"avx2", &kAvx2Kernels});
  return tables;
}

// The quantised difference of v from pred at the given activity, written out
// in 64-bit arithmetic.
int8_t reference_feature(int32_t v, int32_t pred, int32_t activity) {
  const int64_t recip = 0x400000 / activity, d = int64_t{v} - pred, a = std::abs(d);
  const int64_t x = ((a * (recip & 0xFFFF)) >> 16) + a * (recip >> 16);
  const int64_t q = std::min({x, ((x - 32) >> 2) + 32, ((x - 160) >> 5) + 64, int64_t{127}});
  return static_cast<int8_t>(d < 0 ? -q : q);
}

TEST(ContextKernels, QuantiseEveryActivityAndBand) {
  // Every activity the context can produce (4 to 4 * 65535 + 2), with
  // differences on both sides of every band edge of x (32, 160, 2176) and
  // the extremes 0 and +-65535, the sample values at 0 or 65535. A thousand
  // activities at a time, in runs of every length from 1 to 37.
  constexpr int32_t kLargestActivity = 4 * 65535 + 2;
  const std::vector<Named> tables = kernel_tables();
  for (int32_t chunk = 4; chunk <= kLargestActivity; chunk += 1000) {
    std::vector<int32_t> v, pred, hi, lo, activities;
    for (int32_t activity = chunk; activity < chunk + 1000 && activity <= kLargestActivity; ++activity) {
      std::vector<int64_t> magnitudes = {0, 1, 2, 65534, 65535};
      for (const int64_t x : {1, 31, 32, 33, 159, 160, 161, 2175, 2176, 2177, 4000})
        for (const int64_t step : {-1, 0, 1}) magnitudes.push_back(x * activity / 64 + step);
      for (const int64_t m : magnitudes) {
        if (m < 0 || m > 65535) continue;
        for (const bool negative : {false, true}) {
          pred.push_back(negative ? 65535 : 0);
          v.push_back(pred.back() + static_cast<int32_t>(negative ? -m : m));
          const int32_t recip = 0x400000 / activity;
          hi.push_back(recip >> 16);
          lo.push_back(recip & 0xFFFF);
          activities.push_back(activity);
        }
      }
    }
    for (const Named& table : tables) {
      std::vector<int8_t> out(v.size(), 99);
      for (size_t start = 0, n = 1; start < v.size(); start += n, n = n % 37 + 1) {
        n = std::min(n, v.size() - start);
        table.kernels->quantise(&v[start], &pred[start], &hi[start], &lo[start], n, &out[start]);
      }
      for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(out[i], reference_feature(v[i], pred[i], activities[i]))
            << table.name << " v " << v[i] << " pred " << pred[i] << " activity " << activities[i];
    }
  }
}

// Rows of edge and random values, with the margin of one cell on each side
// that the predictors read.
std::vector<int32_t> padded_row(test_models::Random& random, uint64_t n) {
  const int32_t edges[] = {0, 1, 65534, 65535, 32767, 32768};
  std::vector<int32_t> row(n + 2);
  for (int32_t& cell : row) {
    const uint64_t pick = random.next() % 4;
    cell = pick == 0   ? edges[random.next() % std::size(edges)]
           : pick == 1 ? 7  // runs of one value make flat neighbourhoods
                       : static_cast<int32_t>(random.next() % 65536);
  }
  return row;
}

TEST(ContextKernels, PredictorsAgree) {
  test_models::Random random(5);
  for (uint64_t n = 1; n <= 70; ++n) {
    const std::vector<int32_t> up = padded_row(random, n), up2 = padded_row(random, n);
    const std::vector<int32_t> below = padded_row(random, n), below_up = padded_row(random, n);
    std::vector<std::vector<int32_t>> first;
    for (const Named& table : kernel_tables()) {
      std::vector<int32_t> pred2(n), activity2(n), flat2(n), pred3(n), activity3(n), flat3(n);
      table.kernels->predict_2d(&up[1], &up2[1], n, pred2.data(), activity2.data(), flat2.data());
      table.kernels->predict_3d(&up[1], &up2[1], &below[1], &below_up[1], n, pred3.data(), activity3.data(),
                                flat3.data());
      for (uint64_t i = 0; i < n; ++i) {
        // The 2-D activity from the formula; the rest is compared across kernels.
        const int32_t sum =
            std::abs(up[i + 1] - up[i]) + std::abs(up[i + 1] - up[i + 2]) + std::abs(up2[i + 1] - up[i + 1]);
        ASSERT_EQ(activity2[i], std::max(4 * sum / 3, 2) + 2) << table.name << " " << n << " " << i;
        ASSERT_GE(activity3[i], 4);
      }
      const std::vector<std::vector<int32_t>> results = {pred2, activity2, flat2, pred3, activity3, flat3};
      if (first.empty())
        first = results;
      else
        EXPECT_EQ(results, first) << table.name << " " << n;
    }
  }
}

TEST(ContextKernels, ScatterAgrees) {
  test_models::Random random(6);
  for (const uint64_t n : {1, 5, 16, 33}) {
    std::vector<int8_t> tmp(4 * n);
    for (int8_t& t : tmp) t = static_cast<int8_t>(random.next());
    for (uint64_t count = 1; count <= 4; ++count) {
      std::vector<int8_t> expected(n * 32, -1);
      for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < count; ++j) expected[i * 32 + 3 + j] = tmp[j * n + i];
      for (const Named& table : kernel_tables()) {
        std::vector<int8_t> to(n * 32, -1);
        table.kernels->scatter(tmp.data(), count, n, to.data() + 3, 32);
        EXPECT_EQ(to, expected) << table.name << " " << n << " " << count;
      }
    }
  }
}

}  // namespace
}  // namespace quven::context_row
