#pragma once
// Packs an ordered list of files into one archive. Files whose native pixel
// data can be split are coded: their samples become slices of their stack's
// volume and the rest of their bytes go into the metadata section. Every
// other file is stored whole as a zstd frame of its own.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quven/archive/error.h"
#include "quven/archive/report.h"
#include "quven/codec/pipeline.h"

namespace quven {

struct InputFile {
  std::string name;                // UTF-8
  std::span<const uint8_t> data;  // kept alive and unchanged by the caller for the whole call
};

struct PackSettings {
  EncodeParams params;      // every stack's threads, models, slab, stripe and packing
  int32_t zstd_level = 19;  // handed to zstd unchecked
};

struct PackOutput {
  std::vector<uint8_t> archive;
  PackReport report;
};

// Only Codec, Zstd and TooLarge arise. The bytes never depend on the threads.
ArchiveResult<PackOutput> pack_archive(std::span<const InputFile> files, const PackSettings& settings);

}  // namespace quven
