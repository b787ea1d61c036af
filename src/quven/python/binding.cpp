/*
 * Turns a Python call into an Arguments record for a Signature and converts Python objects to C++
 * values. Both call conventions gather positional objects and name/value keyword pairs, then meet
 * in bind, which fills positional slots, then keyword slots, then reports missing parameters.
 * Every failing path leaves a Python exception pending and returns raised(), so a caller only
 * forwards the error. fill builds each message text, and raise_fatal turns a FatalError into an
 * exception derived from BaseException.
 */
#include "quven/python/binding.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quven::python {
namespace {

// Raises `type` with the text as its single argument. The text goes in with
// its length, so no byte of it is lost.
std::unexpected<PythonError> raise_text(PyObject* type, std::string_view text) {
  // The "replace" handler turns invalid UTF-8 into U+FFFD instead of failing; should the string
  // still not be made, the decoder's exception stays pending and raised() is returned anyway.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return raised();
}

std::unexpected<PythonError> type_error(std::string_view text) { return raise_text(PyExc_TypeError, text); }

struct Keyword {
  PyObject* name;
  PyObject* value;
};

// Linear search, comparing byte for byte; the index of the first matching name.
std::optional<size_t> find_parameter(std::span<const char* const> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return i;
  }
  return std::nullopt;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Every name after the first gets a separator, a comma only when there are more than two
    // names, and the last one also gets 'and '.
    if (i > 0) text += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) text += "and ";
    text += fill("'{}'", {names[i]});
  }
  return text;
}

Converted<Arguments> bind(const Signature& signature, std::span<PyObject* const> positional,
                          std::span<const Keyword> keywords) {
  const size_t positional_count = signature.positional.size();
  // Arguments has a fixed number of slots; a signature that needs more is a program error rather
  // than the caller's mistake, so it is fatal.
  if (positional_count + signature.keyword_only.size() > Arguments::kMaxParameters) {
    fatal("an entry point has more parameters than the binding holds");
  }
  // Checked before anything is bound: with positional a and b, f(1, 2, 3) raises 'f takes 2
  // positional arguments but 3 were given'.
  if (positional.size() > positional_count) {
    return type_error(fill("{} takes {} positional arguments but {} {} given",
                           {signature.name, std::to_string(positional_count), std::to_string(positional.size()),
                            positional.size() == 1 ? "was" : "were"}));
  }
  Arguments bound;
  // Positional parameters take the first slots in order; keyword-only ones take the slots from
  // positional_count on.
  for (size_t i = 0; i < positional.size(); ++i) bound.slot(i) = positional[i];

  for (const Keyword& keyword : keywords) {
    Py_ssize_t length = 0;
    // A keyword name that is not a str, or cannot be encoded, leaves the interpreter's exception
    // pending.
    const char* text = PyUnicode_AsUTF8AndSize(keyword.name, &length);
    if (text == nullptr) return raised();
    const std::string_view name(text, static_cast<size_t>(length));
    std::optional<size_t> index;
    // Keyword-only names are searched first; with positional a and b and keyword-only c, the
    // keyword c goes to slot 2 + 0 = 2.
    if (auto k = find_parameter(signature.keyword_only, name)) {
      index = positional_count + *k;
    } else {
      index = find_parameter(signature.positional, name);
    }
    if (!index) {
      return type_error(fill("{} got an unexpected keyword argument '{}'", {signature.name, name}));
    }
    // A filled slot means the parameter already came by position or by an earlier keyword: f(1,
    // a=2) gives 'f got multiple values for argument 'a''.
    if (bound[*index] != nullptr) {
      return type_error(fill("{} got multiple values for argument '{}'", {signature.name, name}));
    }
    bound.slot(*index) = keyword.value;
  }

  // Only positional parameters are required; an unfilled keyword-only slot stays nullptr in the
  // result.
  std::vector<const char*> missing;
  for (size_t i = 0; i < positional_count; ++i) {
    if (bound[i] == nullptr) missing.push_back(signature.positional[i]);
  }
  // With a, b and c and only a given: 'f missing 2 required positional arguments: 'b' and 'c''.
  if (!missing.empty()) {
    return type_error(fill("{} missing {} required positional {}: {}",
                           {signature.name, std::to_string(missing.size()),
                            missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)}));
  }
  return bound;
}

