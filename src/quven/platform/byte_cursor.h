#pragma once
// Fixed-width integers in byte strings: loads and stores at a pointer, a
// reader that walks a byte span, and a writer that appends to a byte vector.
// Every format of the system is little-endian; big endian is there for the
// DICOM syntax that uses it.
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quven {

// The integer of sizeof(T) bytes at `p`.
template <std::integral T, std::endian Order = std::endian::little>
T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (Order != std::endian::native) value = std::byteswap(value);
  return value;
}

// Writes the sizeof(T) bytes of `value` at `p`.
template <std::integral T, std::endian Order = std::endian::little>
void store(uint8_t* p, T value) {
  if constexpr (Order != std::endian::native) value = std::byteswap(value);
  std::memcpy(p, &value, sizeof value);
}

// Reads a byte span front to back. A read that needs more bytes than are left
// yields 0, or an empty view, and marks the reader truncated; from then on
// every read does the same. So a caller reads a group of fields and checks
// truncated() once, where its format reports a short input.
class ByteReader {
 public:
  // Starts at `position`; past the end, the reader starts truncated.
  explicit ByteReader(std::span<const uint8_t> data, uint64_t position = 0)
      : data_(data), position_(position <= data.size() ? position : data.size()), truncated_(position > data.size()) {}

  uint8_t u8() { return next<uint8_t>(); }
  template <std::endian Order = std::endian::little>
  uint16_t u16() {
    return next<uint16_t, Order>();
  }
  template <std::endian Order = std::endian::little>
  uint32_t u32() {
    return next<uint32_t, Order>();
  }
  uint64_t u64() { return next<uint64_t>(); }
  int32_t i32() { return next<int32_t>(); }

  // The next n bytes, viewed in place.
  std::span<const uint8_t> bytes(uint64_t n) {
    if (!take(n)) return {};
    return data_.subspan(position_ - n, n);
  }

  void skip(uint64_t n) { take(n); }

  // Little-endian fields in order, each read as its type: integers and byte
  // arrays. Layouts that ByteWriter::fields writes the same way read back.
  template <typename... T>
  void fields(T&... values) {
    (read_into(values), ...);
  }

  bool truncated() const { return truncated_; }
  uint64_t size() const { return data_.size(); }
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return data_.size() - position_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return data_.subspan(position_); }

 private:
  bool take(uint64_t n) {
    if (truncated_ || n > remaining()) {
      truncated_ = true;
      position_ = data_.size();
      return false;
    }
    position_ += n;
    return true;
  }

  template <std::integral T, std::endian Order = std::endian::little>
  T next() {
    if (!take(sizeof(T))) return 0;
    return load<T, Order>(data_.data() + position_ - sizeof(T));
  }

  template <std::integral T>
  void read_into(T& value) {
    value = next<T>();
  }
  template <size_t N>
  void read_into(std::array<uint8_t, N>& value) {
    const std::span<const uint8_t> view = bytes(N);
    if (view.empty()) value.fill(0);
    else std::memcpy(value.data(), view.data(), N);
  }

  std::span<const uint8_t> data_;
  uint64_t position_;
  bool truncated_;
};

// Appends little-endian fields to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t value) { out_.push_back(value); }
  void u16(uint16_t value) { put(value); }
  void u32(uint32_t value) { put(value); }
  void u64(uint64_t value) { put(value); }
  void i32(int32_t value) { put(value); }
  void bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // The counterpart of ByteReader::fields.
  template <typename... T>
  void fields(const T&... values) {
    (write_from(values), ...);
  }

 private:
  // Room for n more bytes at the end.
  uint8_t* grow(size_t n) {
    const size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }

  template <std::integral T>
  void put(T value) {
    store(grow(sizeof(T)), value);
  }

  template <std::integral T>
  void write_from(const T& value) {
    put(value);
  }
  template <size_t N>
  void write_from(const std::array<uint8_t, N>& value) {
    std::memcpy(grow(N), value.data(), N);
  }

  std::vector<uint8_t>& out_;
};

}  // namespace quven
