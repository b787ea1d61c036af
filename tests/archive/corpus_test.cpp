// Byte-exact round trips of the real-data corpus, packed together and one by
// one, with the report checked against what each file is, and damaged
// archives that must never give other bytes as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "archive/archive_fixtures.h"

namespace quven {
namespace {

using archive_testing::Files;

// Folders are read in this order and concatenated by corpus(). Entry order is compared index by
// index against the archive, so it depends on this order.
const char* const kFolders[] = {"ct/chest_slices", "mr/ge_mprage", "dicom_variety"};

// The files of dicom_variety with native single-sample pixel data; every
// other file there is stored whole, for the reasons counted below.
const std::set<std::string> kCodedVariety = {
    "693_UNCI.dcm",        "693_UNCR.dcm",           "JPEG2000_UNC.dcm",      "MR-SIEMENS-DICOM-WithOverlays.dcm",
    "MR2_UNCI.dcm",        "MR2_UNCR.dcm",           "OBXXXX1A.dcm",          "OBXXXX1A_2frame.dcm",
    "OBXXXX1A_expb.dcm",   "OBXXXX1A_expb_2frame.dcm", "OT-PAL-8-face.dcm",   "eCT_Supplemental.dcm",
    "emri_small.dcm",      "emri_small_big_endian.dcm", "gdcm-US-ALOKA-16.dcm", "gdcm-US-ALOKA-16_big.dcm",
    "mlut_18.dcm",         "vlut_04.dcm",
};
// Expected stored-reason counts for the dicom_variety files that are not in kCodedVariety, keyed
// by debug_string so the map can be compared with stored_keys directly. The counts add up to 61.
const std::map<std::string, uint64_t> kStoredVariety = {
    {"Unparsable(\"unexpected end of data at offset 40316\")", 1},
    {"Encapsulated", 31},
    {"FloatPixels", 2},
    {"Layout(\"unsupported pixel data: more than one sample per pixel\")", 24},
    {"Layout(\"unsupported pixel data: bits allocated other than 8 or 16\")", 3},
};

// Every file of a corpus folder, by name; empty when the corpus is absent.
Files folder(const std::string& name) {
  Files files;
  const std::filesystem::path dir = std::filesystem::path(QUVEN_CORPUS_DIR) / name;
  // A missing folder yields an empty Files, and each test turns that into a skip rather than a
  // failure.
  if (!std::filesystem::is_directory(dir)) return files;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  // directory_iterator gives no fixed order. Sorting keeps names, and therefore archive entries,
  // in the same order on every run.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // The name is folder-relative ("dicom_variety/x.dcm"), and expected_coded depends on that
    // prefix. The whole file is read as raw bytes.
    files.add(name + "/" + path.filename().string(), {std::istreambuf_iterator<char>(in), {}});
  }
  return files;
}

Files corpus() {
  Files all;
  for (const char* name : kFolders) {
    Files files = folder(name);
    // The per-folder Files is a local, so its data can be moved rather than copied.
    for (size_t i = 0; i < files.data.size(); ++i) all.add(files.names[i], std::move(files.data[i]));
  }
  return all;
}

bool expected_coded(const std::string& name) {
  const std::string variety = "dicom_variety/";
  // Any name outside dicom_variety is expected to be coded. For example, "mr/ge_mprage/a.dcm"
  // gives true, while "dicom_variety/liver_rle.dcm" is not in the set and gives false.
  return name.rfind(variety, 0) != 0 || kCodedVariety.contains(name.substr(variety.size()));
}

std::map<std::string, uint64_t> stored_keys(const PackReport& r) {
  std::map<std::string, uint64_t> keys;
  // Keys become debug strings so they compare as text with kStoredVariety.
  for (const auto& [reason, count] : r.stored) keys[reason.debug_string()] = count;
  return keys;
}

PackOutput pack_and_check(const Files& files) {
  auto out = archive_testing::pack(files);
  // If packing fails, the failure is recorded and an empty output is returned, so the caller's
  // report checks fail instead of dereferencing.
  if (!out) {
    ADD_FAILURE() << out.error().display();
    return {};
  }
  auto restored = archive_testing::unpack(out->archive);
  if (!restored) {
    ADD_FAILURE() << restored.error().display();
  } else {
    // The files must match byte for byte, in order; names are checked by the callers.
    EXPECT_TRUE(*restored == files.data);
  }
  return std::move(*out);
}

TEST(ArchiveCorpus, EveryFolderTogether) {
  const Files files = corpus();
  if (files.data.empty()) GTEST_SKIP() << "no corpus";
  const PackOutput out = pack_and_check(files);
  const uint64_t coded = std::count_if(files.names.begin(), files.names.end(), expected_coded);
  // All 62 ct and 130 mr files are expected coded, plus the 18 listed variety files, for 210 in
  // all.
  EXPECT_EQ(coded, 62u + 130 + kCodedVariety.size());
  EXPECT_EQ(out.report.instances, files.data.size());
  EXPECT_EQ(out.report.coded, coded);
  EXPECT_EQ(stored_keys(out.report), kStoredVariety);
  const Archive archive = *parse_archive(out.archive);
  for (size_t i = 0; i < files.names.size(); ++i) {
    // An entry is coded exactly when coded() is non-null, and that must match the name-based
    // expectation for the same index.
    EXPECT_EQ(archive.entries[i].kind.coded() != nullptr, expected_coded(files.names[i])) << files.names[i];
    EXPECT_EQ(archive.entries[i].name, files.names[i]);
  }
}

TEST(ArchiveCorpus, OneByOne) {
  const Files files = corpus();
  if (files.data.empty()) GTEST_SKIP() << "no corpus";
  // Stored counts from single-file packs are summed here. They must equal the counts from packing
  // everything together, which shows a file's reason does not depend on the other files.
  std::map<std::string, uint64_t> stored;
  for (size_t i = 0; i < files.data.size(); ++i) {
    Files one;
    one.add(files.names[i], files.data[i]);
    const PackOutput out = pack_and_check(one);
    const bool coded = expected_coded(files.names[i]);
    EXPECT_EQ(out.report.coded, coded ? 1u : 0u) << files.names[i];
    // A lone coded file makes exactly one stack; a lone stored file makes none.
    EXPECT_EQ(out.report.stacks, coded ? 1u : 0u) << files.names[i];
    // A stored file contributes exactly one reason key.
    EXPECT_EQ(out.report.stored.size(), coded ? 0u : 1u) << files.names[i];
    for (const auto& [key, count] : stored_keys(out.report)) stored[key] += count;
  }
  EXPECT_EQ(stored, kStoredVariety);
}

// Any single flipped byte gives an error or the identical files.
TEST(ArchiveCorpus, DamagedArchiveNeverGivesOtherBytes) {
  const Files mr = folder("mr/ge_mprage"), variety = folder("dicom_variety");
  if (mr.data.empty() || variety.data.empty()) GTEST_SKIP() << "no corpus";
  Files files;
  // Takes the first two MR files, which needs at least two in that folder.
  for (size_t i = 0; i < 2; ++i) files.add(mr.names[i], mr.data[i]);
  for (size_t i = 0; i < variety.names.size(); ++i)
    for (const char* name : {"OBXXXX1A_2frame.dcm", "emri_small_big_endian.dcm", "JLSL_08_07_0_1F.dcm", "liver_rle.dcm"})
      if (variety.names[i].ends_with(std::string("/") + name)) files.add(variety.names[i], variety.data[i]);
  // Stops the test if any of the four named variety files is missing.
  ASSERT_EQ(files.data.size(), 6u);
  const std::vector<uint8_t> good = archive_testing::pack(files)->archive;
  const Archive archive = *parse_archive(good);
  // Every byte of the header and the tables, then a spread over the sections
  // and containers.
  std::vector<uint64_t> positions;
  // The metadata section starts where the header and tables end.
  const uint64_t tables_end = archive.metadata.offset;
  for (uint64_t at = 0; at < tables_end; ++at) positions.push_back(at);
  // Spreads about 150 positions over the rest. For example, 15000 bytes give a step of 101 and 149
  // positions. The +1 keeps the step at least 1 when fewer than 150 bytes remain.
  const uint64_t step = (good.size() - tables_end) / 150 + 1;
  for (uint64_t at = tables_end; at < good.size(); at += step) positions.push_back(at);
  // The last byte is added explicitly because the step may skip over it.
  positions.push_back(good.size() - 1);
  uint64_t failed = 0;
  for (uint64_t k = 0; k < positions.size(); ++k) {
    std::vector<uint8_t> damaged = good;
    // The flipped bit moves with k; for example, k = 10 flips bit 2 (mask 0x04). This covers every
    // bit position across consecutive bytes.
    damaged[positions[k]] ^= static_cast<uint8_t>(1u << (k % 8));
    const auto restored = archive_testing::unpack(damaged);
    if (restored) {
      EXPECT_EQ(*restored, files.data) << "byte " << positions[k];
    }
    failed += !restored;
  }
  // More than half of the flips must be detected as errors, not merely come back with the
  // identical files.
  EXPECT_GT(failed, positions.size() / 2);
}

}  // namespace
}  // namespace quven
