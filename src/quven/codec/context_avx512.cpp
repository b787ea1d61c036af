// The context model's row loops compiled for AVX-512 BW, with the feature
// loop in 16-bit lanes; reached only through kAvx512Kernels, which context.cpp
// picks when the processor has AVX-512 BW.
// GCC 12 takes the undefined vectors inside its own AVX-512 intrinsics for
// uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "quven/codec/context_lanes.h"

namespace quven::context_row {

const Kernels kAvx512Kernels = {predict_2d, predict_3d, features_lanes};

}  // namespace quven::context_row
