/*
 * Converts between NumPy arrays and the codec's 32-bit samples. array_sample_type and
 * array_dimensions inspect an input array, read_samples widens its elements in logical order, and
 * owned_array narrows decoded samples into a new array. Every NumPy call needs load_numpy to have
 * run. array_sample_type and owned_array call it themselves, while array_dimensions and
 * read_samples rely on an array that array_sample_type already accepted. Output memory comes from
 * operator new and passes to a SampleStorage object set as the array's base, whose dealloc frees
 * it.
 */
#include "quven/python/numpy_bridge.h"

// The only file that sees NumPy's C interface. The API table is reached
// through the capsule NumPy publishes; the build's NPY_TARGET_VERSION keeps
// the module loadable by NumPy 1.x and 2.x alike.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarrayobject.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quven::python {
namespace {

// array_sample_type tries these in this order, and type_number maps through the same table.
constexpr std::array<std::pair<SampleType, int>, 4> kSampleTypes = {{
    {SampleType::UInt8, NPY_UBYTE},
    {SampleType::Int8, NPY_BYTE},
    {SampleType::UInt16, NPY_USHORT},
    {SampleType::Int16, NPY_SHORT},
}};

// Every enumerator is listed, so the fatal branch is reached only by a value outside the
// enumeration.
int type_number(SampleType type) {
  for (auto [sample_type, number] : kSampleTypes) {
    if (sample_type == type) return number;
  }
  fatal("unknown sample type");
}

// Loads the array interface once; only ever called with the interpreter lock.
void load_numpy() {
  // loaded is set only after a successful import. After a failure the table pointer is reset to
  // null before the fatal error.
  static bool loaded = false;
  if (loaded) return;
  // Not import_array(): it prints the error and replaces it.
  if (_import_array() < 0) {
    PyArray_API = nullptr;
    fatal("NumPy's array interface could not be loaded: " + describe_pending_error());
  }
  loaded = true;
}

// Valid only for instances of NumPy's array type.
PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// Returns a new reference. array_sample_type releases it, and PyArray_NewFromDescr takes it over.
PyArray_Descr* descriptor(SampleType type) {
  return reinterpret_cast<PyArray_Descr*>(
      created(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number(type))), "dtype"));
}

// Elements may be unaligned; memcpy reads them whatever their address.
template <typename T>
void widen(const char* base, std::array<npy_intp, 3> dims, std::array<npy_intp, 3> strides, bool contiguous,
           int32_t* out) {
  // Contiguous data is read back to back. For example, element i of a uint16 array sits at byte
  // 2i.
  if (contiguous) {
    const npy_intp count = dims[0] * dims[1] * dims[2];
    for (npy_intp i = 0; i < count; ++i) {
      T value;
      std::memcpy(&value, base + i * npy_intp{sizeof(T)}, sizeof(T));
      // The int32 assignment sign-extends signed types and zero-extends unsigned ones: int8 -1
      // stays -1, uint8 255 stays 255.
      out[i] = value;
    }
    return;
  }
  // The strided walk visits indices in row-major order. A zero stride rereads one element, and a
  // negative stride steps backwards from base.
  for (npy_intp s = 0; s < dims[0]; ++s) {
    for (npy_intp r = 0; r < dims[1]; ++r) {
      const char* row = base + s * strides[0] + r * strides[1];
      for (npy_intp c = 0; c < dims[2]; ++c) {
        T value;
        std::memcpy(&value, row + c * strides[2], sizeof(T));
        *out++ = value;
      }
    }
  }
}

// Two's-complement truncation to the output width.
template <typename T>
void narrow(std::span<const int32_t> samples, void* storage) {
  T* out = static_cast<T*>(storage);
  // static_cast keeps the low bits: 300 becomes 44 as uint8, and -1 becomes 65535 as uint16.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<T>(samples[i]);
}

// Pairs with the ::operator new in owned_array, and frees the buffer until SampleStorage takes it.
struct OperatorDelete {
  void operator()(void* storage) const { ::operator delete(storage); }
};
using Storage = std::unique_ptr<void, OperatorDelete>;

// The owner of a decoded array's memory: the base object of the array.
struct SampleStorage {
  PyObject_HEAD
  void* data;
};

// The buffer is freed first, then the object through the type's own free slot. The reference a
// heap-type instance holds on its type is dropped last, since the free call still needs the type.
void sample_storage_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ::operator delete(reinterpret_cast<SampleStorage*>(self)->data);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyType_Slot sample_storage_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sample_storage_dealloc)},
    {0, nullptr},
};

// Immutable and not instantiable from Python, so instances come only from new_sample_storage.
PyType_Spec sample_storage_spec = {
    "quven.SampleStorage",
    sizeof(SampleStorage),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    sample_storage_slots,
};

// The heap type is made on the first call and kept by the static pointer. release() runs only
// after the owner exists, so until then Storage still frees the buffer on any early exit.
PyObject* new_sample_storage(Storage storage) {
  static PyTypeObject* type = nullptr;  // process-wide, never freed
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(created(PyType_FromSpec(&sample_storage_spec), "type"));
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* owner = created(alloc(type, 0), "array owner");
  reinterpret_cast<SampleStorage*>(owner)->data = storage.release();
  return owner;
}

}  // namespace

