# cmake -DMODEL_2D=... -DMODEL_3D=... -DOUTPUT=... -P EmbedModels.cmake
# Turns the two committed model files into byte arrays of the core library.
function(hex_array path out_var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

hex_array("${MODEL_2D}" bytes_2d)
hex_array("${MODEL_3D}" bytes_3d)
file(WRITE "${OUTPUT}.tmp" "// Generated from the committed model files; do not edit.
#include \"quven/codec/builtin_model_files.h\"

namespace quven {
namespace {
constexpr uint8_t kFile2d[] = {
    ${bytes_2d}};
constexpr uint8_t kFile3d[] = {
    ${bytes_3d}};
}  // namespace

const std::span<const uint8_t> kBuiltinModelFile2d(kFile2d, sizeof kFile2d);
const std::span<const uint8_t> kBuiltinModelFile3d(kFile3d, sizeof kFile3d);

}  // namespace quven
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
