#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace quven {

// The first 16 bytes of the SHA-256 of a model file.
using ModelId = std::array<uint8_t, 16>;

// 32 lowercase hex digits, first byte first.
std::string format_model_id(const ModelId& id);

}  // namespace quven
