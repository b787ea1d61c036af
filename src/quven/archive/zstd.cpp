/*
 * Wraps zstd's one-shot compression and decompression. Each call creates its own context, which a
 * unique_ptr deleter frees on every return path. zstd error codes become ArchiveError through
 * from_zstd.
 */
#include "quven/archive/zstd.h"

#include <memory>
#include <zstd.h>

#include "quven/platform/fatal.h"

namespace quven {
namespace {

// Deleters, so contexts are freed on the early error returns as well.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

ArchiveError ArchiveError::from_zstd(size_t code) { return zstd(ZSTD_getErrorName(code)); }

ArchiveResult<std::vector<uint8_t>> zstd_compress(std::span<const uint8_t> bytes, int32_t level) {
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) fatal("cannot create a zstd compression context");
  size_t code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(code)) return std::unexpected(ArchiveError::from_zstd(code));
  // The frame buffer is sized to zstd's worst-case bound so one compress2 call has room, then
  // trimmed to the size it returns.
  const size_t bound = ZSTD_compressBound(bytes.size());
  if (ZSTD_isError(bound)) return std::unexpected(ArchiveError::from_zstd(bound));
  std::vector<uint8_t> frame(bound);
  code = ZSTD_compress2(context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(code)) return std::unexpected(ArchiveError::from_zstd(code));
  frame.resize(code);
  return frame;
}

ArchiveResult<uint64_t> zstd_decompress_into(std::span<const uint8_t> frame, std::span<uint8_t> out) {
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  // As in compression, failing to create a context is fatal rather than an archive error.
  if (!context) fatal("cannot create a zstd decompression context");
  const size_t code = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(code)) return std::unexpected(ArchiveError::from_zstd(code));
  return code;
}

}  // namespace quven
