/*
 * Tests reading a network section, building a network from layers, and choosing a kernel and Avx2
 * variant. parse_error and build_error reduce each attempt to one string: "parsed", "built" or the
 * error's display text. Inputs are written with encode_section and the hidden and last helpers.
 * The check-order tests show which error wins when several apply, and the bound test pins the
 * accumulator limit to the unit. KernelVariable sets or clears QUVEN_KERNEL for one scope, and the
 * packing tests trace the scalar, AVX2 and VNNI weight layouts element by element.
 */
#include "quven/nn/network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "nn/network_bytes.h"
#include "quven/platform/cpu.h"

namespace quven {
namespace {

using nn_test::encode_section;
using nn_test::uniform_layer;

// What a request for Avx2 resolves to on this machine. It is also what choose_kernel returns
// unless QUVEN_KERNEL is exactly scalar.
const Kernel kBest = cpu_features().avx2 ? Kernel::Avx2 : Kernel::Scalar;

// A valid hidden layer and a valid last layer.
Layer hidden(uint64_t inputs, uint64_t outputs) { return uniform_layer(inputs, outputs, 7, 1); }
// Activation 0 marks a last layer and 1 a hidden one. Building rejects either in the other
// position.
Layer last(uint64_t inputs, uint64_t outputs) { return uniform_layer(inputs, outputs, 0, 0); }

// The consumed byte count of a success is ignored here.
std::string parse_error(const std::vector<uint8_t>& bytes) {
  auto parsed = parse_network(bytes);
  return parsed ? "parsed" : parsed.error().display();
}

// Always uses the scalar kernel, so only validation is exercised.
std::string build_error(std::vector<Layer> layers) {
  auto built = build_network(std::move(layers), Kernel::Scalar);
  return built ? "built" : built.error().display();
}

// Sets QUVEN_KERNEL (or unsets it for nullopt) for one scope.
class KernelVariable {
 public:
  // Saves the previous value before changing it. setenv and unsetenv are POSIX calls.
  explicit KernelVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv("QUVEN_KERNEL")) saved_ = old;
    if (value)
      setenv("QUVEN_KERNEL", value->c_str(), 1);
    else
      unsetenv("QUVEN_KERNEL");
  }
  // Restores the saved value, or unsets the variable if there was none, so a test that sets it
  // leaves later tests unaffected.
  ~KernelVariable() {
    if (saved_)
      setenv("QUVEN_KERNEL", saved_->c_str(), 1);
    else
      unsetenv("QUVEN_KERNEL");
  }

 private:
  // Empty when the variable was unset on entry.
  std::optional<std::string> saved_;
};

TEST(NetworkParse, ReadsLayersAndCountsTheSectionOnly) {
  Layer first = hidden(3, 2);
  first.weights = {1, -2, 3, -128, 127, 0};
  // -70000 does not fit in 16 bits, so this checks all four bias bytes and the sign.
  first.biases = {-70000, 5};
  std::vector<uint8_t> bytes = encode_section({first, last(2, 1)});
  const uint64_t section = bytes.size();
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});  // the bytes that follow are not read
  auto parsed = parse_network(bytes);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto& [network, consumed] = *parsed;
  EXPECT_EQ(consumed, section);
  // The count byte, then layer 0 with 6 header bytes, 3 * 2 weights and 2 * 4 bias bytes, then
  // layer 1 with 6 + 2 + 4.
  EXPECT_EQ(consumed, 1 + (6 + 6 + 8) + (6 + 2 + 4));
  ASSERT_EQ(network.layers().size(), 2u);
  const Layer& read = network.layers()[0];
  EXPECT_EQ(read.weights, first.weights);
  EXPECT_EQ(read.biases, first.biases);
  EXPECT_EQ(read.inputs, 3u);
  EXPECT_EQ(read.outputs, 2u);
  EXPECT_EQ(read.shift, 7);
  EXPECT_EQ(read.activation, 1);
  // round16 of 3 inputs.
  EXPECT_EQ(network.input_stride(), 16u);
  EXPECT_EQ(network.outputs(), 1u);
}

