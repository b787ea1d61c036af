/*
 * Tests parse_model against files that ModelFile writes byte by byte. The layout is the magic, the
 * kind, the head shift, two flag bytes, a length-prefixed name, the network section from
 * nn_test::encode_section, and then every prior as a little-endian 16-bit value. Each case breaks
 * one field or byte to reach one check, and the expected messages show the order of those checks.
 * Other tests check that the id follows the SHA-256 of the file, that clones share the file
 * buffer, that ModelList::find_model returns the first match, and that builtin_models yields one
 * object across threads.
 */
#include "quven/codec/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "nn/network_bytes.h"
#include "quven/codec/builtin_model_files.h"
#include "quven/codec/sha256.h"

namespace quven {
namespace {

// The fields of a model file, written out by `bytes()`; each test changes
// what it breaks.
struct ModelFile {
  // Kind 2 is a 2-D model and kind 3 a 3-D one. The constructor sets it, and the parser refuses
  // kind 4.
  uint8_t kind = 2;
  uint8_t head_shift = 10;
  uint8_t flags[2] = {0, 0};
  std::string name = "test";
  std::vector<Layer> layers;
  ModelPriors priors;

  // The first layer takes 30 inputs for a 3-D kind and 12 for a 2-D kind, and the last layer gives
  // 6 outputs. parse_model refuses any network whose shape does not match the kind.
  explicit ModelFile(bool is_3d = false) : kind(is_3d ? 3 : 2) {
    layers = {nn_test::uniform_layer(is_3d ? 30 : 12, 8, 4, 1), nn_test::uniform_layer(8, 6, 0, 0)};
  }

  std::vector<uint8_t> bytes() const {
    // The first 8 bytes are the magic, kind, head shift and flags. Eight bytes alone are still
    // refused as not a model.
    std::vector<uint8_t> out = {'Q', 'V', 'M', '1', kind, head_shift, flags[0], flags[1]};
    // The name length takes a single byte.
    out.push_back(static_cast<uint8_t>(name.size()));
    for (char c : name) out.push_back(static_cast<uint8_t>(c));
    const auto network = nn_test::encode_section(layers);
    out.insert(out.end(), network.begin(), network.end());
    // Writes the value low byte first, which is the order parse_model reads.
    const auto put = [&](uint16_t v) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    };
    // The order is token tables, then sign priors, then run priors. Array sizes fix the byte
    // count, so cutting or adding one byte is caught.
    for (const auto& table : priors.token_cdfs)
      for (uint16_t v : table) put(v);
    for (uint16_t v : priors.sign_priors) put(v);
    for (uint16_t v : priors.run_priors) put(v);
    return out;
  }
};

// Folds success into "ok" so that a case compares a single string.
std::string parse_error(const std::vector<uint8_t>& bytes) {
  auto model = parse_model(bytes);
  return model ? "ok" : model.error().display();
}

TEST(Model, ParsesAValidFile) {
  ModelFile file(true);
  // 32767 is the largest binary prior accepted; see "priors 1 and 32767" below.
  file.priors.run_priors[3] = 32767;
  const auto bytes = file.bytes();
  auto model = parse_model(bytes);
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->name, "test");
  EXPECT_TRUE(model->is_3d);
  EXPECT_EQ(model->head_shift, 10);
  EXPECT_EQ(model->priors.run_priors[3], 32767);
  // The parsed model keeps the exact file bytes.
  EXPECT_EQ(*model->file, bytes);
  const Sha256Digest digest = sha256_digest(bytes);
  // The 16 id bytes equal the first 16 bytes of the SHA-256 digest of the whole file.
  EXPECT_TRUE(std::equal(model->id.begin(), model->id.end(), digest.begin()));
}

