#pragma once
// The walk through a tile's samples that encoding and decoding share: the
// plane rotation, the margins, the row contexts, the network run per row, and
// for every sample either a run decision or a residual. A Side supplies the
// direction-specific steps; the model-fitting tool walks tiles the same way,
// so that it sees exactly the contexts the coder sees.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "quven/codec/context.h"
#include "quven/codec/error.h"
#include "quven/codec/model.h"
#include "quven/codec/residual.h"
#include "quven/nn/network.h"

namespace quven {

inline constexpr uint64_t kNetworkOutputs = 6;

// Rows are built and coded in blocks of this many columns, so that a tile's
// working set besides its planes does not grow with the row.
inline constexpr uint64_t kTileBlock = 512;

// The planes a tile of `slices` slices uses: one, two (the second slice reads
// the first as both earlier slices) or three, rotating.
inline uint64_t tile_planes(uint64_t slices) { return std::min<uint64_t>(slices, 3); }

// The mutable state of one tile task, allocated once and reused for every
// block of every row of every slice.
struct TileWork {
  TileWork(uint64_t slices, uint64_t rows, uint64_t columns, const PredictorModel& model_2d,
           const PredictorModel& model_3d)
      : outputs(kNetworkOutputs * std::min(columns, kTileBlock), 0), slots(std::min(columns, kTileBlock), 0) {
    planes.reserve(tile_planes(slices));
    for (uint64_t i = 0; i < tile_planes(slices); ++i) planes.emplace_back(rows, columns);
    init_adaptive_state(states[0], model_2d.priors);
    init_adaptive_state(states[1], model_3d.priors);
  }

