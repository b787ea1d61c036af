// pack_dicom(files, *, zstd_level=19, models=None) -> (bytes, dict)
// unpack_dicom(data, *, models=None) -> [(name, bytes), ...]
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quven/archive/format.h"
#include "quven/archive/pack.h"
#include "quven/archive/unpack.h"
#include "quven/python/functions.h"
#include "quven/python/models_type.h"

namespace quven::python {
namespace {

constexpr const char* kPackPositional[] = {"files"};
constexpr const char* kPackKeywordOnly[] = {"zstd_level", "models"};
constexpr Signature kPackSignature = {"pack_dicom()", kPackPositional, kPackKeywordOnly};

constexpr const char* kUnpackPositional[] = {"data"};
constexpr const char* kUnpackKeywordOnly[] = {"models"};
constexpr Signature kUnpackSignature = {"unpack_dicom()", kUnpackPositional, kUnpackKeywordOnly};

// Owned by the call, so the caller's objects may change or go away while the
// archive is being built.
struct FilePair {
  std::string name;
  std::vector<uint8_t> contents;
};

// A str is a sequence too, but of characters: taking it for a list of files
// or for file contents is always the caller's mistake.
std::unexpected<PythonError> refuse_text() {
  PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a vector of items");
  return raised();
}

// Reserves room for the sequence's items. The length only sizes the
// reservation: a length that cannot be asked for reserves nothing, and one
// beyond any plausible list (a __len__ may say anything) is not trusted.
template <typename T>
void reserve_for(std::vector<T>& out, PyObject* sequence) {
  constexpr Py_ssize_t kMaxReserved = Py_ssize_t{1} << 20;
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) {
    PyErr_Clear();
    return;
  }
  if (length <= kMaxReserved) out.reserve(static_cast<size_t>(length));
}

// Hands every item of `iterable` to `each`, stopping at the first failure;
// the iteration's own errors are left as they are.
template <typename Each>
Converted<void> for_each_item(PyObject* iterable, Each&& each) {
  Ref iterator(PyObject_GetIter(iterable));
  if (!iterator) return raised();
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!each(item.get())) return raised();
  }
  if (PyErr_Occurred()) return raised();
  return {};
}

Converted<std::vector<uint8_t>> convert_contents(PyObject* object) {
  if (PyBytes_Check(object)) {
    auto view = convert_bytes(object);
    if (!view) return raised();
    return std::vector<uint8_t>(view->begin(), view->end());
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(object));
    return std::vector<uint8_t>(data, data + PyByteArray_Size(object));
  }
  if (PyUnicode_Check(object)) return refuse_text();
  if (!PySequence_Check(object)) return wrong_type(object, "Sequence");
  std::vector<uint8_t> contents;
  reserve_for(contents, object);
  auto all = for_each_item(object, [&](PyObject* item) -> Converted<void> {
    auto byte = convert_u8(item);
    if (!byte) return raised();
    contents.push_back(*byte);
    return {};
  });
  if (!all) return raised();
  return contents;
}

Converted<std::string> convert_name(PyObject* object) {
  if (!PyUnicode_Check(object)) return wrong_type(object, "str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &length);  // a lone surrogate fails here
  if (text == nullptr) return raised();
  return std::string(text, static_cast<size_t>(length));
}

Converted<FilePair> convert_pair(PyObject* item) {
  if (!PyTuple_Check(item)) return wrong_type(item, "tuple");
  const Py_ssize_t length = PyTuple_Size(item);
  if (length != 2) {
    PyErr_SetString(PyExc_TypeError, fill("expected tuple of length {}, but got tuple of length {}",
                                          {"2", std::to_string(length)})
                                         .c_str());
    return raised();
  }
  // The tuple is immutable and held by the caller's iteration, so its
  // borrowed elements stay alive.
  auto name = convert_name(PyTuple_GetItem(item, 0));
  if (!name) return raised();
  auto contents = convert_contents(PyTuple_GetItem(item, 1));
  if (!contents) return raised();
  return FilePair{std::move(*name), std::move(*contents)};
}

Converted<std::vector<FilePair>> convert_files(PyObject* object) {
  if (PyUnicode_Check(object)) return refuse_text();
  if (!PySequence_Check(object)) return wrong_type(object, "Sequence");
  std::vector<FilePair> files;
  reserve_for(files, object);
  auto all = for_each_item(object, [&](PyObject* item) -> Converted<void> {
    auto pair = convert_pair(item);
    if (!pair) return raised();
    files.push_back(std::move(*pair));
    return {};
  });
  if (!all) return raised();
  return files;
}

PyObject* integer(uint64_t value) { return created(PyLong_FromUnsignedLongLong(value), "int"); }

// Archive names and reason texts are UTF-8 already; replacement only guards
// the interpreter's decoder.
PyObject* text(const std::string& value) {
  return created(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"), "str");
}

PyObject* bytes(std::span<const uint8_t> value) {
  return created(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size())),
      "bytes");
}

