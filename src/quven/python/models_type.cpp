/*
 * Defines the quven.Models heap type, which parses two model files once and keeps the resulting
 * pair for later calls, along with the helpers the entry points use to read it. models_new binds
 * and parses both arguments before it allocates, so a failed parse never leaves a half-built
 * instance; models_dealloc destroys the pair in place before freeing the memory.
 * models_type_object creates the type object on first use. convert_models calls it to check an
 * argument's type before handing out a pointer to the pair. decode_model_list puts the built-in
 * pair first and an optional caller pair after it, and py_builtin_models describes the built-in
 * pair as a dict.
 */
#include "quven/python/models_type.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quven/codec/model_id.h"

namespace quven::python {
namespace {

// No attribute dictionary, no weak references: the pair is all there is.
struct ModelsObject {
  // The header must come first so a PyObject* can be cast to ModelsObject*. The pair is a C++
  // object in raw memory from tp_alloc, hence the placement new and the explicit destructor call.
  PyObject_HEAD
  ModelPair pair;
};

// Only valid for instances of this type, which convert_models checks before using it.
ModelsObject* as_models(PyObject* self) { return reinterpret_cast<ModelsObject*>(self); }

constexpr const char* kModelsPositional[] = {"model_2d", "model_3d"};
constexpr Signature kModelsSignature = {"Models.__new__()", kModelsPositional, {}};

PyObject* text(const std::string& value) {
  return created(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())), "str");
}

PyObject* models_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // guarded turns a fatal error or exhausted memory during parsing into a Python exception instead
  // of letting it leave the slot.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto bound = bind_tuple(kModelsSignature, args, kwargs);
    if (!bound) return nullptr;
    // Both files are checked before either is parsed.
    auto file_2d = required_argument((*bound)[0], "model_2d", convert_bytes);
    if (!file_2d) return nullptr;
    auto file_3d = required_argument((*bound)[1], "model_3d", convert_bytes);
    if (!file_3d) return nullptr;
    auto model_2d = parse_model(*file_2d);
    if (!model_2d) {
      codec_error_to_py(std::move(model_2d.error()));
      return nullptr;
    }
    auto model_3d = parse_model(*file_3d);
    if (!model_3d) {
      codec_error_to_py(std::move(model_3d.error()));
      return nullptr;
    }

    // The allocator is fetched through the slot because the stable ABI hides the type's fields; no
    // variable-size items are requested.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Allocation happens only after both parses succeed, so the pair is constructed in every
    // instance dealloc will see.
    new (&as_models(self)->pair) ModelPair{std::move(*model_2d), std::move(*model_3d)};
    return self;
  });
}

void models_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_models(self)->pair.~ModelPair();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  // Instances of a heap type hold a reference to it, released after the memory is freed.
  Py_DECREF(type);
}

PyObject* models_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    const ModelPair& pair = as_models(self)->pair;
    // A pair named a and b gives "Models(2d=a, 3d=b)".
    return text(fill("Models(2d={}, 3d={})", {pair.model_2d.name, pair.model_3d.name}));
  });
}

PyObject* models_ids(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const ModelPair& pair = as_models(self)->pair;
    return pair_tuple(text(format_model_id(pair.model_2d.id)), text(format_model_id(pair.model_3d.id)));
  });
}

// The "--" line lets the interpreter take the first line as the signature.
constexpr const char kModelsDoc[] = "Models(model_2d, model_3d)\n--\n\nA pair of predictor models (2-D and 3-D).";

// No setter, so ids is read-only.
PyGetSetDef models_getset[] = {
    {"ids", models_ids, nullptr, "Identifiers of the 2-D and 3-D models.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot models_slots[] = {
    {Py_tp_doc, const_cast<char*>(kModelsDoc)},
    {Py_tp_new, reinterpret_cast<void*>(models_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(models_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(models_repr)},
    {Py_tp_getset, models_getset},
    {0, nullptr},
};

// The dotted name gives the class the module name "quven". Without
// Py_TPFLAGS_BASETYPE it cannot be subclassed; immutable, so its attributes
// cannot be set either.
PyType_Spec models_type_spec = {
    "quven.Models",
    sizeof(ModelsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    models_slots,
};

bool builtin_model_entry(PyObject* dict, const char* key, const PredictorModel& model) {
  // Each entry is a (name, id) tuple of strings.
  return set_item(dict, key, pair_tuple(text(model.name), text(format_model_id(model.id))));
}

}  // namespace

PyTypeObject* models_type_object() {
  // A failed creation leaves null here, so the next call tries again.
  static PyTypeObject* type = nullptr;  // shared by every module object of the process
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&models_type_spec));
  return type;
}

Converted<const ModelPair*> convert_models(PyObject* object) {
  PyTypeObject* type = models_type_object();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    // Reported as unraisable first, so the interpreter's own exception is not lost before the
    // fatal error.
    fatal("failed to create type object for `Models`");
  }
  if (!PyObject_TypeCheck(object, type)) return wrong_type(object, "Models");
  // Borrowed: valid only as long as the caller's argument object lives.
  return &as_models(object)->pair;
}

ModelList decode_model_list(const ModelPair* caller) {
  const ModelPair& builtin = builtin_models();
  std::vector<PredictorModel> models;
  // Four covers the most that are ever added: the built-in 2-D and 3-D models, then the caller's
  // two.
  models.reserve(4);
  models.push_back(builtin.model_2d.clone());
  models.push_back(builtin.model_3d.clone());
  if (caller != nullptr) {
    models.push_back(caller->model_2d.clone());
    models.push_back(caller->model_3d.clone());
  }
  return ModelList(std::move(models));
}

// Gives {"2d": (name, id), "3d": (name, id)}; a failed insertion returns null with the exception
// set, and the Ref drops the dict.
PyObject* py_builtin_models() {
  const ModelPair& builtin = builtin_models();
  Ref dict(created(PyDict_New(), "dict"));
  if (!builtin_model_entry(dict.get(), "2d", builtin.model_2d) ||
      !builtin_model_entry(dict.get(), "3d", builtin.model_3d)) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace quven::python
