/*
 * Validates a network's layers, packs their weights into the layout of the chosen kernel, and
 * reads networks from their byte encoding. parse_network decodes each layer's header, weights and
 * biases, then hands the layers to build_network. build_network checks them one by one with
 * check_layer, settles the kernel and variant the processor can run, and builds a PackedLayer for
 * every layer, plus a VnniLayer for the Avx512Vnni variant. choose_kernel supplies the kernel for
 * parsed networks, and NetworkError carries the first problem found.
 */
#include "quven/nn/network.h"

#include <algorithm>
#include <cstdlib>

#include "quven/platform/byte_cursor.h"
#include "quven/platform/cpu.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

// Every partial sum of an accumulator stays within this bound, which leaves
// room for the rounding term (at most 2^23) below 2^31.
constexpr uint64_t kAccumulatorLimit = uint64_t{1} << 30;

constexpr std::string_view kTruncated = "truncated";

// Works in int64 so that an int32 bias of -2^31 negates without overflow.
uint64_t magnitude(int64_t v) { return static_cast<uint64_t>(v < 0 ? -v : v); }

bool width_ok(uint64_t width) { return width >= 1 && width <= kMaxLayerWidth; }

// Returns the first failed rule in this order: widths, the chain to the previous layer, vector
// sizes, activation for the position, shift, then the accumulator bound per output.
std::optional<NetworkError> check_layer(const Layer& layer, uint64_t index, const Layer* previous,
                                        bool last) {
  if (!width_ok(layer.inputs)) return NetworkError::layer_width(index, layer.inputs);
  if (!width_ok(layer.outputs)) return NetworkError::layer_width(index, layer.outputs);
  if (previous != nullptr && layer.inputs != previous->outputs)
    return NetworkError::layer_chain(index, layer.inputs, previous->outputs);
  if (layer.weights.size() != layer.inputs * layer.outputs || layer.biases.size() != layer.outputs)
    return NetworkError::layer_shape(index);
  // The last layer must have activation 0 and every other layer a nonzero one: a last layer with 1
  // or a hidden layer with 0 both fail.
  if ((layer.activation == 0) != last) return NetworkError::layer_activation(index);
  if (layer.shift > kMaxShift) return NetworkError::layer_shift(index, layer.shift);
  // Inputs of layer 0 are int8 (down to -128); later layers see 0 to 127.
  const uint64_t input_magnitude = index == 0 ? 128 : 127;
  for (uint64_t o = 0; o < layer.outputs; ++o) {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < layer.inputs; ++k) sum += magnitude(layer.weights[o * layer.inputs + k]);
    // Worst case of one output's accumulator, with every input at full magnitude and the sign of
    // its weight. For layer 0, 256 weights of 127 give 128 * 32512 = 4161536, leaving more than
    // 2^30 - 2^22 for the bias.
    if (input_magnitude * sum + magnitude(layer.biases[o]) > kAccumulatorLimit)
      return NetworkError::accumulator_bound(index);
  }
  return std::nullopt;
}

}  // namespace

std::string NetworkError::display() const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  const std::string layer = n(layer_);
  switch (kind_) {
    case Kind::LayerCount:
      return "a network needs 1 to " + n(kMaxLayers) + " layers, got " + n(value_);
    case Kind::LayerWidth:
      return "layer " + layer + ": width " + n(value_) + " outside 1..=" + n(kMaxLayerWidth);
    case Kind::LayerChain:
      return "layer " + layer + " expects " + n(value_) + " inputs but the previous layer has " + n(previous_) +
             " outputs";
    case Kind::LayerShape:
      return "layer " + layer + ": weight or bias count does not match its shape";
    case Kind::LayerActivation:
      return "layer " + layer + ": invalid activation for its position";
    case Kind::LayerShift:
      return "layer " + layer + ": shift " + n(value_) + " outside 0..=" + n(kMaxShift);
    case Kind::AccumulatorBound:
      return "layer " + layer + ": accumulator could exceed 2^30";
    case Kind::Malformed:
      return "malformed network encoding: " + std::string(reason_);
  }
  return {};
}

// Pads inputs and outputs to multiples of 16; padding biases start at 0 and the weight lambda
// returns 0 past the real shape, so padded outputs and inputs add nothing.
PackedLayer PackedLayer::create(const Layer& layer, Kernel kernel) {
  PackedLayer packed;
  packed.padded_inputs = round16(layer.inputs);
  packed.padded_outputs = round16(layer.outputs);
  packed.biases.assign(packed.padded_outputs, 0);
  std::copy(layer.biases.begin(), layer.biases.end(), packed.biases.begin());
  const uint64_t ki = packed.padded_inputs;
  const auto weight = [&](uint64_t o, uint64_t k) -> int8_t {
    return o < layer.outputs && k < layer.inputs ? layer.weights[o * layer.inputs + k] : 0;
  };
  switch (kernel) {
    case Kernel::Scalar:
      packed.weights_i8.resize(packed.padded_outputs * ki);
      for (uint64_t o = 0; o < packed.padded_outputs; ++o)
        for (uint64_t k = 0; k < ki; ++k) packed.weights_i8[o * ki + k] = weight(o, k);
      break;
    case Kernel::Avx2:
      packed.weights_i16.resize(packed.padded_outputs * ki);
      for (uint64_t g = 0; g < packed.padded_outputs / 8; ++g)
        for (uint64_t p = 0; p < ki / 2; ++p) {
          // With ki 32, group 1 and pair 3 land at (1 * 16 + 3) * 16 = 304: entries 304 to 319
          // interleave W(8..15, 6) with W(8..15, 7).
          int16_t* entry = &packed.weights_i16[(g * ki / 2 + p) * 16];
          for (uint64_t j = 0; j < 8; ++j) {
            entry[2 * j] = weight(8 * g + j, 2 * p);
            entry[2 * j + 1] = weight(8 * g + j, 2 * p + 1);
          }
        }
      break;
    // build_network passes only the kernel it settled on, which is Scalar or Avx2.
    default:
      fatal("no weight layout for this kernel");
  }
  return packed;
}

