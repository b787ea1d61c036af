#include "quven/platform/cpu.h"

#include <cpuid.h>

#include <cstdint>

namespace quven {
namespace {

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegisters r;
  if (__get_cpuid_max(0, nullptr) < leaf) return r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// The register state the OS saves on a context switch (XCR0). xgetbv faults
// unless the processor reports OSXSAVE.
uint64_t os_saved_state() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

constexpr uint64_t kAvxState = 0x6;     // XCR0 bits 1 and 2: SSE and AVX registers
constexpr uint64_t kAvx512State = 0xe6;  // and bits 5 to 7: opmask, upper ZMM halves, ZMM16 to ZMM31

CpuFeatures detect() {
  CpuFeatures f;
  const CpuidRegisters l1 = cpuid(1, 0);
  const CpuidRegisters l7 = cpuid(7, 0);
  const bool sse2 = (l1.edx >> 26) & 1;
  const bool ssse3 = (l1.ecx >> 9) & 1;
  const bool sse41 = (l1.ecx >> 19) & 1;
  const bool osxsave = (l1.ecx >> 27) & 1;
  const bool avx = (l1.ecx >> 28) & 1;
  const uint64_t state = osxsave ? os_saved_state() : 0;
  const bool avx512_state = (state & kAvx512State) == kAvx512State;
  const bool avx512bw = ((l7.ebx >> 16) & 1) && ((l7.ebx >> 30) & 1);  // F, BW
  const bool avx512vl = (l7.ebx >> 31) & 1;
  f.sse42 = (l1.ecx >> 20) & 1;
  f.avx2 = avx && (state & kAvxState) == kAvxState && ((l7.ebx >> 5) & 1);
  f.sha = sse2 && ssse3 && sse41 && ((l7.ebx >> 29) & 1);
  f.avx512bw = f.avx2 && avx512bw && avx512_state;
  f.avx512_vnni = f.avx512bw && avx512vl && ((l7.ecx >> 11) & 1);
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace quven
