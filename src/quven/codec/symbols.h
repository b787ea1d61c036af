#pragma once
// Histogram packing: the symbols the tile streams code and the mapping back
// to values. Shared by encode_volume and the model-fitting tool, which must
// see exactly the symbols the encoder codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quven/codec/pipeline.h"
#include "quven/codec/volume.h"

namespace quven {

// The symbols the tile streams code and the mapping back to values. Packing
// pays when few of the span's offsets occur: its table costs little, and
// the tile coder then sees a dense alphabet.
struct SymbolPlan {
  ValueMapping mapping;
  std::vector<int32_t> symbol_of;  // offset -> symbol; only when packing
};

// Finds the value range and decides on packing: only when `packing` is set,
// the span is at least 64 and fewer than three quarters of its values occur.
SymbolPlan plan_symbols(const Volume& volume, bool packing, std::optional<uint64_t> threads);

// Every sample's symbol, in sample order.
std::unique_ptr<int32_t[]> to_symbols(std::span<const int32_t> samples, const SymbolPlan& plan,
                                      std::optional<uint64_t> threads);

}  // namespace quven