std::optional<SampleType> array_sample_type(PyObject* object) {
  // PyArray_Check itself goes through the API table, so loading comes first.
  load_numpy();
  if (!PyArray_Check(object)) return std::nullopt;
  PyArray_Descr* actual = PyArray_DESCR(as_array(object));
  for (auto [type, number] : kSampleTypes) {
    PyArray_Descr* expected = descriptor(type);
    // Pointer identity is the quick test. Equivalence accepts a distinct descriptor object of the
    // same type. The expected descriptor's reference is dropped either way.
    const bool match = actual == expected || PyArray_EquivTypes(actual, expected);
    Py_DECREF(expected);
    if (match) return type;
  }
  return std::nullopt;
}

std::vector<uint64_t> array_dimensions(PyObject* array) {
  // A 0-d array yields an empty vector.
  const int ndim = PyArray_NDIM(as_array(array));
  const npy_intp* dims = PyArray_DIMS(as_array(array));
  return std::vector<uint64_t>(dims, dims + ndim);
}

std::vector<int32_t> read_samples(PyObject* object, SampleType type) {
  PyArrayObject* array = as_array(object);
  const int ndim = PyArray_NDIM(array);
  if (ndim != 2 && ndim != 3) fatal("the array intake reads 2-D and 3-D arrays only");
  // A 2-D array reads as one slice.
  std::array<npy_intp, 3> dims{1, 1, 1};
  std::array<npy_intp, 3> strides{0, 0, 0};
  for (int i = 0; i < ndim; ++i) {
    // The axes are right-aligned: a 2-D shape (4, 5) becomes {1, 4, 5}. The padded axis keeps
    // stride 0, which is harmless because its only index is 0.
    dims[3 - ndim + i] = PyArray_DIMS(array)[i];
    strides[3 - ndim + i] = PyArray_STRIDES(array)[i];
  }
  // NumPy keeps the element count within npy_intp, broadcast views included.
  const auto count = static_cast<uint64_t>(dims[0] * dims[1] * dims[2]);
  std::vector<int32_t> samples;
  // An oversized count throws bad_alloc instead of the length_error that resize would raise.
  if (count > samples.max_size()) throw std::bad_alloc();
  samples.resize(count);
  // For an empty array, such as shape (0, 5), the data pointer is never read.
  if (count == 0) return samples;

  const char* base = static_cast<const char*>(PyArray_DATA(array));
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array);
  switch (type) {
    case SampleType::UInt8: widen<uint8_t>(base, dims, strides, contiguous, samples.data()); break;
    case SampleType::Int8: widen<int8_t>(base, dims, strides, contiguous, samples.data()); break;
    case SampleType::UInt16: widen<uint16_t>(base, dims, strides, contiguous, samples.data()); break;
    case SampleType::Int16: widen<int16_t>(base, dims, strides, contiguous, samples.data()); break;
  }
  return samples;
}

PyObject* owned_array(std::span<const int32_t> samples, SampleType type, std::array<uint64_t, 3> dimensions) {
  load_numpy();
  // One byte per sample for the 8-bit types, two for the 16-bit ones.
  const size_t width = sample_bits(type) / 8;
  // The product of dimensions must equal samples.size(), or the reshape below fails.
  Storage storage(::operator new(samples.size() * width));
  void* data = storage.get();
  switch (type) {
    case SampleType::UInt8: narrow<uint8_t>(samples, data); break;
    case SampleType::Int8: narrow<int8_t>(samples, data); break;
    case SampleType::UInt16: narrow<uint16_t>(samples, data); break;
    case SampleType::Int16: narrow<int16_t>(samples, data); break;
  }
  Ref owner(new_sample_storage(std::move(storage)));

  npy_intp length = static_cast<npy_intp>(samples.size());
  npy_intp stride = static_cast<npy_intp>(width);
  // A 1-D view over the buffer with stride width. Without OWNDATA the array never frees the memory
  // itself, which is why it needs a base object.
  Ref flat(created(PyArray_NewFromDescr(&PyArray_Type, descriptor(type), 1, &length, &stride, data,
                                        NPY_ARRAY_WRITEABLE, nullptr),
                   "array"));
  // The owner reference passes to the array even when this fails, hence release().
  if (PyArray_SetBaseObject(as_array(flat.get()), owner.release()) < 0) return nullptr;

  npy_intp shape[3] = {static_cast<npy_intp>(dimensions[0]), static_cast<npy_intp>(dimensions[1]),
                       static_cast<npy_intp>(dimensions[2])};
  PyArray_Dims new_shape = {shape, 3};
  // The reshaped array refers back to flat, so the owner lives as long as any array viewing the
  // data. If the reshape fails, dropping flat frees the buffer.
  PyObject* reshaped = PyArray_Newshape(as_array(flat.get()), &new_shape, NPY_ANYORDER);
  // Null without a pending exception would break the null-with-exception contract, so that case is
  // fatal.
  if (reshaped == nullptr && !PyErr_Occurred()) fatal("NumPy could not reshape the decoded samples");
  return reshaped;
}

}  // namespace quven::python
