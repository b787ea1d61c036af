#pragma once
// The small fixed-point network of a model file: its layers as read, their
// weights packed for a compute kernel, validation, and the batched forward
// pass. Every accumulator provably fits in 32 bits (see build_network), so
// the kernels may sum in any order and still agree bit for bit.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quven {

enum class Kernel : uint8_t { Scalar = 0, Neon = 1, NeonDot = 2, Avx2 = 3, Wasm128 = 4 };

inline constexpr uint64_t kMaxLayers = 8;
inline constexpr uint64_t kMaxLayerWidth = 256;
inline constexpr uint8_t kMaxShift = 24;

// The smallest multiple of 16 that is at least n: row strides of inputs,
// activations and packed weights.
constexpr uint64_t round16(uint64_t n) { return (n + 15) / 16 * 16; }

struct Layer {
  std::vector<int8_t> weights;  // outputs rows of inputs weights (row o: output o)
  std::vector<int32_t> biases;  // one per output
  uint64_t inputs = 0;          // 1 to 256
  uint64_t outputs = 0;         // 1 to 256
  uint8_t activation = 0;       // 0 none (last layer), 1 ReLU (every other layer)
  uint8_t shift = 0;            // 0 to 24, rounding shift of a hidden layer
};

// A layer's weights in the layout one kernel streams through; padding
// weights and biases are zero. W(o, k) is the weight of output o, input k.
struct PackedLayer {
  std::vector<int32_t> biases;       // padded_outputs entries
  std::vector<int8_t> weights_i8;    // Scalar: entry o * padded_inputs + k is W(o, k)
  std::vector<int16_t> weights_i16;  // Avx2: 16 entries per (group g of 8 outputs, input pair p)
                                     // at (g * padded_inputs / 2 + p) * 16: W(o, 2p), W(o, 2p + 1)
                                     // for the group's outputs o in order
  uint64_t padded_inputs = 0;        // round16(inputs)
  uint64_t padded_outputs = 0;       // round16(outputs)

  // Only Kernel::Scalar and Kernel::Avx2 have a layout.
  static PackedLayer create(const Layer& layer, Kernel kernel);
};

// How Kernel::Avx2 runs. Plain: the AVX2 multiply-adds of int16 pairs over
// weights_i16. Avx512Vnni: 512-bit dot products of unsigned by signed bytes
// over a VnniLayer per layer, where the processor has them. The integers are
// the same either way.
enum class Avx2Variant : uint8_t { Plain, Avx512Vnni };

// A layer in the layout of the Avx512Vnni variant, built beside its PackedLayer.
// Every 64 weight bytes feed one 512-bit dot product: a hidden layer packs 16
// outputs by 4 inputs (a quad) into them, the last layer, which is narrow,
// 8 outputs by 8 inputs (an octet), so that fewer of its lanes are padding.
struct VnniLayer {
  static constexpr uint64_t kHiddenStep = 4;  // inputs per lane and step
  static constexpr uint64_t kOutputStep = 8;

  // padded_outputs accumulator starts: the bias, plus the rounding term
  // 2^(shift - 1) of a hidden layer, less 128 times the sum of the output's
  // weights where the inputs are offset (see offset_inputs); 0 for padding.
  std::vector<int32_t> starts;
  // With n = 64 / step outputs per group: 64 entries per (group g of n outputs,
  // step p of `step` inputs) at (g * padded_inputs / step + p) * 64: W(o, step * p)
  // to W(o, step * p + step - 1) for the group's outputs o in order.
  std::vector<int8_t> weights;
  uint64_t step = 0;            // kHiddenStep or, for the last layer, kOutputStep
  uint64_t steps = 0;           // ceil(inputs / step): the steps past it hold zero weights only
  bool offset_inputs = false;   // layer 0: its int8 inputs x enter as the unsigned bytes x + 128

  static VnniLayer create(const Layer& layer, bool first);
};

class NetworkError {
 public:
  enum class Kind : uint8_t {
    LayerCount,
    LayerWidth,
    LayerChain,
    LayerShape,
    LayerActivation,
    LayerShift,
    AccumulatorBound,
    Malformed,
  };

