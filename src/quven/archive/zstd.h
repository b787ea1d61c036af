#pragma once
// The two zstd calls of the archive: one-shot compression of a buffer into one
// frame and one-shot decompression into a buffer of known size, each with a
// context of its own that lives for the call.
#include <cstdint>
#include <span>
#include <vector>

#include "quven/archive/error.h"

namespace quven {

// One frame with zstd's default frame parameters (content size recorded, no
// checksum); `level` is handed to zstd unchecked.
ArchiveResult<std::vector<uint8_t>> zstd_compress(std::span<const uint8_t> bytes, int32_t level);

// Decompresses the whole of `frame` into `out`, whose size is the capacity;
// returns the number of bytes written. Output that does not fit is a zstd error.
ArchiveResult<uint64_t> zstd_decompress_into(std::span<const uint8_t> frame, std::span<uint8_t> out);

}  // namespace quven
