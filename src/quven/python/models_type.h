#pragma once
// The Python class Models (a caller's pair of model files, parsed once),
// builtin_models() and the model list that decoding searches.
#include "quven/python/binding.h"

#include "quven/codec/model.h"

namespace quven::python {

// The process-wide type object, created on first use and never freed; null
// with the interpreter's exception when it cannot be created.
PyTypeObject* models_type_object();

// The `models` conversion kind: the pair inside a Models instance, valid
// while the instance is.
Converted<const ModelPair*> convert_models(PyObject* object);

// The built-in 2-D and 3-D models, then the caller's pair when given; the
// first model whose id matches is the one found.
ModelList decode_model_list(const ModelPair* caller);

// The body of builtin_models().
PyObject* py_builtin_models();

}  // namespace quven::python
