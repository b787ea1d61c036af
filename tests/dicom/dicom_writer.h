#pragma once
// Writes small DICOM byte strings for tests, element by element, so that each
// test shows the one fault it is about.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "quven/dicom/tag.h"
#include "quven/dicom/transfer_syntax.h"

namespace quven::testing {

inline constexpr uint32_t kUndefined = 0xFFFFFFFF;

class DicomWriter {
 public:
  explicit DicomWriter(TransferSyntax syntax = TransferSyntax::ExplicitVrLittleEndian) : syntax_(syntax) {}

  // Later elements are written in this syntax (the meta group is written in
  // explicit VR little endian before switching).
  DicomWriter& syntax(TransferSyntax s) {
    syntax_ = s;
    return *this;
  }
  DicomWriter& preamble() {
    bytes_.assign(128, 0);
    return raw("DICM");
  }
  DicomWriter& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  DicomWriter& raw(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A header with an explicit length (kUndefined for the undefined length)
  // and no value; the VR is ignored in implicit syntax and in group FFFE.
  DicomWriter& header(Tag tag, std::string_view vr, uint32_t length) {
    put16(tag.group);
    put16(tag.element);
    if (syntax_ == TransferSyntax::ImplicitVrLittleEndian || tag.group == 0xFFFE) {
      put32(length);
    } else if (long_length(vr)) {
      raw(vr).raw({0, 0});
      put32(length);
    } else {
      raw(vr);
      put16(static_cast<uint16_t>(length));
    }
    return *this;
  }
  DicomWriter& element(Tag tag, std::string_view vr, std::string_view value) {
    return header(tag, vr, static_cast<uint32_t>(value.size())).raw(value);
  }
  DicomWriter& element(Tag tag, std::string_view vr, const std::vector<uint8_t>& value) {
    header(tag, vr, static_cast<uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  // A US element in the current byte order.
  DicomWriter& us(Tag tag, uint16_t value) {
    header(tag, "US", 2);
    return put16(value);
  }
  DicomWriter& item(uint32_t length = kUndefined) { return header({0xFFFE, 0xE000}, "", length); }
  DicomWriter& item_end() { return header({0xFFFE, 0xE00D}, "", 0); }
  DicomWriter& sequence_end(uint32_t length = 0) { return header({0xFFFE, 0xE0DD}, "", length); }

  uint64_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  static bool long_length(std::string_view vr) {
    for (std::string_view v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
      if (vr == v) return true;
    return false;
  }
  bool big() const { return syntax_ == TransferSyntax::ExplicitVrBigEndian; }
  DicomWriter& put16(uint16_t v) {
    return big() ? raw({uint8_t(v >> 8), uint8_t(v)}) : raw({uint8_t(v), uint8_t(v >> 8)});
  }
  DicomWriter& put32(uint32_t v) {
    return big() ? raw({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)})
                 : raw({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }

  TransferSyntax syntax_;
  std::vector<uint8_t> bytes_;
};

}  // namespace quven::testing
