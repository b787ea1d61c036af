// The context model's row loops compiled for AVX2; reached only through
// kAvx2Kernels, which context.cpp picks when the processor has AVX2.
#include "quven/codec/context_row.h"

namespace quven::context_row {

const Kernels kAvx2Kernels = {predict_2d, predict_3d, quantise, scatter};

}  // namespace quven::context_row
