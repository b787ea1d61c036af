#pragma once
// What pack_archive reports: the counts and sizes of one pack, and why each
// file stored whole was not coded.
#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace quven {

class StoreReason {
 public:
  // The report lists the reasons in this order.
  enum class Kind : uint8_t { Unparsable, NoPixelData, Encapsulated, Deflated, FloatPixels, Layout };

  static StoreReason unparsable(std::string message) { return StoreReason(Kind::Unparsable, std::move(message)); }
  static StoreReason no_pixel_data() { return StoreReason(Kind::NoPixelData); }
  static StoreReason encapsulated() { return StoreReason(Kind::Encapsulated); }
  static StoreReason deflated() { return StoreReason(Kind::Deflated); }
  static StoreReason float_pixels() { return StoreReason(Kind::FloatPixels); }
  static StoreReason layout(std::string message) { return StoreReason(Kind::Layout, std::move(message)); }

  Kind kind() const { return kind_; }
  // The parser's or the pixel layer's message; empty for the other kinds.
  const std::string& message() const { return message_; }

  // The key of the report's "stored" dict: the variant name, followed for
  // Unparsable and Layout by the message quoted and escaped in parentheses.
  std::string debug_string() const;

  // By tag, then by message bytewise (std::string compares its bytes as
  // unsigned, a proper prefix first).
  friend auto operator<=>(const StoreReason&, const StoreReason&) = default;

 private:
  explicit StoreReason(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

struct PackReport {
  uint64_t instances = 0;
  uint64_t coded = 0;
  std::map<StoreReason, uint64_t> stored;  // only the reasons that occurred
  uint64_t stacks = 0;
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t stack_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t stored_bytes = 0;

  friend bool operator==(const PackReport&, const PackReport&) = default;
};

}  // namespace quven