// The interpreter's conversion to a C long, then the range of T.
template <typename T>
Converted<T> convert_narrow(PyObject* object) {
  // -1 is also a valid result, so only a pending exception marks failure.
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return raised();
  // in_range compares signed and unsigned values without converting them, so both -1 and 256 fail
  // for uint8_t and raise OverflowError.
  if (!std::in_range<T>(value)) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return raised();
  }
  return static_cast<T>(value);
}

// A failed attribute lookup counts as a mismatch and its exception is cleared; the value must be a
// str equal to the ASCII text.
bool attribute_equals(PyObject* object, const char* attribute, const char* text) {
  Ref value(PyObject_GetAttrString(object, attribute));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be loaded.
bool is_numpy_bool_type(PyObject* type) {
  // Either class name is accepted, but only from the module named exactly numpy.
  return attribute_equals(type, "__module__", "numpy") &&
         (attribute_equals(type, "__name__", "bool_") || attribute_equals(type, "__name__", "bool"));
}

}  // namespace

Converted<Arguments> bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  std::vector<Keyword> keywords;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    keywords.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In the fastcall convention the keyword values follow the nargs positional ones in args, in
      // the order of the names in kwnames; all are borrowed references.
      keywords.push_back({PyTuple_GetItem(kwnames, i), args[nargs + i]});
    }
  }
  return bind(signature, std::span(args, static_cast<size_t>(nargs)), keywords);
}

Converted<Arguments> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> positional;
  const Py_ssize_t count = PyTuple_Size(args);
  positional.reserve(static_cast<size_t>(count));
  // PyTuple_GetItem and PyDict_Next hand out borrowed references that args and kwargs own.
  for (Py_ssize_t i = 0; i < count; ++i) positional.push_back(PyTuple_GetItem(args, i));
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) keywords.push_back({name, value});
  }
  return bind(signature, positional, keywords);
}

std::unexpected<PythonError> wrong_type(PyObject* object, const char* expected) {
  // None gets its own wording, without a type name.
  if (object == Py_None) return type_error(fill("'None' is not an instance of '{}'", {expected}));
  std::string type_name = "<failed to extract type name>";
  // The type's __qualname__ names it: passing 3 where bytes is expected gives ''int' object is not
  // an instance of 'bytes''.
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &length)) {
      type_name.assign(text, static_cast<size_t>(length));
    }
  }
  // Clears whatever the __qualname__ lookup left pending before the TypeError is set.
  PyErr_Clear();
  return type_error(fill("'{}' object is not an instance of '{}'", {type_name, expected}));
}

Converted<std::span<const uint8_t>> convert_bytes(PyObject* object) {
  // PyBytes_Check also accepts subclasses of bytes; bytearray and memoryview are refused.
  if (!PyBytes_Check(object)) return wrong_type(object, "bytes");
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(object, &data, &length) < 0) return raised();
  // The span views the object's own buffer without copying, so it is valid only while the object
  // lives.
  return std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
}

Converted<uint8_t> convert_u8(PyObject* object) { return convert_narrow<uint8_t>(object); }
Converted<uint16_t> convert_u16(PyObject* object) { return convert_narrow<uint16_t>(object); }
Converted<int32_t> convert_i32(PyObject* object) { return convert_narrow<int32_t>(object); }

Converted<uint64_t> convert_u64(PyObject* object) {
  // PyLong_AsUnsignedLongLong takes only int itself, so __index__ goes first.
  Ref index(PyNumber_Index(object));
  if (!index) return raised();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is a valid value as well, so a failure, such as OverflowError for a negative index,
  // is recognised by the pending exception.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<uint64_t>(value);
}

Converted<bool> convert_bool(PyObject* object) {
  // Only the True and False singletons pass directly; an int such as 1 falls through to the NumPy
  // test and is refused.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (!is_numpy_bool_type(type)) return wrong_type(object, "bool");
  // __bool__ is looked up on the type and then called with the object as its argument, as an
  // unbound method.
  Ref method(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    // Only a missing __bool__ becomes the TypeError below; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    Ref type_text(PyObject_Str(type));
    if (!type_text) return raised();
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type_text.get(), &length);
    if (text == nullptr) return raised();
    return type_error(fill("object of type '{}' does not define a '__bool__' conversion",
                           {std::string_view(text, static_cast<size_t>(length))}));
  }
  Ref result(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!result) return raised();
  // The result must itself be one of the two singletons; anything else is reported as a non-bool.
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  return wrong_type(result.get(), "bool");
}

