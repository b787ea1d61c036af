// decode(data, *, models=None, verify=True, threads=None) -> ndarray
#include <cstdint>
#include <utility>

#include "quven/codec/pipeline.h"
#include "quven/python/functions.h"
#include "quven/python/models_type.h"
#include "quven/python/numpy_bridge.h"

namespace quven::python {
namespace {

// Bound values come in this order, so a[0] is data, a[1] models, a[2] verify and a[3] threads;
// only data is required.
constexpr const char* kPositional[] = {"data"};
constexpr const char* kKeywordOnly[] = {"models", "verify", "threads"};
constexpr Signature kSignature = {"decode()", kPositional, kKeywordOnly};

// The narrowest of the four sample types that holds the container's format.
SampleType output_type(uint8_t bits, bool is_signed) {
  // Any width above 8 selects a 16-bit type: a signed 12-bit container becomes Int16, an unsigned
  // 8-bit one UInt8.
  if (bits <= 8) return is_signed ? SampleType::Int8 : SampleType::UInt8;
  return is_signed ? SampleType::Int16 : SampleType::UInt16;
}

}  // namespace

PyObject* py_decode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(kSignature, args, nargs, kwnames);
  if (!bound) return nullptr;
  const Arguments& a = *bound;
  // Read in place: the caller's bytes object cannot change and outlives the call.
  auto data = required_argument(a[0], "data", convert_bytes);
  if (!data) return nullptr;
  // Absent or None gives no pair, and value_or(nullptr) below then leaves decode_model_list with
  // only the built-in pair.
  auto models = optional_argument(a[1], "models", convert_models);
  if (!models) return nullptr;
  // Only absence gives true; an explicit None is passed to convert_bool like any other value.
  auto verify = defaulted_argument(a[2], "verify", convert_bool, true);
  if (!verify) return nullptr;
  auto threads = optional_argument(a[3], "threads", convert_u64);
  if (!threads) return nullptr;

  const ModelList model_list = decode_model_list(models->value_or(nullptr));

  // The work reads only the caller's bytes and values owned by this call, so it needs no Python
  // object while the lock is released.
  auto volume = without_lock([&] {
    const DecodeOptions options{
        .threads = *threads,
        .models = &model_list,
        .max_samples = kMaxDecodeSamples,
        .verify = *verify,
    };
    return decode_container(*data, options);
  });
  if (!volume) {
    // This sets a ValueError carrying the codec's message; null then reports it.
    codec_error_to_py(std::move(volume.error()));
    return nullptr;
  }
  // The shape always has three entries, slices first.
  return owned_array(volume->samples(), output_type(volume->bits(), volume->is_signed()),
                     {volume->slices(), volume->rows(), volume->columns()});
}

}  // namespace quven::python
