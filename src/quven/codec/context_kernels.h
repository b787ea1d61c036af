#pragma once
// The table of the context model's row kernels: a portable one, one for AVX2
// and one for AVX-512 BW, chosen by processor. All three compute the same
// integers.
#include <cstdint>

namespace quven::context_row {

// What the features of a run of n columns are made of; entry i of every
// array is column i of the run.
struct FeatureInputs {
  const int32_t* cells[29];  // difference feature k reads cells[k][i]
  uint64_t count;            // difference features, 11 (2-D) or 29 (3-D); the log activity follows them
  const int32_t* pred;
  const int32_t* recip_hi;
  const int32_t* recip_lo;
  const int8_t* log_activity;
};

struct Kernels {
  // pred, activity and flat of a 2-D row from the two rows above it.
  void (*predict_2d)(const int32_t* up, const int32_t* up2, uint64_t n, int32_t* pred, int32_t* activity,
                     int32_t* flat);
  // The same for a 3-D row; below and below_up are rows `row` and `row - 1`
  // of the previous slice.
  void (*predict_3d)(const int32_t* up, const int32_t* up2, const int32_t* below, const int32_t* below_up,
                     uint64_t n, int32_t* pred, int32_t* activity, int32_t* flat);
  // Features 0 to count of every column into its feature row at
  // to + i * stride: the quantised difference of cells[k][i] from pred[i] at
  // k, then the log activity. May write zeros up to the next multiple of 16
  // where the stride leaves room; never writes past it. tmp holds 4 * n
  // bytes of scratch.
  void (*features)(const FeatureInputs& in, uint64_t n, int8_t* tmp, int8_t* to, uint64_t stride);
};

extern const Kernels kPortableKernels;  // context.cpp
extern const Kernels kAvx2Kernels;      // context_avx2.cpp; only where the processor has AVX2
extern const Kernels kAvx512Kernels;    // context_avx512.cpp; only where it has AVX-512 BW

}  // namespace quven::context_row
