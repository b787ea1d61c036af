#pragma once
// A DICOM data element tag: the (group, element) pair that names an element.
#include <cstdint>
#include <string>

namespace quven {

struct Tag {
  uint16_t group = 0;
  uint16_t element = 0;

  // "(GGGG,EEEE)" in upper-case hexadecimal, as DICOM tools print tags.
  std::string display() const;

  friend bool operator==(Tag, Tag) = default;
};

}  // namespace quven
