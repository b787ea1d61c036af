/*
 * Computes SHA-256 over byte streams by buffering input into 64-byte blocks and handing runs of
 * whole blocks to sha256_compress. That dispatcher tests the processor on its first call, caches
 * the answer in g_sha_extensions, and then runs either the portable rounds here or the
 * SHA-extension path. Sha256::update may be called any number of times before the single finalize,
 * which pads the tail, appends the bit length and writes the state out big-endian.
 */
#include "quven/codec/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "quven/platform/cpu.h"

namespace quven {
namespace {

// 0xFF: not tested yet; 1: SHA extensions; 0: portable. Relaxed accesses
// suffice: threads racing on the first call each test and store the same value.
constexpr uint8_t kUntested = 0xFF;
std::atomic<uint8_t> g_sha_extensions{kUntested};

// Message words and the digest are big-endian in SHA-256, whatever the host byte order.
uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Callers pass shifts from 2 to 25, so neither shift count reaches 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, uint64_t n) {
  // Each block is expanded to a 64-word schedule, run through 64 rounds on copies of the state,
  // then added back into the state.
  for (uint64_t block = 0; block < n; ++block, blocks += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kSha256RoundConstants[t] + w[t];
      const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + s0 + maj;
    }
    // The round output is added to the input state modulo 2^32; this feed-forward carries the
    // state from block to block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool detect_sha_extensions() {
  const bool available = cpu_features().sha;
  // Recorded here so that later sha256_compress calls skip the test.
  g_sha_extensions.store(available ? 1 : 0, std::memory_order_relaxed);
  return available;
}

void sha256_compress(uint32_t state[8], const uint8_t* blocks, uint64_t n) {
  uint8_t choice = g_sha_extensions.load(std::memory_order_relaxed);
  if (choice == kUntested) choice = detect_sha_extensions() ? 1 : 0;
  if (choice == 1) {
    sha256_compress_shani(state, blocks, n);
  } else {
    sha256_compress_portable(state, blocks, n);
  }
}

void Sha256::update(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  if (n == 0) return;
  // Leftover bytes from an earlier call are topped up first, so input order is kept; e.g.
  // buffered_ 60 with 10 new bytes takes 4, compresses that block and leaves 6 to be buffered
  // below.
  if (buffered_ > 0) {
    const size_t take = std::min<size_t>(64 - buffered_, n);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ = static_cast<uint8_t>(buffered_ + take);
    p += take;
    n -= take;
    if (buffered_ < 64) return;
    sha256_compress(state_.data(), buffer_.data(), 1);
    ++blocks_;
    buffered_ = 0;
  }
  // Whole blocks go straight from the caller's bytes.
  const uint64_t whole = n / 64;
  sha256_compress(state_.data(), p, whole);
  blocks_ += whole;
  p += whole * 64;
  n -= whole * 64;
  if (n > 0) std::memcpy(buffer_.data(), p, n);
  buffered_ = static_cast<uint8_t>(n);
}

Sha256Digest Sha256::finalize() && {
  // Taken before the padding blocks are compressed; wraps modulo 2^64 bits as
  // FIPS 180-4 defines the length field.
  const uint64_t bit_length = blocks_ * 512 + uint64_t{buffered_} * 8;
  buffer_[buffered_] = 0x80;
  std::fill(buffer_.begin() + buffered_ + 1, buffer_.end(), uint8_t{0});
  // The length needs bytes 56 to 63; with 56 or more bytes buffered it cannot follow the marker,
  // so an extra block is compressed. E.g. 55 buffered bytes finish in one block, 56 in two.
  if (buffered_ >= 56) {
    sha256_compress(state_.data(), buffer_.data(), 1);
    buffer_.fill(0);
  }
  store_be32(buffer_.data() + 56, static_cast<uint32_t>(bit_length >> 32));
  store_be32(buffer_.data() + 60, static_cast<uint32_t>(bit_length));
  sha256_compress(state_.data(), buffer_.data(), 1);

  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) store_be32(digest.data() + 4 * i, state_[i]);
  return digest;
}

Sha256Digest sha256_digest(std::span<const uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return std::move(hasher).finalize();
}

}  // namespace quven
