// encode(array, *, bits=None, slab=32, stripe=512, packing=True,
//        metadata=None, models=None, threads=None) -> bytes
#include <optional>
#include <utility>
#include <vector>

#include "quven/codec/pipeline.h"
#include "quven/python/functions.h"
#include "quven/python/models_type.h"
#include "quven/python/numpy_bridge.h"

namespace quven::python {
namespace {

constexpr const char* kPositional[] = {"array"};
constexpr const char* kKeywordOnly[] = {"bits", "slab", "stripe", "packing", "metadata", "models", "threads"};
constexpr Signature kSignature = {"encode()", kPositional, kKeywordOnly};

// The only place where arrays enter the system: the samples are copied, in
// logical order, so the container depends on the array's contents alone.
Converted<Volume> array_to_volume(PyObject* object, std::optional<uint8_t> bits) {
  const std::optional<SampleType> type = array_sample_type(object);
  if (!type) {
    PyErr_SetString(PyExc_TypeError, "expected a NumPy array of uint8, int8, uint16 or int16");
    return raised();
  }
  const std::vector<uint64_t> dims = array_dimensions(object);
  if (dims.size() != 2 && dims.size() != 3) {
    PyErr_SetString(PyExc_ValueError, "expected a 2-D (rows, columns) or 3-D (slices, rows, columns) array");
    return raised();
  }
  const uint64_t slices = dims.size() == 3 ? dims[0] : 1;
  const uint64_t rows = dims[dims.size() - 2];
  const uint64_t columns = dims[dims.size() - 1];
  auto volume = Volume::create(slices, rows, columns, bits.value_or(sample_bits(*type)), sample_signed(*type),
                               read_samples(object, *type));
  if (!volume) return codec_error_to_py(std::move(volume.error()));
  return std::move(*volume);
}

}  // namespace

PyObject* py_encode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(kSignature, args, nargs, kwnames);
  if (!bound) return nullptr;
  const Arguments& a = *bound;
  // Every keyword is converted before the array is looked at.
  auto bits = optional_argument(a[1], "bits", convert_u8);
  if (!bits) return nullptr;
  auto slab = defaulted_argument(a[2], "slab", convert_u16, kDefaultSlab);
  if (!slab) return nullptr;
  auto stripe = defaulted_argument(a[3], "stripe", convert_u16, kDefaultStripe);
  if (!stripe) return nullptr;
  auto packing = defaulted_argument(a[4], "packing", convert_bool, true);
  if (!packing) return nullptr;
  auto metadata = optional_argument(a[5], "metadata", convert_bytes);
  if (!metadata) return nullptr;
  auto models = optional_argument(a[6], "models", convert_models);
  if (!models) return nullptr;
  auto threads = optional_argument(a[7], "threads", convert_u64);
  if (!threads) return nullptr;

  auto volume = array_to_volume(a[0], *bits);
  if (!volume) return nullptr;

  // The built-in pair is initialised only once the array has been accepted.
  const ModelPair& pair = *models ? ***models : builtin_models();
  const EncodeParams params{
      .threads = *threads,
      .model_2d = pair.model_2d.clone(),
      .model_3d = pair.model_3d.clone(),
      .slab = *slab,
      .stripe = *stripe,
      .packing = *packing,
  };
  std::vector<uint8_t> metadata_copy;
  if (*metadata) metadata_copy.assign((*metadata)->begin(), (*metadata)->end());

  // Everything the codec reads from here on is owned by this call.
  auto container = without_lock([&] { return encode_volume(*volume, metadata_copy, params); });
  if (!container) {
    codec_error_to_py(std::move(container.error()));
    return nullptr;
  }
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(container->data()),
                                           static_cast<Py_ssize_t>(container->size())),
                 "bytes");
}

}  // namespace quven::python
