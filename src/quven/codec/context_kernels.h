#pragma once
// The table of the context model's row kernels: a portable one and one
// compiled for AVX2 from the same loops (context_row.h), chosen by processor.
#include <cstdint>

namespace quven::context_row {

struct Kernels {
  // pred, activity and flat of a 2-D row from the two rows above it.
  void (*predict_2d)(const int32_t* up, const int32_t* up2, uint64_t n, int32_t* pred, int32_t* activity,
                     int32_t* flat);
  // The same for a 3-D row; below and below_up are rows `row` and `row - 1`
  // of the previous slice.
  void (*predict_3d)(const int32_t* up, const int32_t* up2, const int32_t* below, const int32_t* below_up,
                     uint64_t n, int32_t* pred, int32_t* activity, int32_t* flat);
  // The quantised difference of v[i] from pred[i] for every column.
  void (*quantise)(const int32_t* v, const int32_t* pred, const int32_t* recip_hi, const int32_t* recip_lo,
                   uint64_t n, int8_t* out);
  // Rows 0 to count - 1 of tmp, n bytes apart, into features 0 to count - 1
  // of the feature rows at `to`, stride apart; count is 1 to 4.
  void (*scatter)(const int8_t* tmp, uint64_t count, uint64_t n, int8_t* to, uint64_t stride);
};

extern const Kernels kPortableKernels;  // context.cpp
extern const Kernels kAvx2Kernels;      // context_avx2.cpp; only where the processor has AVX2

}  // namespace quven::context_row