  std::vector<ContextPlane> planes;
  std::array<AdaptiveState, 2> states;
  RowContext context;
  NetworkScratch scratch;
  std::vector<int32_t> outputs;      // of the batch, kNetworkOutputs per row
  std::vector<uint32_t> slots;       // column i of the block: its row of the batch, or kNoSlot
  std::vector<int8_t> batch;         // the feature rows of the batch, when not all columns are in it
  std::array<int32_t, kNetworkOutputs> single_outputs{};
};

inline constexpr uint32_t kNoSlot = UINT32_MAX;

// Runs the network for the block's columns that are sure to be coded in
// regular mode: those whose neighbourhood is not flat, as one batch. A flat
// column is coded in run mode unless its run decision misses; its outputs
// are computed on their own by column_outputs when they are needed. With
// only a few flat columns the whole block is one batch: gathering the rows
// and the misses would cost more than the network saves.
inline void run_block_network(const Network& network, const RowContext& context, uint64_t count, TileWork& work) {
  const uint64_t stride = context.stride;
  const auto flat = static_cast<uint64_t>(std::count_if(context.flat.begin(), context.flat.begin() + count,
                                                        [](int32_t value) { return value >= 0; }));
  if (8 * flat < count) {
    std::iota(work.slots.begin(), work.slots.begin() + count, 0u);
    return network.forward(context.features, count, work.scratch, work.outputs);
  }
  uint32_t rows = 0;
  for (uint64_t i = 0; i < count; ++i) work.slots[i] = context.flat[i] < 0 ? rows++ : kNoSlot;
  if (rows == 0) return;
  work.batch.resize(rows * stride);
  for (uint64_t i = 0; i < count; ++i)
    if (work.slots[i] != kNoSlot)
      std::memcpy(&work.batch[work.slots[i] * stride], &context.features[i * stride], stride);
  network.forward(work.batch, rows, work.scratch, work.outputs);
}

// The network outputs of column i of the block.
inline const int32_t* column_outputs(const Network& network, const RowContext& context, uint64_t i,
                                     TileWork& work) {
  if (work.slots[i] != kNoSlot) return &work.outputs[kNetworkOutputs * work.slots[i]];
  const uint64_t stride = context.stride;
  network.forward(std::span(context.features).subspan(i * stride, stride), 1, work.scratch, work.single_outputs);
  return work.single_outputs.data();
}

// The sample loop shared by both directions. Side supplies the three
// direction-specific steps: run(model, W, slice, row, column) codes the run
// decision and returns whether the sample equals W; regular(state, mu, s,
// slice, row, column) codes a residual and returns the sample (the decoder
// as a Result); block_done(context, cells, first, count, slice, row) sees
// each finished block of columns first to first + count - 1 of a row, with
// the context it was coded in (entry i for column first + i) and the row's
// cells (cells[k] for column k, the left margin included).
template <typename Side>
std::optional<CodecError> code_tile(Side& side, const PredictorModel& model_2d, const PredictorModel& model_3d,
                                    uint64_t slices, uint64_t rows, uint64_t columns, int32_t first) {
  TileWork work(slices, rows, columns, model_2d, model_3d);
  // Slice 0 is coded in planes[0], slice 1 in the last plane, and with three
  // planes slice L in plane (3 - L mod 3) mod 3.
  ContextPlane* current = &work.planes.front();
  ContextPlane* prev1 = &work.planes[std::min<size_t>(1, work.planes.size() - 1)];
  ContextPlane* prev2 = &work.planes.back();
  for (uint64_t slice = 0; slice < slices; ++slice) {
    const bool later = slice != 0;
    const PredictorModel& model = later ? model_3d : model_2d;
    AdaptiveState& state = work.states[later ? 1 : 0];
    BitModel* run_models = &state.run_models[later ? 2 : 0];
    const uint64_t stride = model.network.input_stride();
    const uint8_t head_shift = model.head_shift;
    // The rows above the slice, margins included, read as the first symbol.
    std::fill_n(current->cells.begin(), ContextPlane::kMargin * current->pitch, first);
    const ContextPlane* above = later ? prev1 : nullptr;
    const ContextPlane& before = slice >= 2 ? *prev2 : *prev1;  // the second slice reads the first twice

    for (uint64_t row = 0; row < rows; ++row) {
      int32_t* cells = current->row(static_cast<int64_t>(row));
      std::fill(cells - 3, cells, row == 0 ? first : current->row(static_cast<int64_t>(row) - 1)[0]);
      uint32_t run_flag = 0;
      for (uint64_t block = 0; block < columns; block += kTileBlock) {
        const uint64_t count = std::min(kTileBlock, columns - block);
        build_context_row(later, *current, above, before, row, stride, work.context, block, count);
        run_block_network(model.network, work.context, count, work);

        const RowContext& ctx = work.context;
        for (uint64_t i = 0; i < count; ++i) {
          const auto k = static_cast<int64_t>(block + i);
          const int32_t w = cells[k - 1], ww = cells[k - 2], www = cells[k - 3];
          int32_t x;
          if ((later || w == ww) && ctx.flat[i] == w && side.run(run_models[run_flag], w, slice, row, k)) {
            x = w;
            run_flag = 1;
          } else {
            const int32_t pred = ctx.pred[i], recip = ctx.recip[i];
            const Refined r = refine_prediction(column_outputs(model.network, ctx, i, work), pred, ctx.activity[i],
                                                scaled_difference(w, pred, recip), scaled_difference(ww, pred, recip),
                                                scaled_difference(www, pred, recip), head_shift, side.max_symbol);
            auto coded = side.regular(state, r.mu, r.s, slice, row, k);
            if constexpr (std::is_same_v<decltype(coded), int32_t>) {
              x = coded;
            } else {
              if (!coded) [[unlikely]]
                return std::move(coded).error();
              x = *coded;
            }
            run_flag = 0;
          }
          cells[k] = x;
        }
        side.block_done(work.context, cells, block, count, slice, row);
      }
      std::fill(cells + columns, cells + columns + 3, cells[columns - 1]);
    }
    pad_context_plane(*current);
    // Slice L + 1 reads slice L as prev1 and L - 1 as prev2, and overwrites
    // the plane of slice L - 2.
    ContextPlane* next = prev2;
    prev2 = prev1;
    prev1 = current;
    current = next;
  }
  return std::nullopt;
}

}  // namespace quven
