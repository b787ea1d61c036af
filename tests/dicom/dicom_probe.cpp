// Parses every DICOM file named on the command line and prints one JSON line
// per file: what the reader extracted, or its error message. The Python
// tests compare these lines with another DICOM reader.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quven/dicom/dataset.h"
#include "quven/dicom/pixel.h"

namespace {

using quven::DicomDataset;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Accumulates one JSON object in text_: the first field opens the brace, later ones add a comma,
// and close appends the closing brace.
class JsonObject {
 public:
  template <typename T>
  void field(std::string_view name, const T& value) {
    text_ += text_.empty() ? "{" : ", ";
    text_ += quoted(name) + ": " + render(value);
  }
  std::string close() const { return text_ + "}"; }

 private:
  static std::string render(const std::string& s) { return quoted(s); }
  static std::string render(const char* s) { return quoted(s); }
  static std::string render(bool b) { return b ? "true" : "false"; }
  // Seventeen significant digits are enough for the printed double to read back as the same value.
  static std::string render(double d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    return buffer;
  }
  // A bool still uses render(bool), since an exact non-template match is preferred over this
  // template.
  template <typename T>
    requires std::is_integral_v<T>
  static std::string render(T v) {
    return std::to_string(v);
  }
  template <typename T, size_t N>
  static std::string render(const std::array<T, N>& a) {
    std::string out = "[";
    for (size_t i = 0; i < N; ++i) out += (i ? ", " : "") + render(a[i]);
    return out + "]";
  }
  template <typename T>
  static std::string render(const std::optional<T>& v) {
    // An empty optional prints as null, so missing attributes stay visible in the output.
    return v ? render(*v) : "null";
  }

  std::string text_;
};

const char* syntax_name(quven::TransferSyntax s) {
  constexpr const char* kNames[] = {"ImplicitVrLittleEndian", "ExplicitVrLittleEndian", "ExplicitVrBigEndian",
                                    "DeflatedExplicitVrLittleEndian"};
  // Indexes names by enumerator value, so the array order must match the enum's declaration order;
  // the same holds for the two functions below.
  return kNames[static_cast<size_t>(s)];
}

const char* kind_name(quven::PixelDataKind k) {
  constexpr const char* kNames[] = {"Native", "Encapsulated", "Absent"};
  return kNames[static_cast<size_t>(k)];
}

const char* convention_name(quven::BitConvention c) {
  constexpr const char* kNames[] = {"Clean", "SignExtended", "Irregular"};
  return kNames[static_cast<size_t>(c)];
}

void describe(JsonObject& json, const DicomDataset& ds, std::span<const uint8_t> file) {
  json.field("transfer_syntax", syntax_name(ds.transfer_syntax));
  json.field("sop_instance_uid", ds.sop_instance_uid);
  json.field("series_instance_uid", ds.series_instance_uid);
  json.field("instance_number", ds.instance_number);
  json.field("image_position", ds.image_position);
  json.field("image_orientation", ds.image_orientation);
  json.field("number_of_frames", ds.number_of_frames);
  json.field("samples_per_pixel", ds.samples_per_pixel);
  json.field("rows", ds.rows);
  json.field("columns", ds.columns);
  json.field("bits_allocated", ds.bits_allocated);
  json.field("bits_stored", ds.bits_stored);
  json.field("high_bit", ds.high_bit);
  json.field("pixel_representation", ds.pixel_representation);
  json.field("pixel_data_kind", kind_name(ds.pixel_data_kind));
  json.field("float_pixels", ds.float_pixels);
  // Offsets are printed only when pixel data exists, and the layout and split only for native
  // data; a failure of either goes into layout_error and ends the object.
  if (ds.pixel_data_kind == quven::PixelDataKind::Absent) return;
  json.field("pixel_value_offset", ds.pixel_value_offset);
  json.field("pixel_value_end", ds.pixel_value_end);
  if (ds.pixel_data_kind != quven::PixelDataKind::Native) return;
  const auto layout = quven::PixelLayout::from_dataset(ds, ds.transfer_syntax);
  if (!layout) {
    json.field("layout_error", layout.error().display());
    return;
  }
  // The subspan takes the value bytes and relies on the parser's offset ≤ end ≤ file size.
  const auto split = quven::split_pixels(
      *layout, file.subspan(ds.pixel_value_offset, ds.pixel_value_end - ds.pixel_value_offset));
  if (!split) {
    json.field("layout_error", split.error().display());
    return;
  }
  json.field("convention", convention_name(split->convention));
  json.field("trailing", split->trailing.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    JsonObject json;
    json.field("path", std::string(argv[i]));
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      json.field("io_error", "cannot open");
    } else {
      // The extra parentheses make this a vector built from the stream's bytes rather than a
      // function declaration.
      const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      json.field("size", file.size());
      const auto ds = quven::parse_dataset(file);
      if (ds) {
        describe(json, *ds, file);
      } else {
        json.field("error", ds.error().display());
      }
    }
    // puts adds the newline, giving one JSON line per file.
    std::puts(json.close().c_str());
  }
  // Returns 0 even when files fail; each failure is reported in that file's JSON line.
  return 0;
}
