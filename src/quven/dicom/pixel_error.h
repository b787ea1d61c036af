/*
 * Describes why native pixel data cannot be split. A PixelError is built only through its three
 * static factories, and each sets the kind plus the fields that kind reads. The other fields keep
 * their value-initialised defaults.
 */
#pragma once
// Why native pixel data cannot be split into samples.
#include <cstdint>
#include <string>
#include <string_view>

namespace quven {

enum class PixelAttribute : uint8_t { Rows, Columns, BitsAllocated };

enum class UnsupportedPixels : uint8_t {
  SeveralSamplesPerPixel,
  BitsAllocated,
  BitsStoredAndHighBit,
  EmptyFrame,
  TooLarge,
};

class PixelError {
 public:
  // The kind decides which accessors carry meaning. The others return their defaults; for example,
  // attribute() returns Rows when the kind is not MissingAttribute.
  enum class Kind : uint8_t { MissingAttribute, Unsupported, Length };

  static PixelError missing_attribute(PixelAttribute attribute) {
    PixelError e(Kind::MissingAttribute);
    e.attribute_ = attribute;
    return e;
  }
  static PixelError unsupported(UnsupportedPixels reason) {
    PixelError e(Kind::Unsupported);
    e.reason_ = reason;
    return e;
  }
  static PixelError length(uint64_t expected, uint64_t actual) {
    PixelError e(Kind::Length);
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
  }

  Kind kind() const { return kind_; }
  PixelAttribute attribute() const { return attribute_; }  // MissingAttribute
  UnsupportedPixels reason() const { return reason_; }     // Unsupported
  uint64_t expected() const { return expected_; }          // Length
  uint64_t actual() const { return actual_; }              // Length

  // The attribute's keyword or the reason's text.
  std::string_view text() const;
  std::string display() const;

  // The defaulted equality compares every field, even unused ones. This works because the
  // factories leave those fields at their defaults, so errors with the same kind and payload
  // compare equal.
  friend bool operator==(const PixelError&, const PixelError&) = default;

 private:
  // The constructor is private, so outside code can build a PixelError only through the factories,
  // which keeps kind and payload consistent.
  explicit PixelError(Kind kind) : kind_(kind) {}

  Kind kind_;
  PixelAttribute attribute_{};
  UnsupportedPixels reason_{};
  uint64_t expected_ = 0;
  uint64_t actual_ = 0;
};

}  // namespace quven