TEST(NetworkParse, MalformedSectionsInCheckOrder) {
  const std::string truncated = "malformed network encoding: truncated";
  const std::string width = "malformed network encoding: layer width out of range";
  const auto cut = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  const std::vector<uint8_t> two_layers = encode_section({hidden(4, 3), last(3, 2)});
  // Layer 0 of two_layers: 6 header bytes, 4 * 3 weights and 3 * 4 bias bytes.
  const size_t layer0_size = 6 + 12 + 12;

  EXPECT_EQ(parse_error({}), truncated);
  EXPECT_EQ(parse_error({0}), "a network needs 1 to 8 layers, got 0");
  EXPECT_EQ(parse_error({9}), "a network needs 1 to 8 layers, got 9");
  EXPECT_EQ(parse_error({1}), truncated);
  // Layer count 1, the two input-width bytes, and one of the two output-width bytes.
  EXPECT_EQ(parse_error({1, 4, 0, 3}), truncated);  // three bytes of a header
  // Widths are checked before the shift and activation bytes are looked for.
  for (uint64_t bad : {0, 257}) {
    // Five bytes hold the count and both widths but no shift, yet the width error wins. 257 fits
    // in 16 bits but exceeds 256.
    EXPECT_EQ(parse_error(cut(encode_section({last(bad, 3)}), 5)), width) << bad;
    EXPECT_EQ(parse_error(cut(encode_section({last(3, bad)}), 5)), width) << bad;
    EXPECT_EQ(parse_error(encode_section({last(bad, 3)})), width) << bad;
  }
  EXPECT_EQ(parse_error(cut(two_layers, 5)), truncated);  // no shift or activation byte
  EXPECT_EQ(parse_error(cut(two_layers, 6)), truncated);  // no activation byte
  Layer activation2 = last(4, 3);
  activation2.activation = 2;
  // Cut right after the 7-byte header. Activation 2 is rejected while reading, before the missing
  // weights are noticed.
  EXPECT_EQ(parse_error(cut(encode_section({activation2}), 7)), "malformed network encoding: unknown activation");
  // The 7 bytes are the count plus layer 0's header, followed by 11 of its 12 weight bytes.
  EXPECT_EQ(parse_error(cut(two_layers, 7 + 11)), truncated);      // inside the weights
  EXPECT_EQ(parse_error(cut(two_layers, 7 + 12 + 11)), truncated);  // inside the biases
  // Exactly layer 0, 31 bytes, with no header for layer 1.
  EXPECT_EQ(parse_error(cut(two_layers, 1 + layer0_size)), truncated);  // layer 1 missing
  EXPECT_EQ(parse_error(cut(two_layers, two_layers.size() - 1)), truncated);  // inside the last bias
  // Every layer is read before any is validated: layer 0's wrong activation
  // loses against layer 1's truncation.
  std::vector<uint8_t> both = encode_section({last(4, 3), last(3, 2)});
  EXPECT_EQ(parse_error(cut(both, both.size() - 1)), truncated);
  // last(4, 3) has activation 0 but sits in a hidden position.
  EXPECT_EQ(parse_error(both), "layer 0: invalid activation for its position");
}

TEST(NetworkParse, ValidationErrorsReachTheCaller) {
  EXPECT_EQ(parse_error(encode_section({hidden(12, 48), last(40, 6)})),
            "layer 1 expects 40 inputs but the previous layer has 48 outputs");
  // A lone layer is the last, so activation 1 is invalid there.
  EXPECT_EQ(parse_error(encode_section({hidden(4, 4)})), "layer 0: invalid activation for its position");
  Layer shifted = last(4, 2);
  shifted.shift = 25;
  EXPECT_EQ(parse_error(encode_section({hidden(3, 4), shifted})), "layer 1: shift 25 outside 0..=24");
  shifted.shift = 24;
  EXPECT_EQ(parse_error(encode_section({hidden(3, 4), shifted})), "parsed");
}

