/*
 * Checks the SHA-256 code three ways: known digests, piecewise hashing against one-shot hashing,
 * and agreement between the block-compression routines. Known digests go through sha256_digest and
 * also through each compression routine, with the message padded here so that a padding fault in
 * Sha256::finalize and a compression fault show up apart. The SHA-NI routine joins the list only
 * when detect_sha_extensions reports support, so the same tests run on any processor.
 */
#include "quven/codec/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quven {
namespace {

using CompressPath = void (*)(uint32_t*, const uint8_t*, uint64_t);

// The portable routine and sha256_compress always run; the extension routine is added only where
// the processor can execute it.
std::vector<CompressPath> compress_paths() {
  std::vector<CompressPath> p = {sha256_compress_portable, sha256_compress};
  if (detect_sha_extensions()) p.push_back(sha256_compress_shani);
  return p;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Keeps the low 8 bits of each draw, and the fixed seeds make every run see the same bytes.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Lowercase, two digits per byte; `two` holds both digits plus the terminating NUL, which snprintf
// needs.
std::string hex(const Sha256Digest& d) {
  std::string s;
  char two[3];
  for (uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    s += two;
  }
  return s;
}

// The digest through one compression path, with the message padded here
// independently of Sha256::finalize.
Sha256Digest digest_with(CompressPath compress, std::vector<uint8_t> message) {
  // Taken before any padding byte is pushed: "abc" gives 24.
  const uint64_t bit_length = uint64_t{message.size()} * 8;
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  // The length goes in big-endian, which brings the size to a multiple of 64. For "abc": 3 + 1 is
  // padded to 56, then 8 more make one block. For 56 bytes: 57 is padded to 120, giving two
  // blocks.
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<uint8_t>(bit_length >> shift));
  std::array<uint32_t, 8> state = kSha256InitialState;
  compress(state.data(), message.data(), message.size() / 64);
  Sha256Digest d;
  // Each state word is written big-endian: byte i is bits 31 - 8 * (i % 4) down of word i / 4.
  for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return d;
}

struct KnownDigest {
  std::vector<uint8_t> message;
  std::string_view digest;
};

// The FIPS 180-4 examples, then the padding boundaries: 55 bytes pad within
// one block, 56..63 need a second block for the length, 64 a block of padding.
std::vector<KnownDigest> known_digests() {
  return {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::vector<uint8_t>(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::vector<uint8_t>(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::vector<uint8_t>(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::vector<uint8_t>(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::vector<uint8_t>(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
}

TEST(Sha256, KnownDigestsOnEveryPath) {
  for (const KnownDigest& k : known_digests()) {
    // The message size is printed because several messages differ only in length.
    EXPECT_EQ(hex(sha256_digest(k.message)), k.digest) << k.message.size() << " bytes";
    for (CompressPath path : compress_paths())
      EXPECT_EQ(hex(digest_with(path, k.message)), k.digest) << k.message.size() << " bytes";
  }
}

TEST(Sha256, PiecewiseUpdatesEqualOneUpdate) {
  std::mt19937 rng(11);
  const std::vector<uint8_t> message = random_bytes(rng, 50000);
  const std::span<const uint8_t> all(message);
  const Sha256Digest expected = sha256_digest(message);

  auto feed = [&](auto next_piece) {
    Sha256 h;
    // `n` is clamped so the last piece ends exactly at the message end. A piece of 0 leaves `at`
    // unchanged and the loop draws again, so empty updates are exercised too.
    for (size_t at = 0; at < all.size();) {
      const size_t n = std::min(next_piece(), all.size() - at);
      h.update(all.subspan(at, n));
      at += n;
    }
    return std::move(h).finalize();
  };
  EXPECT_EQ(feed([] { return size_t{1}; }), expected);
  EXPECT_EQ(feed([] { return size_t{8192}; }), expected);  // 4096 samples of two bytes
  for (int trial = 0; trial < 20; ++trial) {
    // Sizes from empty to several blocks, so pieces start and end anywhere in a block.
    EXPECT_EQ(feed([&] { return size_t{rng() % 300}; }), expected) << "trial " << trial;
  }
}

// Starts from random states rather than kSha256InitialState, so the routines must agree on any
// chaining value.
TEST(Sha256, CompressPathsAgreeOnRandomBlocks) {
  std::mt19937 rng(5);
  const std::vector<CompressPath> paths = compress_paths();
  for (int trial = 0; trial < 200; ++trial) {
    std::array<uint32_t, 8> start;
    for (auto& w : start) w = static_cast<uint32_t>(rng());
    const uint64_t n = rng() % 40;  // includes n = 0, which must leave the state alone
    const std::vector<uint8_t> blocks = random_bytes(rng, n * 64);
    std::array<uint32_t, 8> expected = start;
    // The portable routine is the reference; the loop below also runs it again on a fresh copy.
    sha256_compress_portable(expected.data(), blocks.data(), n);
    if (n == 0) {
      EXPECT_EQ(expected, start);
    }
    for (CompressPath path : paths) {
      std::array<uint32_t, 8> state = start;
      path(state.data(), blocks.data(), n);
      EXPECT_EQ(state, expected) << "trial " << trial << ", " << n << " blocks";
    }
  }
}

}  // namespace
}  // namespace quven
