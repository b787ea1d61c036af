// info(data) -> dict: the header of a container, without decoding a tile.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "quven/codec/container.h"
#include "quven/codec/model_id.h"
#include "quven/python/functions.h"

namespace quven::python {
namespace {

// One required parameter and no keyword-only ones.
constexpr const char* kPositional[] = {"data"};
constexpr Signature kSignature = {"info()", kPositional, {}};

// Each helper returns a new reference, and created() turns a failed construction into a fatal
// error, so callers never see null from these.
PyObject* text(const std::string& value) {
  return created(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())), "str");
}
PyObject* integer(uint64_t value) { return created(PyLong_FromUnsignedLongLong(value), "int"); }
PyObject* boolean(bool value) { return created(PyBool_FromLong(value), "bool"); }

PyObject* shape_tuple(const ContainerHeader& header) {
  // PyTuple_SetItem steals each integer's reference, so the tuple owns all three when it is
  // released to the caller.
  Ref tuple(created(PyTuple_New(3), "tuple"));
  PyTuple_SetItem(tuple.get(), 0, integer(header.slices));
  PyTuple_SetItem(tuple.get(), 1, integer(header.rows));
  PyTuple_SetItem(tuple.get(), 2, integer(header.columns));
  return tuple.release();
}

// Two lowercase digits per byte, high nibble first: 0xA7 becomes "a7", and an empty span gives an
// empty string.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace

PyObject* py_info(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(kSignature, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto data = required_argument((*bound)[0], "data", convert_bytes);
  if (!data) return nullptr;

  // No sample limit: a header is described whatever size it declares.
  auto parsed = parse_container_header(*data, std::numeric_limits<uint64_t>::max());
  if (!parsed) {
    codec_error_to_py(std::move(parsed.error()));
    return nullptr;
  }
  const ContainerHeader& header = *parsed;
  // The header check guarantees a non-zero product that fits 64 bits.
  const uint64_t samples = uint64_t{header.slices} * header.rows * header.columns;
  // This counts every byte of the input, header included: 1000 bytes for 4000 samples gives 8000 /
  // 4000 = 2.0.
  const double bits_per_sample = static_cast<double>(data->size()) * 8.0 / static_cast<double>(samples);

  Ref dict(created(PyDict_New(), "dict"));
  PyObject* d = dict.get();
  // set_item takes over each value, and && stops at the first failed insertion, so later values
  // are never created; the exception stays pending.
  const bool complete =
      set_item(d, "shape", shape_tuple(header)) && set_item(d, "bits", integer(header.bits)) &&
      set_item(d, "signed", boolean(header.is_signed)) &&
      set_item(d, "histogram_packing", boolean(!header.packing_table.empty())) &&
      set_item(d, "slab", integer(header.slab)) && set_item(d, "stripe", integer(header.stripe)) &&
      set_item(d, "tiles", integer(header.tile_table.size())) &&
      set_item(d, "model_2d", text(format_model_id(header.model_2d))) &&
      set_item(d, "model_3d", text(format_model_id(header.model_3d))) &&
      set_item(d, "sha256", text(hex(header.sha256))) &&
      set_item(d, "metadata",
               created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(header.metadata.data()),
                                                 static_cast<Py_ssize_t>(header.metadata.size())),
                       "bytes")) &&
      set_item(d, "bits_per_sample", created(PyFloat_FromDouble(bits_per_sample), "float"));
  // Returning here drops the partly filled dict through its Ref.
  if (!complete) return nullptr;
  return dict.release();
}

}  // namespace quven::python