TEST(NetworkBuild, ErrorsInCheckOrder) {
  const auto with = [](Layer layer, auto change) {
    change(layer);
    return layer;
  };
  EXPECT_EQ(build_error({}), "a network needs 1 to 8 layers, got 0");
  // Eight hidden layers plus a last one make nine. Dropping one leaves the maximum of eight.
  std::vector<Layer> nine(8, hidden(2, 2));
  nine.push_back(last(2, 1));
  EXPECT_EQ(build_error(nine), "a network needs 1 to 8 layers, got 9");
  nine.erase(nine.begin());
  EXPECT_EQ(build_error(nine), "built");

  EXPECT_EQ(build_error({last(0, 2)}), "layer 0: width 0 outside 1..=256");
  EXPECT_EQ(build_error({hidden(2, 2), last(2, 257)}), "layer 1: width 257 outside 1..=256");
  // Inputs before outputs, width before chain, chain before shape, shape
  // before activation, activation before shift, shift before the bound.
  EXPECT_EQ(build_error({last(300, 0)}), "layer 0: width 300 outside 1..=256");
  // Layer 1's 5 inputs also mismatch layer 0's 3 outputs, but its zero output width is reported
  // first.
  EXPECT_EQ(build_error({hidden(2, 3), last(5, 0)}), "layer 1: width 0 outside 1..=256");
  // The missing weight would be a shape error, but the chain mismatch of 4 against 3 wins.
  EXPECT_EQ(build_error({hidden(2, 3), with(last(4, 1), [](Layer& l) { l.weights.pop_back(); })}),
            "layer 1 expects 4 inputs but the previous layer has 3 outputs");
  EXPECT_EQ(build_error({with(hidden(2, 3), [](Layer& l) { l.weights.pop_back(); }), last(3, 1)}),
            "layer 0: weight or bias count does not match its shape");
  EXPECT_EQ(build_error({with(last(2, 3), [](Layer& l) { l.biases.push_back(0); })}),
            "layer 0: weight or bias count does not match its shape");
  // A last layer with activation 1 and shift 30. The activation error wins.
  EXPECT_EQ(build_error({with(last(2, 3), [](Layer& l) { l.activation = 1, l.shift = 30; })}),
            "layer 0: invalid activation for its position");
  EXPECT_EQ(build_error({last(2, 3), last(3, 1)}), "layer 0: invalid activation for its position");
  // Shift 25 is reported ahead of a bias far past the bound.
  EXPECT_EQ(build_error({with(hidden(2, 3), [](Layer& l) { l.shift = 25, l.biases[0] = -0x7FFFFFFF; }), last(3, 1)}),
            "layer 0: shift 25 outside 0..=24");
  // All of layer 0's checks come before any of layer 1's.
  EXPECT_EQ(build_error({with(hidden(2, 3), [](Layer& l) { l.biases[2] = 1 << 30; }), last(4, 1)}),
            "layer 0: accumulator could exceed 2^30");
  // Any non-zero activation counts as ReLU for a hidden layer.
  EXPECT_EQ(build_error({with(hidden(2, 3), [](Layer& l) { l.activation = 9; }), last(3, 1)}), "built");
}

