#pragma once
// The bodies of the module's fast-call functions. Each binds and converts
// its arguments, does its work and returns a new reference, or null with a
// Python exception set. The method table wraps them in the entry-point rules.
#include "quven/python/binding.h"

namespace quven::python {

PyObject* py_encode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_decode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_info(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_pack_dicom(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_unpack_dicom(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quven::python
