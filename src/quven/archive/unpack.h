#pragma once
// Restores every file of a parsed archive, byte for byte, in the order they
// were packed, and checks each against its recorded size and SHA-256.
// Every stack is decoded once and held, with the metadata, until the end.
#include <cstdint>
#include <span>
#include <vector>

#include "quven/archive/error.h"
#include "quven/archive/format.h"
#include "quven/codec/model.h"
#include "quven/codec/pipeline.h"
#include "quven/codec/volume.h"
#include "quven/platform/byte_buffer.h"

namespace quven {

// Every stack is decoded before any file is restored; the first failure ends
// the call.
ArchiveResult<std::vector<ByteBuffer>> unpack_archive(const Archive& archive, const ModelProvider& models);

// The container of stack `stack`; a codec failure is wrapped unchanged.
ArchiveResult<Volume> decode_stack(const Archive& archive, uint64_t stack, const DecodeOptions& options);

// The decompressed metadata section, its size computed from the coded
// entries and bounded by 2^31 bytes; empty when the section is.
ArchiveResult<ByteBuffer> read_metadata(const Archive& archive);

// Exactly `expected` bytes from one zstd frame, refused before any memory is
// reserved when the frame cannot hold them (at most 65536 bytes per input
// byte, plus 65536).
ArchiveResult<ByteBuffer> decompress_exact(std::span<const uint8_t> frame, uint64_t expected);

// The file of entry `index`, checked against the entry's size and SHA-256.
ArchiveResult<ByteBuffer> restore_instance(const Archive& archive, const std::vector<Volume>& volumes,
                                           std::span<const uint8_t> metadata, uint64_t index);

}  // namespace quven