TEST(NetworkBuild, AccumulatorBoundIsExact) {
  // The rule checked is |bias| + m * S ≤ 2^30. S is the sum of |weight| over an output's row, and
  // m is 128 for layer 0 and 127 after it.
  const int64_t limit = int64_t{1} << 30;
  // Layer 0 sees inputs down to -128, so its factor is 128.
  Layer first = hidden(3, 2);
  first.weights = {-128, 127, 5, 0, 0, 0};  // S = 260 for output 0
  const int64_t s = 260;
  Layer second = last(2, 2);
  second.weights = {-128, -128, 1, 0};  // S = 256 for output 0
  const auto check = [&](int64_t bias0, int64_t bias1) {
    Layer a = first, b = second;
    a.biases[0] = static_cast<int32_t>(bias0);
    b.biases[0] = static_cast<int32_t>(bias1);
    return build_error({a, b});
  };
  // 2^30 - 33280 sits exactly at the bound and passes. One more fails, in either sign.
  EXPECT_EQ(check(limit - 128 * s, 0), "built");
  EXPECT_EQ(check(-(limit - 128 * s), 0), "built");
  EXPECT_EQ(check(limit - 128 * s + 1, 0), "layer 0: accumulator could exceed 2^30");
  EXPECT_EQ(check(-(limit - 128 * s + 1), 0), "layer 0: accumulator could exceed 2^30");
  // Later layers see 0 to 127, so their factor is 127.
  EXPECT_EQ(check(0, limit - 127 * 256), "built");
  EXPECT_EQ(check(0, -(limit - 127 * 256)), "built");
  EXPECT_EQ(check(0, limit - 127 * 256 + 1), "layer 1: accumulator could exceed 2^30");
  // |-2^31| is 2^31, whatever the weights.
  EXPECT_EQ(check(INT32_MIN, 0), "layer 0: accumulator could exceed 2^30");
  Layer zero = last(1, 1);
  zero.weights = {0};
  zero.biases = {INT32_MIN};
  // Even with zero weights, a bias of INT32_MIN exceeds the bound. A bias of exactly 2^30 is
  // allowed, so the bound is inclusive.
  EXPECT_EQ(build_error({zero}), "layer 0: accumulator could exceed 2^30");
  zero.biases = {static_cast<int32_t>(limit)};
  EXPECT_EQ(build_error({zero}), "built");
}

TEST(NetworkBuild, KernelFixUp) {
  // Each of these kernels resolves to Scalar, while Avx2 resolves to kBest.
  for (Kernel k : {Kernel::Scalar, Kernel::Neon, Kernel::NeonDot, Kernel::Wasm128})
    EXPECT_EQ(build_network({last(2, 2)}, k)->kernel(), Kernel::Scalar);
  EXPECT_EQ(build_network({last(2, 2)}, Kernel::Avx2)->kernel(), kBest);
}

TEST(NetworkBuild, Avx2RunsTheFastestVariantTheProcessorHas) {
  const Avx2Variant best = cpu_features().avx512_vnni ? Avx2Variant::Avx512Vnni : Avx2Variant::Plain;
  const std::vector<Layer> layers = {hidden(3, 20), last(20, 2)};
  const Network chosen = *build_network(layers, Kernel::Avx2);
  EXPECT_EQ(chosen.variant(), best);
  // vnni() holds one entry per layer when the Avx512Vnni variant is chosen, and none otherwise.
  EXPECT_EQ(chosen.vnni().size(), best == Avx2Variant::Avx512Vnni ? 2u : 0u);
  EXPECT_EQ(parse_network(encode_section(layers))->first.variant(), best);
  // The specified layouts are packed whatever the variant.
  EXPECT_EQ(chosen.packed()[0].weights_i16.size(), kBest == Kernel::Avx2 ? 32u * 16u : 0u);

  const Network plain = *build_network(layers, Kernel::Avx2, Avx2Variant::Plain);
  EXPECT_EQ(plain.variant(), Avx2Variant::Plain);
  EXPECT_TRUE(plain.vnni().empty());
  // The Scalar kernel forces the Plain variant even when Avx512Vnni is requested.
  const Network scalar = *build_network(layers, Kernel::Scalar, Avx2Variant::Avx512Vnni);
  EXPECT_EQ(scalar.variant(), Avx2Variant::Plain);
  EXPECT_TRUE(scalar.vnni().empty());
  // With QUVEN_KERNEL set to scalar, parsing picks Scalar and therefore the Plain variant.
  KernelVariable variable("scalar");
  EXPECT_EQ(parse_network(encode_section(layers))->first.variant(), Avx2Variant::Plain);
}

