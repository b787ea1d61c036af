#include "quven/platform/cpu.h"

#include <gtest/gtest.h>

namespace quven {
namespace {

// The compiler's own test reads the same processor and OS state.
TEST(CpuFeatures, AgreeWithTheCompilersTest) {
  const CpuFeatures& f = cpu_features();
  EXPECT_EQ(f.sse42, __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.avx512_vnni, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                               __builtin_cpu_supports("avx512vnni"));
  EXPECT_EQ(f.avx512bw, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw"));
  EXPECT_EQ(&f, &cpu_features());  // computed once
}

}  // namespace
}  // namespace quven
