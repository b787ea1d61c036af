// The context model's row loops compiled for AVX2, with the feature loop in
// 16-bit lanes; reached only through kAvx2Kernels, which context.cpp picks
// when the processor has AVX2 but not AVX-512 BW.
#include "quven/codec/context_lanes.h"

namespace quven::context_row {

const Kernels kAvx2Kernels = {predict_2d, predict_3d, features_lanes};

}  // namespace quven::context_row