TEST(NetworkBuild, PacksBothLayouts) {
  // 18 inputs by 9 outputs: padded to 32 by 16.
  Layer layer = last(18, 9);
  for (uint64_t o = 0; o < 9; ++o) {
    layer.biases[o] = static_cast<int32_t>(1000 + o);
    // o * 18 + k - 128 gives every real weight a distinct value from -128 to 33, so any misplaced
    // weight shows.
    for (uint64_t k = 0; k < 18; ++k) layer.weights[o * 18 + k] = static_cast<int8_t>(o * 18 + k - 128);
  }
  // Padded positions read as 0.
  const auto w = [&](uint64_t o, uint64_t k) -> int { return o < 9 && k < 18 ? layer.weights[o * 18 + k] : 0; };

  const PackedLayer scalar = PackedLayer::create(layer, Kernel::Scalar);
  EXPECT_EQ(scalar.padded_inputs, 32u);
  EXPECT_EQ(scalar.padded_outputs, 16u);
  ASSERT_EQ(scalar.biases.size(), 16u);
  for (uint64_t o = 0; o < 16; ++o) EXPECT_EQ(scalar.biases[o], o < 9 ? int32_t(1000 + o) : 0);
  EXPECT_TRUE(scalar.weights_i16.empty());
  ASSERT_EQ(scalar.weights_i8.size(), 16u * 32u);
  for (uint64_t o = 0; o < 16; ++o)
    for (uint64_t k = 0; k < 32; ++k) EXPECT_EQ(scalar.weights_i8[o * 32 + k], w(o, k));

  const PackedLayer avx2 = PackedLayer::create(layer, Kernel::Avx2);
  EXPECT_EQ(avx2.biases, scalar.biases);
  EXPECT_TRUE(avx2.weights_i8.empty());
  ASSERT_EQ(avx2.weights_i16.size(), 16u * 32u);
  // Outputs go in groups of 8 and inputs in pairs. Each 16-entry block holds one input pair for 8
  // outputs, interleaved. For example, g = 1, p = 0, j = 0 gives index 256 holding w(8, 0) and
  // index 257 holding w(8, 1).
  for (uint64_t g = 0; g < 2; ++g)
    for (uint64_t p = 0; p < 16; ++p)
      for (uint64_t j = 0; j < 8; ++j) {
        const uint64_t at = (g * 16 + p) * 16 + 2 * j;
        EXPECT_EQ(avx2.weights_i16[at], w(8 * g + j, 2 * p));
        EXPECT_EQ(avx2.weights_i16[at + 1], w(8 * g + j, 2 * p + 1));
      }
}