bool set_count_item(PyObject* dict, const char* key, uint64_t value) { return set_item(dict, key, integer(value)); }

// "stored": one entry per reason that occurred, in the reasons' order.
bool set_stored_item(PyObject* dict, const std::map<StoreReason, uint64_t>& stored) {
  Ref reasons(created(PyDict_New(), "dict"));
  for (const auto& [reason, count] : stored) {
    Ref key(text(reason.debug_string()));
    Ref value(integer(count));
    if (PyDict_SetItem(reasons.get(), key.get(), value.get()) < 0) return false;
  }
  return set_item(dict, "stored", reasons.release());
}

PyObject* report_dict(const PackReport& report) {
  Ref dict(created(PyDict_New(), "dict"));
  PyObject* d = dict.get();
  const bool complete = set_count_item(d, "instances", report.instances) && set_count_item(d, "coded", report.coded) &&
                        set_count_item(d, "stacks", report.stacks) &&
                        set_count_item(d, "input_bytes", report.input_bytes) &&
                        set_count_item(d, "output_bytes", report.output_bytes) &&
                        set_count_item(d, "stack_bytes", report.stack_bytes) &&
                        set_count_item(d, "metadata_bytes", report.metadata_bytes) &&
                        set_count_item(d, "stored_bytes", report.stored_bytes) && set_stored_item(d, report.stored);
  if (!complete) return nullptr;
  return dict.release();
}

// What unpacking hands back across the lock: the names in table order and
// the restored files in the same order.
struct Restored {
  std::vector<std::string> names;
  std::vector<ByteBuffer> files;
};

ArchiveResult<Restored> restore_all(std::span<const uint8_t> data, const ModelProvider& models) {
  auto archive = parse_archive(data);
  if (!archive) return std::unexpected(std::move(archive.error()));
  Restored restored;
  restored.names.reserve(archive->entries.size());
  for (const InstanceEntry& entry : archive->entries) restored.names.push_back(entry.name);
  auto files = unpack_archive(*archive, models);
  if (!files) return std::unexpected(std::move(files.error()));
  restored.files = std::move(*files);
  return restored;
}

}  // namespace

PyObject* py_pack_dicom(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(kPackSignature, args, nargs, kwnames);
  if (!bound) return nullptr;
  const Arguments& a = *bound;
  auto files = required_argument(a[0], "files", convert_files);
  if (!files) return nullptr;
  // No range of our own: zstd takes any level and clamps it itself.
  auto zstd_level = defaulted_argument(a[1], "zstd_level", convert_i32, int32_t{19});
  if (!zstd_level) return nullptr;
  auto models = optional_argument(a[2], "models", convert_models);
  if (!models) return nullptr;

  const ModelPair& pair = *models ? ***models : builtin_models();
  const PackSettings settings{
      .params =
          EncodeParams{
              .threads = std::nullopt,
              .model_2d = pair.model_2d.clone(),
              .model_3d = pair.model_3d.clone(),
              .slab = kDefaultSlab,
              .stripe = kDefaultStripe,
              .packing = true,
          },
      .zstd_level = *zstd_level,
  };

  auto packed = without_lock([&] {
    std::vector<InputFile> inputs;
    inputs.reserve(files->size());
    for (const FilePair& file : *files) inputs.push_back({file.name, file.contents});
    return pack_archive(inputs, settings);
  });
  if (!packed) {
    archive_error_to_py(std::move(packed.error()));
    return nullptr;
  }
  Ref report(report_dict(packed->report));
  if (!report) return nullptr;
  Ref archive(bytes(packed->archive));
  return pair_tuple(archive.release(), report.release());
}

PyObject* py_unpack_dicom(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(kUnpackSignature, args, nargs, kwnames);
  if (!bound) return nullptr;
  const Arguments& a = *bound;
  // Read in place: the caller's bytes object cannot change and outlives the call.
  auto data = required_argument(a[0], "data", convert_bytes);
  if (!data) return nullptr;
  auto models = optional_argument(a[1], "models", convert_models);
  if (!models) return nullptr;

  const ModelList model_list = decode_model_list(models->value_or(nullptr));

  auto restored = without_lock([&] { return restore_all(*data, model_list); });
  if (!restored) {
    archive_error_to_py(std::move(restored.error()));
    return nullptr;
  }
  Ref list(created(PyList_New(0), "list"));
  for (size_t i = 0; i < restored->files.size(); ++i) {
    Ref contents(bytes(restored->files[i]));
    // Each file is held twice only until its bytes object exists.
    restored->files[i] = ByteBuffer();
    Ref name(text(restored->names[i]));
    Ref entry(pair_tuple(name.release(), contents.release()));
    if (PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace quven::python
