// An archive from anywhere: the parser, then the unpacker with the built-in
// models. Unpacking decodes every stack with the codec's full sample limit
// (2^34), which is legitimate but far beyond a fuzzing budget, so archives
// whose stacks declare more than 2^20 samples are only parsed. The metadata
// and stored files are bounded by 65536 bytes per compressed byte, so
// -max_len keeps them within the malloc limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_models.h"
#include "quven/archive/format.h"
#include "quven/archive/unpack.h"
#include "quven/codec/container.h"

namespace {

constexpr uint64_t kMaxSamples = uint64_t{1} << 20;

bool stacks_are_small(const quven::Archive& archive) {
  for (const quven::SectionRange& stack : archive.stacks) {
    const auto header = quven::parse_container_header(archive.data.subspan(stack.offset, stack.length), UINT64_MAX);
    if (header && uint64_t{header->slices} * header->rows * header->columns > kMaxSamples) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quven;
  const auto archive = parse_archive(std::span<const uint8_t>(bytes, size));
  if (!archive || !stacks_are_small(*archive)) return 0;
  const auto files = unpack_archive(*archive, fuzzing::builtin_list());
  if (files && files->size() != archive->entries.size()) __builtin_trap();
  return 0;
}