TEST(NetworkBuild, PacksTheVnniLayouts) {
  // 18 inputs by 20 outputs: padded to 32 by 32.
  const auto make = [](uint8_t activation) {
    Layer layer = uniform_layer(18, 20, 3, activation);
    for (uint64_t o = 0; o < 20; ++o) {
      layer.biases[o] = static_cast<int32_t>(1000 * o) - 5000;
      for (uint64_t k = 0; k < 18; ++k) layer.weights[o * 18 + k] = static_cast<int8_t>(o * 18 + k - 128);
    }
    return layer;
  };
  const Layer hidden_layer = make(1);
  const auto w = [&](uint64_t o, uint64_t k) -> int { return o < 20 && k < 18 ? hidden_layer.weights[o * 18 + k] : 0; };
  struct Case {
    uint8_t activation;
    bool first;
    uint64_t step, steps, group, weights;  // group: outputs per 64 bytes
    int64_t half;                          // the rounding term of shift 3, in hidden layers only
  };
  // Hidden layers hold 4 inputs for each of 16 outputs per 64 bytes, and last layers hold 8 inputs
  // for 8 outputs. steps is 18 inputs divided by step, rounded up: 5 and 3. Outputs pad to 32 for
  // hidden layers and 24 for last ones, so weights take 32 * 32 or 24 * 32 bytes.
  for (const Case c : {Case{1, true, 4, 5, 16, 32 * 32, 4}, Case{1, false, 4, 5, 16, 32 * 32, 4},
                       Case{0, true, 8, 3, 8, 24 * 32, 0}, Case{0, false, 8, 3, 8, 24 * 32, 0}}) {
    const VnniLayer vnni = VnniLayer::create(make(c.activation), c.first);
    EXPECT_EQ(vnni.step, c.step);
    EXPECT_EQ(vnni.steps, c.steps);
    EXPECT_EQ(vnni.offset_inputs, c.first);
    ASSERT_EQ(vnni.starts.size(), 32u);
    for (uint64_t o = 0; o < 32; ++o) {
      int64_t sum = 0;
      for (uint64_t k = 0; k < 18; ++k) sum += w(o, k);
      // Each start is the bias plus the rounding term, minus 128 times the row's weight sum for a
      // first layer, whose inputs are offset. Padded outputs 20..31 start at 0.
      const int64_t start = o < 20 ? hidden_layer.biases[o] + c.half - (c.first ? 128 * sum : 0) : 0;
      EXPECT_EQ(vnni.starts[o], start) << o;
    }
    ASSERT_EQ(vnni.weights.size(), c.weights);
    // For a hidden layer, g = 1, p = 0, j = 0, t = 0 reads index 8 * 64 = 512 and expects w(16,
    // 0).
    for (uint64_t g = 0; g < c.weights / (c.group * 32); ++g)
      for (uint64_t p = 0; p < 32 / c.step; ++p)
        for (uint64_t j = 0; j < c.group; ++j)
          for (uint64_t t = 0; t < c.step; ++t)
            EXPECT_EQ(vnni.weights[(g * 32 / c.step + p) * 64 + c.step * j + t], w(c.group * g + j, c.step * p + t));
  }
}

TEST(NetworkKernel, ParsesExactNamesOnly) {
  EXPECT_EQ(parse_kernel_name("scalar"), Kernel::Scalar);
  EXPECT_EQ(parse_kernel_name("neon"), Kernel::Neon);
  EXPECT_EQ(parse_kernel_name("neon-dot"), Kernel::NeonDot);
  EXPECT_EQ(parse_kernel_name("avx2"), Kernel::Avx2);
  EXPECT_EQ(parse_kernel_name("wasm128"), Kernel::Wasm128);
  // Names are case-sensitive and untrimmed, and neon_dot is not neon-dot.
  for (const char* other : {"", "Scalar", " scalar", "scalar ", "AVX2", "neon_dot", "sse"})
    EXPECT_EQ(parse_kernel_name(other), std::nullopt) << other;
}

TEST(NetworkKernel, OnlyTheExactValueScalarChangesTheChoice) {
  const std::vector<uint8_t> section = encode_section({last(2, 2)});
  for (std::optional<std::string> value : std::vector<std::optional<std::string>>{
           std::nullopt, "avx2", "Scalar", " scalar", "", "neon", "neon-dot", "wasm128", "\xff\xfe", "sc\xe2lar"}) {
    // Constructed in each iteration, so the previous value is restored before the next one.
    KernelVariable variable(value);
    EXPECT_EQ(choose_kernel(), kBest) << value.value_or("(unset)");
    EXPECT_EQ(parse_network(section)->first.kernel(), kBest) << value.value_or("(unset)");
  }
  // Restored when the test ends, so later tests see the variable as it was.
  KernelVariable variable("scalar");
  EXPECT_EQ(choose_kernel(), Kernel::Scalar);
  EXPECT_EQ(parse_network(section)->first.kernel(), Kernel::Scalar);
}

}  // namespace
}  // namespace quven