// Kind 4 together with head shift 0 reports the kind, so the kind is checked first. The head shift
// must be 1 to 30, the name 0 to 64 bytes of UTF-8, and token tables must start at 0, never
// decrease and end at 32768 or below. Binary priors must be 1 to 32767.
TEST(Model, ChecksRunInOrder) {
  // A case edits the fields before writing, or the written bytes.
  using FieldEdit = void (*)(ModelFile&);
  using ByteEdit = void (*)(std::vector<uint8_t>&);
  struct Case {
    const char* what;
    FieldEdit fields;
    ByteEdit bytes;
    const char* message;
  };
  const FieldEdit none = [](ModelFile&) {};
  const ByteEdit as_written = [](std::vector<uint8_t>&) {};
  // A name-length byte that points past the end fails as an invalid name. Network errors carry
  // their layer index.
  const Case cases[] = {
      {"8 bytes", none, [](std::vector<uint8_t>& b) { b.resize(8); }, "invalid model: not a QVM1 model"},
      {"magic", none, [](std::vector<uint8_t>& b) { b[3] = '2'; }, "invalid model: not a QVM1 model"},
      {"kind before head shift", [](ModelFile& f) { f.kind = 4, f.head_shift = 0; }, as_written,
       "invalid model: unknown model kind"},
      {"head shift 0", [](ModelFile& f) { f.head_shift = 0; }, as_written,
       "invalid model: head shift out of range"},
      {"head shift 31", [](ModelFile& f) { f.head_shift = 31; }, as_written,
       "invalid model: head shift out of range"},
      {"head shift 1", [](ModelFile& f) { f.head_shift = 1; }, as_written, "ok"},
      {"head shift 30", [](ModelFile& f) { f.head_shift = 30; }, as_written, "ok"},
      {"flags", [](ModelFile& f) { f.flags[1] = 1; }, as_written, "invalid model: unknown model flags"},
      {"name of 64", [](ModelFile& f) { f.name = std::string(64, 'n'); }, as_written, "ok"},
      {"empty name", [](ModelFile& f) { f.name.clear(); }, as_written, "ok"},
      {"name of 65", [](ModelFile& f) { f.name = std::string(65, 'n'); }, as_written,
       "invalid model: invalid model name"},
      {"name past the end", none, [](std::vector<uint8_t>& b) { b.resize(9), b[8] = 1; },
       "invalid model: invalid model name"},
      {"name not UTF-8", [](ModelFile& f) { f.name = "a\xff"; }, as_written,
       "invalid model: model name is not UTF-8"},
      {"network error", [](ModelFile& f) { f.layers.back().activation = 1; }, as_written,
       "invalid model: layer 1: invalid activation for its position"},
      {"2-D kind with 30 inputs",
       [](ModelFile& f) { f.layers[0] = nn_test::uniform_layer(30, 8, 4, 1); }, as_written,
       "invalid model: network shape does not match the model kind"},
      {"5 outputs", [](ModelFile& f) { f.layers[1] = nn_test::uniform_layer(8, 5, 0, 0); }, as_written,
       "invalid model: network shape does not match the model kind"},
      {"cut in the last run prior", none, [](std::vector<uint8_t>& b) { b.pop_back(); },
       "invalid model: truncated priors"},
      {"trailing byte", none, [](std::vector<uint8_t>& b) { b.push_back(0); },
       "invalid model: trailing bytes after the priors"},
      {"table ends at 32768", [](ModelFile& f) { f.priors.token_cdfs[19][15] = 32768; }, as_written,
       "ok"},
      {"equal neighbours", [](ModelFile& f) { f.priors.token_cdfs[0][2] = 2048; }, as_written, "ok"},
      {"table ends at 32769", [](ModelFile& f) { f.priors.token_cdfs[5][15] = 32769; }, as_written,
       "invalid model: token priors are not a cumulative distribution"},
      {"table starts at 1", [](ModelFile& f) { f.priors.token_cdfs[0][0] = 1; }, as_written,
       "invalid model: token priors are not a cumulative distribution"},
      {"decreasing entry", [](ModelFile& f) { f.priors.token_cdfs[3][7] = 100; }, as_written,
       "invalid model: token priors are not a cumulative distribution"},
      {"sign prior 0", [](ModelFile& f) { f.priors.sign_priors[67] = 0; }, as_written,
       "invalid model: binary priors out of range"},
      {"run prior 32768", [](ModelFile& f) { f.priors.run_priors[0] = 32768; }, as_written,
       "invalid model: binary priors out of range"},
      {"priors 1 and 32767",
       [](ModelFile& f) { f.priors.sign_priors[0] = 1, f.priors.run_priors[0] = 32767; }, as_written,
       "ok"},
  };
  // Each case starts from a fresh default 2-D file, so only its own edit differs.
  for (const Case& c : cases) {
    ModelFile file;
    c.fields(file);
    std::vector<uint8_t> bytes = file.bytes();
    c.bytes(bytes);
    EXPECT_EQ(parse_error(bytes), c.message) << c.what;
  }
}