void add_argument_note(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes value an exception instance, so add_note can be called on it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    // The fetched traceback is attached to that instance so it is not lost.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    // Notes exist from 3.11 on; where add_note is missing or fails, the
    // exception goes on without one.
    Ref method(PyUnicode_FromString("add_note"));
    Ref note(PyUnicode_FromString(fill("while processing '{}'", {parameter}).c_str()));
    Ref result;
    if (method && note) result = Ref(PyObject_CallMethodObjArgs(value, method.get(), note.get(), nullptr));
    if (!result) PyErr_Clear();
  }
  // Restore takes back the three fetched references, so the original exception stays pending, with
  // or without its note.
  PyErr_Restore(type, value, traceback);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Each '{}' takes the next value; once the values run out the rest stay literal, so fill("{}
    // and {}", {"x"}) gives "x and {}", and extra values are ignored.
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Codec errors surface as ValueError and archive errors as RuntimeError, each carrying the error's
// display text.
std::unexpected<PythonError> codec_error_to_py(CodecError error) {
  return raise_text(PyExc_ValueError, error.display());
}

std::unexpected<PythonError> archive_error_to_py(ArchiveError error) {
  return raise_text(PyExc_RuntimeError, error.display());
}

// Takes and clears the pending exception and returns its str(), or 'unknown error' when there is
// none or it cannot be rendered.
std::string describe_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "unknown error";
  if (value != nullptr) {
    Ref description(PyObject_Str(value));
    Py_ssize_t length = 0;
    const char* utf8 = description ? PyUnicode_AsUTF8AndSize(description.get(), &length) : nullptr;
    if (utf8 != nullptr) text.assign(utf8, static_cast<size_t>(length));
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  // Also drops any exception that PyObject_Str or the UTF-8 encoding raised.
  PyErr_Clear();
  return text;
}

// Never returns nullptr: a failed creation reports the pending exception as unraisable, then fatal
// throws FatalError.
PyObject* created(PyObject* object, const char* what) {
  if (object != nullptr) return object;
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  fatal(fill("the interpreter could not create a {} object", {what}));
}

// Takes ownership of both references and returns a new tuple that holds them.
PyObject* pair_tuple(PyObject* first, PyObject* second) {
  Ref a(first);
  Ref b(second);
  PyObject* tuple = created(PyTuple_New(2), "tuple");
  // PyTuple_SetItem steals a reference, so each Ref gives its own up with release.
  PyTuple_SetItem(tuple, 0, a.release());
  PyTuple_SetItem(tuple, 1, b.release());
  return tuple;
}

// Takes ownership of new_value; PyDict_SetItem takes references of its own. A false result means a
// Python exception is pending.
bool set_item(PyObject* dict, const char* key, PyObject* new_value) {
  Ref value(new_value);
  Ref key_object(created(PyUnicode_FromString(key), "str"));
  return PyDict_SetItem(dict, key_object.get(), value.get()) == 0;
}

void raise_fatal(const FatalError& error) {
  const std::source_location& where = error.where();
  // The report goes to stderr before any Python exception is raised, so the location is kept even
  // when raising fails.
  const std::string report =
      fill("quven: fatal error on thread {} at {}:{}:{} in {}:\n{}\n",
           {std::to_string(PyThread_get_thread_ident()), where.file_name(), std::to_string(where.line()),
            std::to_string(where.column()), where.function_name(), error.message()});
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);

  // Process-wide, created on first need under the interpreter lock, never
  // freed. Deriving from BaseException keeps `except Exception` from
  // swallowing a bug.
  static PyObject* fatal_error_type = nullptr;
  if (fatal_error_type == nullptr) {
    fatal_error_type = PyErr_NewException("quven.FatalError", PyExc_BaseException, nullptr);
    if (fatal_error_type == nullptr) return;  // the creation's own exception stays pending
  }
  // An empty message would give a blank exception, so a fixed text is used instead.
  raise_text(fatal_error_type, error.message().empty() ? "fatal program error" : error.message());
}

}  // namespace quven::python
