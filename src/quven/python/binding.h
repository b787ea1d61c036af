#pragma once
// The thin layer between the CPython C API (stable ABI) and the codec: owned
// references, argument binding with the interpreter's standard messages, the
// conversion kinds the entry points share, the note that names a failed
// argument, and the rules every entry point follows (a fatal error becomes an
// exception, the lock is released only around the work, result objects that
// cannot be created are fatal).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quven/archive/error.h"
#include "quven/codec/error.h"
#include "quven/platform/fatal.h"

namespace quven::python {

// An owned reference, released when dropped. Only ever held with the
// interpreter lock.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : object_(owned) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// A Python exception is pending; the caller returns its failure value.
struct PythonError {};
template <typename T>
using Converted = std::expected<T, PythonError>;
inline std::unexpected<PythonError> raised() { return std::unexpected(PythonError{}); }

// The parameters of one entry point. Positional-or-keyword parameters are all
// required, keyword-only ones all optional; none is positional-only.
struct Signature {
  const char* name;  // as messages show it, e.g. "encode()"
  std::span<const char* const> positional;
  std::span<const char* const> keyword_only;
};

// The bound values in parameter order (positional, then keyword-only);
// nullptr for a parameter not given. Borrowed from the call's arguments.
class Arguments {
 public:
  static constexpr size_t kMaxParameters = 8;
  PyObject* operator[](size_t index) const { return values_[index]; }
  PyObject*& slot(size_t index) { return values_[index]; }

 private:
  std::array<PyObject*, kMaxParameters> values_{};
};

// Binds a fast call (keyword values follow the positional ones in `args`).
Converted<Arguments> bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
// Binds a classic call: a tuple and an optional dict.
Converted<Arguments> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs);

// TypeError "'{type}' object is not an instance of '{expected}'".
std::unexpected<PythonError> wrong_type(PyObject* object, const char* expected);

// The conversion kinds. A failure leaves the exception pending.
Converted<std::span<const uint8_t>> convert_bytes(PyObject* object);  // read in place
Converted<uint8_t> convert_u8(PyObject* object);
Converted<uint16_t> convert_u16(PyObject* object);
Converted<int32_t> convert_i32(PyObject* object);
Converted<uint64_t> convert_u64(PyObject* object);
Converted<bool> convert_bool(PyObject* object);

// Gives the pending exception the note "while processing '{parameter}'"
// where the interpreter has notes; otherwise leaves it as it is.
void add_argument_note(const char* parameter);

template <typename Convert>
using ConvertedValue = typename std::invoke_result_t<Convert, PyObject*>::value_type;

// A required parameter.
template <typename Convert>
Converted<ConvertedValue<Convert>> required_argument(PyObject* value, const char* name, Convert convert) {
  auto converted = convert(value);
  if (!converted) add_argument_note(name);
  return converted;
}

// A parameter whose default is None: absent or None gives no value.
template <typename Convert>
Converted<std::optional<ConvertedValue<Convert>>> optional_argument(PyObject* value, const char* name,
                                                                    Convert convert) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  auto converted = required_argument(value, name, convert);
  if (!converted) return raised();
  return std::move(*converted);
}

// A parameter with any other default: only absence gives it; None is
// converted like every other value.
template <typename Convert>
Converted<ConvertedValue<Convert>> defaulted_argument(PyObject* value, const char* name, Convert convert,
                                                      ConvertedValue<Convert> fallback) {
  if (value == nullptr) return fallback;
  return required_argument(value, name, convert);
}

// The pattern with each "{}" replaced by the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// Raises ValueError with the codec error's message; the error is consumed.
std::unexpected<PythonError> codec_error_to_py(CodecError error);

// Raises RuntimeError with the archive error's message; the error is consumed.
std::unexpected<PythonError> archive_error_to_py(ArchiveError error);

// The text of the pending exception, which is cleared.
std::string describe_pending_error();

// A result object the interpreter had to create: a failure is a fatal error,
// after the interpreter's own exception has been reported as unraisable.
PyObject* created(PyObject* object, const char* what);

// A tuple of two new references, taken over.
PyObject* pair_tuple(PyObject* first, PyObject* second);

// dict[key] = value; the new value is taken over. False with the
// interpreter's exception when the insertion fails.
bool set_item(PyObject* dict, const char* key, PyObject* new_value);

// Reports a fatal error on standard error and raises it as the process-wide
// fatal-error exception, which derives directly from BaseException.
void raise_fatal(const FatalError& error);

// Runs the body of an entry point: a fatal error, raised here or on a worker
// thread of the codec, becomes the fatal-error exception and exhausted memory
// a MemoryError; both end the call with `failure`.
template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const FatalError& error) {
    raise_fatal(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return failure;
}

// Releases the interpreter lock for its lifetime. Taking it back in the
// destructor also covers a fatal error leaving the released section, so the
// error is converted with the lock held.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Runs work that touches no Python object with the lock released.
template <typename Work>
auto without_lock(Work&& work) {
  ReleasedLock released;
  return std::forward<Work>(work)();
}

}  // namespace quven::python
