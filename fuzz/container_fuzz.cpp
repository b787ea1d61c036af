// A container from anywhere: the header reader, then the whole decoder with
// the built-in models alone and with the caller's pair added. The sample
// limit is small so that a header declaring a huge volume is refused rather
// than decoded slowly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_models.h"
#include "quven/codec/pipeline.h"

namespace {

constexpr uint64_t kMaxSamples = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quven;
  const std::span<const uint8_t> data(bytes, size);
  const auto header = parse_container_header(data, kMaxSamples);
  if (!header) return 0;
  for (const ModelProvider* models : {static_cast<const ModelProvider*>(&fuzzing::builtin_list()),
                                      static_cast<const ModelProvider*>(&fuzzing::full_list())}) {
    const DecodeOptions options{1, models, kMaxSamples, true};
    const auto volume = decode_container(data, options);
    if (volume && (volume->slices() != header->slices || volume->rows() != header->rows ||
                   volume->columns() != header->columns || volume->bits() != header->bits))
      __builtin_trap();
  }
  return 0;
}
