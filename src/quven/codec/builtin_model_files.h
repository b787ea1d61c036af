#pragma once
// The two built-in model files, embedded from src/quven/codec/models/ at build time.
#include <cstdint>
#include <span>

namespace quven {

extern const std::span<const uint8_t> kBuiltinModelFile2d;  // "qv1-2d-h48x48"
extern const std::span<const uint8_t> kBuiltinModelFile3d;  // "qv1-3d-h48x48"

}  // namespace quven