TEST(Model, IdIsStableAndFollowsEveryByte) {
  const auto bytes = ModelFile().bytes();
  const ModelId id = parse_model(bytes)->id;
  EXPECT_EQ(parse_model(bytes)->id, id);
  auto changed = bytes;
  // This is the low byte of the last 16-bit run prior. The ASSERT confirms the file still parses,
  // so only the id comparison is under test.
  changed[changed.size() - 2] ^= 1;  // the last run prior, still valid
  ASSERT_TRUE(parse_model(changed));
  EXPECT_NE(parse_model(changed)->id, id);
}

// clone shares the file buffer instead of copying it, yet copies the id and the network.
TEST(Model, CopiesShareTheFileBytes) {
  auto model = parse_model(ModelFile().bytes());
  ASSERT_TRUE(model);
  const PredictorModel copy = model->clone();
  EXPECT_EQ(copy.file.get(), model->file.get());
  EXPECT_EQ(copy.id, model->id);
  EXPECT_EQ(copy.network.layers().size(), model->network.layers().size());
}

TEST(Model, FindModelReturnsTheFirstMatch) {
  ModelFile a, b;
  b.name = "other";
  PredictorModel first = *parse_model(a.bytes()), second = *parse_model(b.bytes());
  PredictorModel twin = *parse_model(a.bytes());
  // The twin is renamed after parsing, so its id stays equal to first's. The lookup must return
  // "test" and not "twin".
  twin.name = "twin";  // same id, told apart by name
  const ModelList list({first, second, twin});
  EXPECT_EQ(list.find_model(first.id)->name, "test");
  EXPECT_EQ(list.find_model(second.id)->name, "other");
  // An empty list finds nothing.
  EXPECT_FALSE(ModelList({}).find_model(first.id));
}

TEST(Model, BuiltinPairIsValidAndBuiltOnce) {
  EXPECT_EQ(kBuiltinModelFile2d.size(), 4401u);
  EXPECT_EQ(kBuiltinModelFile3d.size(), 5265u);
  std::vector<const ModelPair*> seen(16);
  std::vector<std::thread> threads;
  // 16 threads call builtin_models at once. Every thread sees the same address, so the pair is
  // built once.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &builtin_models(); });
  for (auto& t : threads) t.join();
  for (const ModelPair* pair : seen) EXPECT_EQ(pair, seen[0]);
  const ModelPair& pair = builtin_models();
  EXPECT_EQ(pair.model_2d.name, "qv1-2d-h48x48");
  EXPECT_EQ(pair.model_3d.name, "qv1-3d-h48x48");
  EXPECT_FALSE(pair.model_2d.is_3d);
  EXPECT_TRUE(pair.model_3d.is_3d);
  EXPECT_EQ(pair.model_2d.head_shift, 10);
  EXPECT_EQ(pair.model_3d.head_shift, 10);
  EXPECT_EQ(pair.model_2d.file->size(), 4401u);
  // Each pair is (inputs, shift) for layers 0 to 2.
  const std::vector<std::pair<uint64_t, uint8_t>> shapes_2d = {{12, 7}, {48, 4}, {48, 0}};
  const std::vector<std::pair<uint64_t, uint8_t>> shapes_3d = {{30, 6}, {48, 5}, {48, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pair.model_2d.network.layers()[i].inputs, shapes_2d[i].first);
    EXPECT_EQ(pair.model_2d.network.layers()[i].shift, shapes_2d[i].second);
    EXPECT_EQ(pair.model_3d.network.layers()[i].inputs, shapes_3d[i].first);
    EXPECT_EQ(pair.model_3d.network.layers()[i].shift, shapes_3d[i].second);
  }
}

TEST(ModelId, FormatsAsLowercaseHex) {
  ModelId id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
  // Each byte becomes two lowercase hex digits, 32 in all.
  EXPECT_EQ(format_model_id(id), "000102030405060708090a0b0c0d0e0f");
  id.fill(0xAB);
  EXPECT_EQ(format_model_id(id), "abababababababababababababababab");
}

}  // namespace
}  // namespace quven
