#include "quven/codec/symbols.h"

#include <algorithm>
#include <functional>

#include "quven/platform/pool.h"

namespace quven {
namespace {

constexpr uint32_t kMinPackedSpan = 64;

// The passes over all samples before the tiles run in chunks on the pool
// the tiles use, so that they do not stay serial while the tiles scale. At
// most kMaxChunks, which bounds the per-chunk histograms.
constexpr uint64_t kChunkSamples = uint64_t{1} << 16;
constexpr uint64_t kMaxChunks = 64;

uint64_t chunk_count(uint64_t samples) { return std::clamp<uint64_t>(samples / kChunkSamples, 1, kMaxChunks); }

// Chunk k of `chunks` over n samples is [n * k / chunks, n * (k + 1) / chunks).
void for_each_chunk(std::optional<uint64_t> threads, uint64_t n, uint64_t chunks,
                    const std::function<void(size_t, uint64_t, uint64_t)>& body) {
  if (chunks == 1) return body(0, 0, n);  // no pool for a small volume
  run_parallel(threads, chunks, [&](size_t k) { body(k, n * k / chunks, n * (k + 1) / chunks); });
}

}  // namespace

SymbolPlan plan_symbols(const Volume& volume, bool packing, std::optional<uint64_t> threads) {
  // One pass marks which values of the format occur (at most 2^16 flags);
  // the minimum and maximum are the first and last marked value.
  const std::span<const int32_t> samples = volume.samples();
  const int64_t format_min = volume.min_value();
  const uint64_t chunks = chunk_count(samples.size());
  std::vector<std::vector<uint8_t>> seen(chunks);
  for_each_chunk(threads, samples.size(), chunks, [&](size_t k, uint64_t begin, uint64_t end) {
    std::vector<uint8_t> flags(uint64_t{1} << volume.bits(), 0);
    for (uint64_t i = begin; i < end; ++i) flags[static_cast<uint64_t>(samples[i] - format_min)] = 1;
    seen[k] = std::move(flags);
  });
  std::vector<uint8_t>& occurs = seen[0];
  for (uint64_t k = 1; k < chunks; ++k)
    std::transform(occurs.begin(), occurs.end(), seen[k].begin(), occurs.begin(), std::bit_or<>());
  const uint64_t lo = static_cast<uint64_t>(std::find(occurs.begin(), occurs.end(), 1) - occurs.begin());
  const uint64_t hi = static_cast<uint64_t>(occurs.rend() - std::find(occurs.rbegin(), occurs.rend(), 1)) - 1;
  const auto first = occurs.begin() + static_cast<ptrdiff_t>(lo), last = occurs.begin() + static_cast<ptrdiff_t>(hi);
  const uint32_t span = static_cast<uint32_t>(hi - lo);
  const uint64_t distinct = static_cast<uint64_t>(std::count(first, last + 1, 1));

  SymbolPlan plan;
  plan.mapping.min_value = static_cast<int32_t>(format_min + static_cast<int64_t>(lo));
  plan.mapping.max_symbol = span;
  if (packing && span >= kMinPackedSpan && 4 * distinct < 3 * (uint64_t{span} + 1)) {
    std::vector<uint32_t> table;
    table.reserve(distinct);
    plan.symbol_of.assign(uint64_t{span} + 1, 0);
    for (uint32_t offset = 0; offset <= span; ++offset) {
      if (!first[offset]) continue;
      plan.symbol_of[offset] = static_cast<int32_t>(table.size());
      table.push_back(offset);
    }
    plan.mapping.max_symbol = static_cast<uint32_t>(distinct - 1);
    plan.mapping.table = std::move(table);
  }
  return plan;
}

// Not zero-filled first: the chunks write every symbol, and first touch
// the pages in parallel.
std::unique_ptr<int32_t[]> to_symbols(std::span<const int32_t> samples, const SymbolPlan& plan,
                                      std::optional<uint64_t> threads) {
  auto symbols = std::make_unique_for_overwrite<int32_t[]>(samples.size());
  const int32_t lo = plan.mapping.min_value;
  const int32_t* symbol_of = plan.symbol_of.data();
  const bool packed = plan.mapping.table.has_value();
  for_each_chunk(threads, samples.size(), chunk_count(samples.size()), [&](size_t, uint64_t begin, uint64_t end) {
    int32_t* out = symbols.get();
    if (packed)
      for (uint64_t i = begin; i < end; ++i) out[i] = symbol_of[samples[i] - lo];
    else
      for (uint64_t i = begin; i < end; ++i) out[i] = samples[i] - lo;
  });
  return symbols;
}

}  // namespace quven
