#pragma once
// The bridge to NumPy arrays: the element-type check of the array intake, a
// read of any strided layout in logical order, and an owned output array.
// NumPy's array interface is loaded on first use, never at start-up; a
// failure to load it is a fatal error.
#include "quven/python/binding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quven::python {

enum class SampleType : uint8_t { UInt8, Int8, UInt16, Int16 };

constexpr uint8_t sample_bits(SampleType type) {
  return type == SampleType::UInt8 || type == SampleType::Int8 ? 8 : 16;
}
constexpr bool sample_signed(SampleType type) { return type == SampleType::Int8 || type == SampleType::Int16; }

// The first of uint8, int8, uint16, int16 whose descriptor the object's is
// (or is equivalent to), for an instance of NumPy's array type; absent for
// anything else.
std::optional<SampleType> array_sample_type(PyObject* object);

// The dimensions of an array that array_sample_type accepted.
std::vector<uint64_t> array_dimensions(PyObject* array);

// Every element of a 2-D or 3-D array accepted as `type`, in logical
// row-major order whatever its strides (negative and zero ones included),
// widened to 32 bits.
std::vector<int32_t> read_samples(PyObject* array, SampleType type);

// A new writable C-contiguous array of `type` and shape `dimensions` holding
// `samples` narrowed to the type's width. Its memory belongs to a small owner
// object that frees it with the last array viewing it. Null with NumPy's
// exception when the reshape fails.
PyObject* owned_array(std::span<const int32_t> samples, SampleType type, std::array<uint64_t, 3> dimensions);

}  // namespace quven::python