std::expected<Network, NetworkError> build_network(std::vector<Layer> layers, Kernel kernel) {
  // Asks for the fastest variant; the three-argument overload downgrades it to Plain where the
  // processor lacks it.
  return build_network(std::move(layers), kernel, Avx2Variant::Avx512Vnni);
}

std::expected<Network, NetworkError> build_network(std::vector<Layer> layers, Kernel kernel, Avx2Variant variant) {
  if (layers.empty() || layers.size() > kMaxLayers) return std::unexpected(NetworkError::layer_count(layers.size()));
  for (uint64_t i = 0; i < layers.size(); ++i) {
    const Layer* previous = i > 0 ? &layers[i - 1] : nullptr;
    if (auto error = check_layer(layers[i], i, previous, i + 1 == layers.size())) return std::unexpected(*error);
  }
  Network network;
  network.kernel_ = kernel == Kernel::Avx2 && cpu_features().avx2 ? Kernel::Avx2 : Kernel::Scalar;
  const bool vnni = network.kernel_ == Kernel::Avx2 && variant == Avx2Variant::Avx512Vnni && cpu_features().avx512_vnni;
  network.variant_ = vnni ? Avx2Variant::Avx512Vnni : Avx2Variant::Plain;
  network.packed_.reserve(layers.size());
  for (const Layer& layer : layers) network.packed_.push_back(PackedLayer::create(layer, network.kernel_));
  if (vnni) {
    network.vnni_.reserve(layers.size());
    // first is true only for layer 0, while vnni_ is still empty; that is the layer whose int8
    // inputs get offset.
    for (const Layer& layer : layers) network.vnni_.push_back(VnniLayer::create(layer, network.vnni_.empty()));
  }
  // The layers move into the network only after both packings have read them.
  network.layers_ = std::move(layers);
  return network;
}

std::expected<std::pair<Network, uint64_t>, NetworkError> parse_network(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  // Encoding: a u8 layer count, then per layer u16 inputs, u16 outputs, u8 shift, u8 activation,
  // inputs * outputs weight bytes and outputs i32 biases.
  const uint64_t count = reader.u8();
  if (reader.truncated()) return std::unexpected(NetworkError::malformed(kTruncated));
  if (count < 1 || count > kMaxLayers) return std::unexpected(NetworkError::layer_count(count));
  std::vector<Layer> layers(count);
  for (Layer& layer : layers) {
    layer.inputs = reader.u16();
    layer.outputs = reader.u16();
    if (reader.truncated()) return std::unexpected(NetworkError::malformed(kTruncated));
    // The widths are checked before the presence of the bytes that follow them.
    if (!width_ok(layer.inputs) || !width_ok(layer.outputs))
      return std::unexpected(NetworkError::malformed("layer width out of range"));
    layer.shift = reader.u8();
    layer.activation = reader.u8();
    if (reader.truncated()) return std::unexpected(NetworkError::malformed(kTruncated));
    // Only 0 and 1 are known here; whether the value fits the layer's position, the shift range
    // and the accumulator bound are left to build_network.
    if (layer.activation >= 2) return std::unexpected(NetworkError::malformed("unknown activation"));
    const auto weights = reader.bytes(layer.inputs * layer.outputs);
    layer.weights.assign(weights.begin(), weights.end());
    layer.biases.resize(layer.outputs);
    for (int32_t& bias : layer.biases) bias = reader.i32();
    // One check after the weight and bias reads covers both.
    if (reader.truncated()) return std::unexpected(NetworkError::malformed(kTruncated));
  }
  auto network = build_network(std::move(layers), choose_kernel());
  if (!network) return std::unexpected(network.error());
  // The reader's position after the last bias is the section's length.
  return std::pair{std::move(*network), reader.position()};
}

Kernel choose_kernel() {
  const Kernel best = cpu_features().avx2 ? Kernel::Avx2 : Kernel::Scalar;
  // Only the exact value "scalar" changes the choice; naming AVX2 cannot
  // force it onto a processor without it, and a value that is not UTF-8
  // cannot spell any name, so it falls to the default like any other.
  const char* value = std::getenv("QUVEN_KERNEL");
  if (value != nullptr && parse_kernel_name(value) == Kernel::Scalar) return Kernel::Scalar;
  return best;
}

// Exact, case-sensitive match; names of kernels without a layout here still parse, and
// build_network turns them into Scalar.
std::optional<Kernel> parse_kernel_name(std::string_view name) {
  if (name == "scalar") return Kernel::Scalar;
  if (name == "neon") return Kernel::Neon;
  if (name == "neon-dot") return Kernel::NeonDot;
  if (name == "avx2") return Kernel::Avx2;
  if (name == "wasm128") return Kernel::Wasm128;
  return std::nullopt;
}

}  // namespace quven
