#pragma once
// The row blocking the vector kernels share: a block of R rows lets every
// weight load serve R rows, with its accumulators kept in registers.
#include <cstdint>

// The accumulators live in registers only if a block's helpers are inlined.
#define QUVEN_INLINE inline __attribute__((always_inline))

namespace quven::row_blocks {

template <int N, typename Block>
void remaining_rows(uint64_t count, uint64_t r, Block& block) {
  if (count == N)
    block.template operator()<N>(r);
  else if constexpr (N > 1)
    remaining_rows<N - 1>(count, r, block);
}

// Calls block<R>(first row) over the batch, then once with the remainder.
template <int R, typename Block>
void over_rows(uint64_t batch, Block& block) {
  uint64_t r = 0;
  for (; r + R <= batch; r += R) block.template operator()<R>(r);
  if constexpr (R > 1)
    if (r < batch) remaining_rows<R - 1>(batch - r, r, block);
}

}  // namespace quven::row_blocks
