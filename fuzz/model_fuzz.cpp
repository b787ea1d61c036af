// A model file from anywhere, and through it the network section reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quven/codec/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto model = quven::parse_model(std::span<const uint8_t>(bytes, size));
  if (model && (model->file->size() != size || model->network.outputs() != 6)) __builtin_trap();
  return 0;
}
