// Damaged containers: whatever happens to the bytes of a real container, the
// decoder gives an error value or exactly the original volume, never other
// samples reported as success.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "quven/codec/container.h"
#include "quven/codec/model.h"
#include "quven/codec/pipeline.h"
#include "quven/platform/crc32c.h"

namespace quven {

inline void PrintTo(const CodecError& e, std::ostream* os) { *os << e.display(); }

namespace {

using Bytes = std::vector<uint8_t>;

const ModelList& builtins() {
  static const ModelList list({builtin_models().model_2d.clone(), builtin_models().model_3d.clone()});
  return list;
}

// A changed dimension may declare a volume of billions of samples that a
// short stream of run hits could well describe; the limit refuses those.
Result<Volume> decode(std::span<const uint8_t> data, bool verify = true) {
  return decode_container(data, {1, &builtins(), uint64_t{1} << 16, verify});
}

struct Sample {
  std::string name;
  std::vector<int32_t> samples;
  Bytes container;
};

// A few small containers of the built-in models that between them have one
// and several tiles, 2-D and 3-D tiles, both signednesses, a packing table
// and metadata.
const std::vector<Sample>& containers() {
  static const std::vector<Sample> list = [] {
    struct Spec {
      const char* name;
      uint64_t slices, rows, columns;
      uint8_t bits;
      bool is_signed;
      uint16_t slab, stripe;
      const char* metadata;
      int32_t (*value)(uint64_t i);
    };
    const Spec specs[] = {
        {"u8 one tile", 1, 12, 10, 8, false, 32, 512, "", [](uint64_t i) { return int32_t((i * 7 + i / 10) % 200); }},
        {"s12 six 3-D tiles", 4, 10, 6, 12, true, 2, 4, "",
         [](uint64_t i) { return int32_t((i * 37) % 900) - 450; }},
        {"u16 packed with metadata", 2, 6, 7, 16, false, 32, 3, "series 7",
         [](uint64_t i) { return int32_t((i * 7919) % 11 * 5000); }},
        {"s1 runs", 2, 5, 9, 1, true, 1, 2, "", [](uint64_t i) { return -int32_t(i / 7 % 2); }},
    };
    std::vector<Sample> out;
    const ModelPair& models = builtin_models();
    for (const Spec& s : specs) {
      std::vector<int32_t> samples(s.slices * s.rows * s.columns);
      for (uint64_t i = 0; i < samples.size(); ++i) samples[i] = s.value(i);
      const Volume volume = *Volume::create(s.slices, s.rows, s.columns, s.bits, s.is_signed, samples);
      const EncodeParams params{1, models.model_2d.clone(), models.model_3d.clone(), s.slab, s.stripe, true};
      const std::string_view metadata(s.metadata);
      Bytes container = *encode_volume(volume, {reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size()},
                                       params);
      out.push_back({s.name, std::move(samples), std::move(container)});
    }
    return out;
  }();
  return list;
}

// Either an error, or the original volume.
::testing::AssertionResult error_or_original(const Result<Volume>& r, const Sample& s) {
  if (!r) return ::testing::AssertionSuccess();
  if (r->samples() == s.samples) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "other samples reported as success";
}

bool header_error(CodecError::Kind kind) {
  using K = CodecError::Kind;
  return kind == K::NotQuven || kind == K::Truncated || kind == K::Unsupported || kind == K::Corrupt;
}

// The tile whose stream holds container byte `at` (at or past the header).
uint64_t tile_at(const ContainerHeader& h, uint64_t at) {
  for (uint64_t i = 0; i < h.tile_table.size(); ++i)
    if (at - h.header_len < h.tile_table[i].offset + h.tile_table[i].length) return i;
  return h.tile_table.size();
}

void put32(Bytes& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ContainerDamage, SamplesDecode) {
  ASSERT_EQ(containers().size(), 4u);
  EXPECT_FALSE(parse_container_header(containers()[2].container, UINT64_MAX)->packing_table.empty());
  for (const Sample& s : containers()) {
    const auto v = decode(s.container);
    ASSERT_TRUE(v) << s.name << ": " << v.error().display();
    EXPECT_EQ(v->samples(), s.samples) << s.name;
  }
}

// Any changed byte: a header fault is caught by the header reader, a stream
// fault by that tile's stream checksum; bytes after the last stream do not
// matter.
TEST(ContainerDamage, EveryChangedByteIsCaught) {
  for (const Sample& s : containers()) {
    const ContainerHeader h = *parse_container_header(s.container, UINT64_MAX);
    for (uint64_t at = 0; at < s.container.size(); ++at) {
      Bytes damaged = s.container;
      damaged[at] ^= static_cast<uint8_t>(at % 5 == 0 ? 0xFF : 1u << (at % 8));
      const auto r = decode(damaged);
      ASSERT_FALSE(r) << s.name << ", byte " << at;
      if (at < h.header_len) {
        EXPECT_TRUE(header_error(r.error().kind())) << s.name << ", byte " << at << ": " << r.error().display();
        if (at < 4) {
          EXPECT_EQ(r.error(), CodecError::not_quven());
        }
      } else {
        EXPECT_EQ(r.error(), CodecError::checksum("stream of tile " + std::to_string(tile_at(h, at))))
            << s.name << ", byte " << at;
      }
    }
    Bytes longer = s.container;
    longer.push_back(0x5A);
    EXPECT_TRUE(decode(longer)) << s.name;
  }
}

// The same with the checksums that cover the byte made to match again, so
// that the fault reaches the header checks, the model look-up, the range
// decoder, the sample checksums and the SHA-256.
TEST(ContainerDamage, ChangedBytesBehindMatchingChecksums) {
  for (const Sample& s : containers()) {
    const ContainerHeader h = *parse_container_header(s.container, UINT64_MAX);
    const uint64_t crc_at = h.header_len - 4;
    const uint64_t table_at = crc_at - 20 * h.tile_table.size();
    uint64_t errors = 0, tries = 0;
    for (uint64_t at = 0; at < s.container.size(); ++at) {
      if (at >= crc_at && at < h.header_len) continue;  // the header checksum itself
      Bytes damaged = s.container;
      damaged[at] ^= static_cast<uint8_t>(at % 3 == 0 ? 0xFF : 1u << (at % 8));
      if (at >= h.header_len) {
        const uint64_t tile = tile_at(h, at);
        const TileEntry& e = h.tile_table[tile];
        put32(damaged, table_at + 20 * tile + 12,
              crc32c(std::span<const uint8_t>(damaged).subspan(h.header_len + e.offset, e.length)));
      }
      put32(damaged, crc_at, crc32c(std::span<const uint8_t>(damaged).first(crc_at)));
      for (const bool verify : {true, false}) {
        const auto r = decode(damaged, verify);
        EXPECT_TRUE(error_or_original(r, s)) << s.name << ", byte " << at << ", verify " << verify;
        errors += !r;
        ++tries;
      }
    }
    // Only the metadata, the SHA-256 without verify and unread stream bits may pass.
    EXPECT_GT(errors, tries / 2) << s.name;
  }
}

TEST(ContainerDamage, EveryTruncation) {
  for (const Sample& s : containers()) {
    for (uint64_t length = 0; length < s.container.size(); ++length) {
      const auto r = decode(std::span<const uint8_t>(s.container).first(length));
      ASSERT_FALSE(r) << s.name << ", " << length << " bytes";
      EXPECT_EQ(r.error(), length < 4 ? CodecError::not_quven() : CodecError::truncated())
          << s.name << ", " << length << " bytes";
    }
  }
}

}  // namespace
}  // namespace quven
