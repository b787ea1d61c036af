#pragma once
// Processor features, tested once per process.

namespace quven {

struct CpuFeatures {
  bool sse42 = false;
  bool avx2 = false;         // the processor reports AVX2 and the OS saves the AVX state
  bool sha = false;          // SSE2, SSSE3, SSE4.1 and the SHA extensions
  bool avx512bw = false;     // AVX2, AVX-512 F and BW, and the OS saves the opmask and ZMM state
  bool avx512_vnni = false;  // AVX2, AVX-512 F, BW, VL and VNNI, and the OS saves the opmask and ZMM state
};

const CpuFeatures& cpu_features();

}  // namespace quven