  static NetworkError layer_count(uint64_t count) { return NetworkError(Kind::LayerCount, 0, count); }
  static NetworkError layer_width(uint64_t layer, uint64_t width) {
    return NetworkError(Kind::LayerWidth, layer, width);
  }
  static NetworkError layer_chain(uint64_t layer, uint64_t inputs, uint64_t previous_outputs) {
    return NetworkError(Kind::LayerChain, layer, inputs, previous_outputs);
  }
  static NetworkError layer_shape(uint64_t layer) { return NetworkError(Kind::LayerShape, layer); }
  static NetworkError layer_activation(uint64_t layer) { return NetworkError(Kind::LayerActivation, layer); }
  static NetworkError layer_shift(uint64_t layer, uint8_t shift) {
    return NetworkError(Kind::LayerShift, layer, shift);
  }
  static NetworkError accumulator_bound(uint64_t layer) { return NetworkError(Kind::AccumulatorBound, layer); }
  // reason: "truncated", "layer width out of range" or "unknown activation".
  static NetworkError malformed(std::string_view reason) {
    NetworkError e(Kind::Malformed);
    e.reason_ = reason;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string display() const;

  friend bool operator==(const NetworkError&, const NetworkError&) = default;

 private:
  explicit NetworkError(Kind kind, uint64_t layer = 0, uint64_t value = 0, uint64_t previous = 0)
      : kind_(kind), layer_(layer), value_(value), previous_(previous) {}

  Kind kind_;
  uint64_t layer_;     // 0-based layer index
  uint64_t value_;     // the count, width, inputs or shift
  uint64_t previous_;  // LayerChain: the previous layer's outputs
  std::string_view reason_;
};

// The activations of one evaluation task, reused from call to call; both
// vectors only grow.
struct NetworkScratch {
  std::vector<int8_t> current;
  std::vector<int8_t> spare;
};

class Network {
 public:
  const std::vector<Layer>& layers() const { return layers_; }
  const std::vector<PackedLayer>& packed() const { return packed_; }
  Kernel kernel() const { return kernel_; }
  Avx2Variant variant() const { return variant_; }  // Plain for Kernel::Scalar
  const std::vector<VnniLayer>& vnni() const { return vnni_; }  // one per layer for Avx512Vnni, else empty
  uint64_t input_stride() const { return packed_.front().padded_inputs; }
  uint64_t outputs() const { return layers_.back().outputs; }

  // Reads batch input rows input_stride() values apart and writes batch rows
  // of outputs() values with no gap; entries past batch * outputs() are left
  // alone. Input values past the first layer's inputs do not matter.
  void forward(std::span<const int8_t> input, uint64_t batch, NetworkScratch& scratch,
               std::span<int32_t> output) const;

 private:
  friend std::expected<Network, NetworkError> build_network(std::vector<Layer> layers, Kernel kernel,
                                                            Avx2Variant variant);
  Network() = default;

  std::vector<Layer> layers_;
  std::vector<PackedLayer> packed_;
  std::vector<VnniLayer> vnni_;
  Kernel kernel_ = Kernel::Scalar;
  Avx2Variant variant_ = Avx2Variant::Plain;
};

// Reads a network section; the count is the section's length in bytes.
// Bytes after the section are not looked at.
std::expected<std::pair<Network, uint64_t>, NetworkError> parse_network(std::span<const uint8_t> bytes);

// Validates the layers and packs them; a kernel other than Avx2, or Avx2 on a
// processor without it, becomes Scalar. Kernel::Avx2 runs the fastest variant
// the processor has.
std::expected<Network, NetworkError> build_network(std::vector<Layer> layers, Kernel kernel);

// The same with the variant of Kernel::Avx2 named, for tests and benchmarks:
// Avx512Vnni on a processor without it becomes Plain.
std::expected<Network, NetworkError> build_network(std::vector<Layer> layers, Kernel kernel, Avx2Variant variant);

// Avx2 where the processor has it, Scalar elsewhere or when QUVEN_KERNEL is
// exactly "scalar". The variable is read at every call.
Kernel choose_kernel();

std::optional<Kernel> parse_kernel_name(std::string_view name);

}  // namespace quven
