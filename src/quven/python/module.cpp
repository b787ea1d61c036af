// The extension module _quven: its one export, the multi-phase definition,
// the execution step and the method table.
#include "quven/python/binding.h"
#include "quven/python/functions.h"
#include "quven/python/models_type.h"

namespace quven::python {
namespace {

// Adapts a body that takes only the argument vector to the METH_FASTCALL | METH_KEYWORDS calling
// convention. The first parameter is ignored, and the body runs inside guarded with null as its
// failure result.
template <PyObject* (*Body)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return Body(args, nargs, kwnames); });
}

// Has the METH_NOARGS shape. The interpreter passes the bound object and a null second argument,
// and both are ignored.
PyObject* builtin_models_entry(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return py_builtin_models(); });
}

// Passing through void (*)() turns one function pointer type into another without a direct cast
// between unrelated signatures. The result must only be called as its real type.
template <typename Function>
PyCFunction as_cfunction(Function function) {
  // The interpreter calls through the type the flags name.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// keyword-capable fastcall is used for encode, decode, info, pack_dicom and unpack_dicom, and the
// no-argument form for builtin_models.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int kNoArgs = METH_NOARGS | METH_STATIC;

// The order of the records is the order of the module's attributes and of
// __all__.
PyMethodDef methods[] = {
    {"encode", as_cfunction(fastcall_entry<py_encode>), kFastcall,
     "encode(array, *, bits=None, slab=32, stripe=512, packing=True, metadata=None, models=None, "
     "threads=None)\n--\n\n"
     "Compresses a volume (2-D or 3-D array of uint8, int8, uint16 or int16).\n\n"
     "`bits` declares the significant bits (default: the width of the dtype);\n"
     "`metadata` is stored verbatim in the container."},
    {"decode", as_cfunction(fastcall_entry<py_decode>), kFastcall,
     "decode(data, *, models=None, verify=True, threads=None)\n--\n\n"
     "Decompresses a volume; returns a (slices, rows, columns) array."},
    {"info", as_cfunction(fastcall_entry<py_info>), kFastcall,
     "info(data)\n--\n\nThe header of a container as a dict."},
    {"pack_dicom", as_cfunction(fastcall_entry<py_pack_dicom>), kFastcall,
     "pack_dicom(files, *, zstd_level=19, models=None)\n--\n\n"
     "Packs DICOM files, given as (name, bytes) pairs, into a byte-exact\n"
     "archive. Returns (archive bytes, report dict)."},
    {"unpack_dicom", as_cfunction(fastcall_entry<py_unpack_dicom>), kFastcall,
     "unpack_dicom(data, *, models=None)\n--\n\n"
     "Restores every file of an archive; returns a list of (name, bytes)."},
    {"builtin_models", as_cfunction(builtin_models_entry), kNoArgs,
     "builtin_models()\n--\n\nIdentifiers and names of the built-in models."},
};

// The build's QUVEN_VERSION string, published last as __version__.
constexpr const char kVersion[] = QUVEN_VERSION;

// The module's __all__, created as an empty list on first use.
Converted<Ref> module_all(PyObject* module) {
  // A missing attribute shows up as AttributeError. Only that error is cleared and replaced by a
  // new list. Any other lookup error is passed up unchanged.
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    all = Ref(created(PyList_New(0), "list"));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return raised();
  }
  // An existing __all__ that is not a list is rejected, not replaced.
  if (!PyList_Check(all.get())) return wrong_type(all.get(), "list");
  return all;
}

// Every name goes into __all__ first, then onto the module.
bool add(PyObject* module, const char* name, PyObject* value) {
  // When __all__ cannot be obtained, nothing is set on the module either.
  auto all = module_all(module);
  if (!all) return false;
  Ref name_object(created(PyUnicode_FromString(name), "str"));
  if (PyList_Append(all->get(), name_object.get()) < 0) {
    fatal("could not append __name__ to __all__: " + describe_pending_error());
  }
  // Succeeds only when the attribute itself was set.
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_version(PyObject* module) {
  Ref version(created(PyUnicode_FromString(kVersion), "str"));
  return add(module, "__version__", version.get());
}

// Binds the record with the module as its self and module_name as its __module__. The name put
// into __all__ is read back from the new function object, not taken from the record.
bool add_function(PyObject* module, PyObject* module_name, PyMethodDef& record) {
  Ref function(PyCFunction_NewEx(&record, module, module_name));
  if (!function) return false;
  Ref name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    wrong_type(name.get(), "str");
    return false;
  }
  // The UTF-8 buffer belongs to the str held by name, so it stays valid through the call to add.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  return text != nullptr && add(module, text, function.get());
}

// Adds Models, then each function in table order, then __version__, so __all__ lists them in that
// order. Any failure returns -1 with the exception pending, which fails the import.
int module_exec(PyObject* module) {
  return guarded(-1, [&] {
    // The execution step receives whatever object module creation produced, and the attribute
    // helpers below expect a module.
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the execution step of _quven needs a module object");
      return -1;
    }
    PyTypeObject* models = models_type_object();
    if (models == nullptr || !add(module, "Models", reinterpret_cast<PyObject*>(models))) return -1;
    // A new reference, used as the __module__ of every function.
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& record : methods) {
      if (!add_function(module, module_name.get(), record)) return -1;
    }
    return add_version(module) ? 0 : -1;
  });
}

// There is no creation slot, so the interpreter makes an ordinary module object before the
// execution step. The zero record ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// No per-module state (size 0) and no method table: the functions are added in module_exec so that
// each one also enters __all__. Traverse, clear and free are all null.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quven",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quven::python

// Runs no code of the system: the interpreter creates the module from the
// definition and then calls the execution step.
PyMODINIT_FUNC PyInit__quven() { return PyModuleDef_Init(&quven::python::module_definition); }
