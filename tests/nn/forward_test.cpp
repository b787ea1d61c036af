/*
 * Runs Network::forward on every evaluation path (Scalar, Avx2, and the Avx512Vnni variant of
 * Avx2) and compares its output with a 64-bit reference that evaluates the unpadded layers
 * directly. The fixture is parameterised by Path. SetUp skips any path the processor cannot run,
 * and build constructs the network for that path and fails if the requested kernel or variant was
 * replaced. Random networks push biases to the accumulator bound and inputs to their extremes.
 * Fixed cases pin the rounding of hidden activations, the padding of input, scratch and output
 * rows, and the errors for short buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "nn/network_bytes.h"
#include "quven/nn/network.h"
#include "quven/platform/cpu.h"
#include "quven/platform/fatal.h"

namespace quven {
namespace {

using nn_test::uniform_layer;

// The accumulator bound, 2^30. reference expects every |accumulator| to stay within it, and
// random_layers sets biases so that the worst case reaches it exactly.
constexpr int64_t kLimit = int64_t{1} << 30;

// One way of evaluating a network: a kernel and, for Kernel::Avx2, its variant.
struct Path {
  Kernel kernel;
  Avx2Variant variant;
  const char* name;
  // Scalar runs anywhere. An Avx2 path needs the avx2 feature for the Plain variant and
  // avx512_vnni for the Avx512Vnni variant.
  bool runs_here() const {
    if (kernel == Kernel::Scalar) return true;
    return variant == Avx2Variant::Plain ? cpu_features().avx2 : cpu_features().avx512_vnni;
  }
};

// Lets googletest print a parameter by its name in failure messages.
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

const Path kPaths[] = {{Kernel::Scalar, Avx2Variant::Plain, "Scalar"},
                       {Kernel::Avx2, Avx2Variant::Plain, "Avx2"},
                       {Kernel::Avx2, Avx2Variant::Avx512Vnni, "Avx512Vnni"}};

// Every test runs on every path, each against the same 64-bit reference on
// the same networks and inputs, so the paths agree with each other too.
class NetworkForward : public testing::TestWithParam<Path> {
 public:
  void SetUp() override {
    // Skipping from SetUp also skips the test body, so a missing instruction set shows as skipped
    // rather than failed.
    if (!GetParam().runs_here()) GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }

  // Static so that free helpers such as expect_reference can call it; GetParam is static in
  // googletest. Checking the kernel and variant catches a build that falls back to another path,
  // which would otherwise compare the wrong code against the reference.
  static Network build(std::vector<Layer> layers) {
    auto network = build_network(std::move(layers), GetParam().kernel, GetParam().variant);
    EXPECT_TRUE(network.has_value());
    EXPECT_EQ(network->kernel(), GetParam().kernel);
    EXPECT_EQ(network->variant(), GetParam().variant);
    return std::move(*network);
  }
};

// Uses a fresh scratch each time. The output holds batch rows of exactly outputs() values, with no
// padding.
std::vector<int32_t> run(const Network& network, const std::vector<int8_t>& input, uint64_t batch) {
  NetworkScratch scratch;
  std::vector<int32_t> output(batch * network.outputs());
  network.forward(input, batch, scratch, output);
  return output;
}

// The evaluation written out on the unpadded layers in 64 bits, checking on
// the way that no accumulator leaves the range the bound promises.
std::vector<int32_t> reference(const std::vector<Layer>& layers, const std::vector<int8_t>& input, uint64_t batch) {
  // Input rows are padded to a multiple of 16 bytes: 5 inputs give a stride of 16, and 20 give 32.
  // Only the first inputs bytes of each row are read, so padding never reaches the reference.
  const uint64_t stride = round16(layers[0].inputs);
  std::vector<int32_t> output;
  for (uint64_t r = 0; r < batch; ++r) {
    std::vector<int64_t> x(input.begin() + r * stride, input.begin() + r * stride + layers[0].inputs);
    for (size_t i = 0; i < layers.size(); ++i) {
      const Layer& layer = layers[i];
      std::vector<int64_t> y(layer.outputs);
      for (uint64_t o = 0; o < layer.outputs; ++o) {
        int64_t acc = layer.biases[o];
        // Weights are row-major, one row of inputs weights per output.
        for (uint64_t k = 0; k < layer.inputs; ++k) acc += layer.weights[o * layer.inputs + k] * x[k];
        // The check comes before the shift because the bound applies to the raw sum of bias and
        // products.
        EXPECT_LE(std::abs(acc), kLimit);
        // Hidden layers round, shift and clamp to 0..127. The last layer passes its raw
        // accumulator through, whatever its shift.
        if (i + 1 < layers.size()) {
          // Rounds half up. With shift 7, 63 becomes (63+64)>>7 = 0 and 64 becomes 1, while -64
          // gives 0 and stays 0 after the clamp.
          if (layer.shift > 0) acc = (acc + (int64_t{1} << (layer.shift - 1))) >> layer.shift;
          acc = std::clamp<int64_t>(acc, 0, 127);
        }
        y[o] = acc;
      }
      x = std::move(y);
    }
    // Rows are appended unpadded, matching the layout of run's output.
    output.insert(output.end(), x.begin(), x.end());
  }
  return output;
}

// Keeps the low 8 bits of a 32-bit draw, giving any value from -128 to 127.
int8_t random_i8(std::mt19937& rng) { return static_cast<int8_t>(rng()); }

// Random weights, biases at or near the accumulator bound, random shifts.
std::vector<Layer> random_layers(std::mt19937& rng, const std::vector<uint64_t>& widths) {
  std::vector<Layer> layers;
  // n+1 widths give n layers. Only the last layer gets activation 0, and each shift is drawn from
  // 0..24.
  for (size_t i = 0; i + 1 < widths.size(); ++i) {
    const bool last = i + 2 == widths.size();
    Layer layer = uniform_layer(widths[i], widths[i + 1], static_cast<uint8_t>(rng() % 25), last ? 0 : 1);
    const int mode = rng() % 3;  // full-range, small or sparse extreme weights
    for (int8_t& w : layer.weights)
      w = mode == 0 ? random_i8(rng) : mode == 1 ? static_cast<int8_t>(rng() % 9 - 4) : rng() % 4 ? 0 : rng() % 2 ? 127 : -128;
    // The largest input magnitude a layer can see. Layer 0 reads raw int8 input down to -128, and
    // later layers read activations clamped to 0..127.
    const int64_t m = i == 0 ? 128 : 127;
    for (uint64_t o = 0; o < layer.outputs; ++o) {
      int64_t sum = 0;
      for (uint64_t k = 0; k < layer.inputs; ++k) sum += std::abs(int{layer.weights[o * layer.inputs + k]});
      // The largest |bias| that keeps |bias| + m * sum within kLimit. It stays positive: the worst
      // sum, 256 weights of magnitude 128, times 128 is about 4.2 million, far below 2^30.
      const int64_t room = kLimit - m * sum;
      const int64_t pick = rng() % 4;
      // Picks the bound itself, its negation, a uniform value in [-room, room], or a small bias
      // within ±1000.
      const int64_t bias = pick == 0 ? room : pick == 1 ? -room : pick == 2 ? int64_t(rng() % (2 * room + 1)) - room
                                                                             : int64_t(rng() % 2001) - 1000;
      layer.biases[o] = static_cast<int32_t>(bias);
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

// Rows of uniform values, of -128 or 127 throughout, or signed to drive one
// output of layer 0 to its extreme; the padding holds garbage.
std::vector<int8_t> random_input(std::mt19937& rng, const Layer& first, uint64_t batch) {
  const uint64_t stride = round16(first.inputs);
  std::vector<int8_t> input(batch * stride);
  for (uint64_t r = 0; r < batch; ++r) {
    // Mode 0 draws each byte, and modes 1 and 2 fill the row with -128 or 127. Mode 3 puts -128
    // where output o's weight is negative and 127 elsewhere, so every product for that output is
    // non-negative.
    const int mode = rng() % 4;
    const uint64_t o = rng() % first.outputs;
    for (uint64_t k = 0; k < stride; ++k) {
      int8_t& x = input[r * stride + k];
      // Padding bytes are random in every mode, so a kernel that read them would disagree with the
      // reference.
      if (k >= first.inputs || mode == 0)
        x = random_i8(rng);
      else if (mode == 1 || mode == 2)
        x = mode == 1 ? -128 : 127;
      else
        x = first.weights[o * first.inputs + k] < 0 ? -128 : 127;
    }
  }
  return input;
}

void expect_reference(std::mt19937& rng, const std::vector<Layer>& layers, uint64_t batch) {
  const std::vector<int8_t> input = random_input(rng, layers[0], batch);
  // Builds a fresh network for each call. ASSERT stops the calling test at the first batch that
  // disagrees.
  ASSERT_EQ(run(NetworkForward::build(layers), input, batch), reference(layers, input, batch)) << "batch " << batch;
}

TEST_P(NetworkForward, RandomShapesAtTheBound) {
  std::mt19937 rng(2101);
  // Widths at and around multiples of 8, 16 and 32, plus the largest allowed width, 256.
  const uint64_t edges[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 48, 255, 256};
  for (int n = 0; n < 300; ++n) {
    // Two to nine widths, so one to eight layers.
    std::vector<uint64_t> widths(2 + rng() % 8);
    // One width in three comes from edges. The rest are uniform in 1..256 or, half the time, in
    // 1..40.
    for (uint64_t& w : widths) w = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : 1 + rng() % (rng() % 2 ? 256 : 40);
    const std::vector<Layer> layers = random_layers(rng, widths);
    // Random batches reach every remainder of the kernels' row blocks.
    for (uint64_t batch : {uint64_t{0}, uint64_t{1}, uint64_t{7}, 2 + rng() % 23}) expect_reference(rng, layers, batch);
    // Every twentieth network (15 of the 300) also runs a batch of 512.
    if (n % 20 == 0) expect_reference(rng, layers, 512);
  }
}

TEST_P(NetworkForward, ProductionShapes) {
  std::mt19937 rng(2102);
  struct Shape {
    uint64_t inputs;
    uint8_t shift0, shift1;
  };
  // Both shapes keep the inputs->48->48->6 chain and fix the hidden shifts, overriding the random
  // ones.
  for (const Shape shape : {Shape{12, 7, 4}, Shape{30, 6, 5}})
    for (int n = 0; n < 10; ++n) {
      std::vector<Layer> layers = random_layers(rng, {shape.inputs, 48, 48, 6});
      layers[0].shift = shape.shift0;
      layers[1].shift = shape.shift1;
      for (uint64_t batch : {0, 1, 7, 512}) expect_reference(rng, layers, batch);
    }
}

TEST_P(NetworkForward, HiddenRounding) {
  struct Case {
    uint8_t shift;
    int32_t accumulator;
    int32_t activation;
  };
  // With shift 7, 191 gives (191+64)>>7 = 1 and 192 gives 2. 16319 rounds to 127, while 16320
  // rounds to 128 and is clamped to 127. Shift 0 only clamps. Shift 24 rounds 2^23 up to 1 and
  // 2^23-1 down to 0.
  const Case cases[] = {{7, 63, 0},     {7, 64, 1},       {7, 191, 1},       {7, 192, 2}, {7, -1, 0},
                        {7, -64, 0},    {7, 16319, 127},  {7, 16320, 127},   {7, 1 << 29, 127},
                        {0, 0, 0},      {0, 5, 5},        {0, 127, 127},     {0, 128, 127}, {0, -3, 0},
                        {24, 1 << 23, 1}, {24, (1 << 23) - 1, 0}};
  for (const Case& c : cases) {
    // Hidden accumulator = bias; the last layer passes the activation on.
    std::vector<Layer> layers = {uniform_layer(1, 1, c.shift, 1, 0, c.accumulator), uniform_layer(1, 1, 0, 0)};
    // One row: a width of 1 is padded to 16 bytes.
    std::vector<int8_t> input(16, 99);
    EXPECT_EQ(run(build(layers), input, 1), std::vector<int32_t>{c.activation})
        << "shift " << int(c.shift) << ", accumulator " << c.accumulator;
  }
}

TEST_P(NetworkForward, OneLayerIsRawAndUsesNoScratch) {
  Layer layer = uniform_layer(3, 2, 24, 0);  // the last layer's shift is never applied
  layer.weights = {1, -2, 3, 100, 0, -100};
  layer.biases = {-1000, 7};
  // Two rows of stride 16. The 5s after row 0's three inputs are padding.
  const std::vector<int8_t> input = {1, 2, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,  // row 0
                                     -128, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  NetworkScratch scratch;
  std::vector<int32_t> output(5, 42);
  build({layer}).forward(input, 2, scratch, output);
  // Row 0 is -1000 + 1 - 4 + 9 and 7 + 100 + 0 - 300. Row 1 is -1000 - 128 - 254 and 7 - 12800.
  // The fifth slot keeps 42, so forward writes only batch * outputs values.
  EXPECT_EQ(output, (std::vector<int32_t>{-1000 + 6, 7 + 100 - 300, -1000 - 128 - 254, 7 - 12800, 42}));
  // With one layer, input goes straight to output, so the scratch buffers are never touched.
  EXPECT_TRUE(scratch.current.empty());
  EXPECT_TRUE(scratch.spare.empty());
}

TEST_P(NetworkForward, HiddenRowsArePaddedToSixteenAndOutputRowsAreNot) {
  std::mt19937 rng(48);
  std::vector<Layer> layers = random_layers(rng, {12, 40, 6});
  layers[0].shift = 12;
  // A last layer whose weights are 0 except for a diagonal of 1s, with bias 0, copies its input.
  // reference on {layer 0, identity} therefore returns layer 0's activations.
  Layer identity = uniform_layer(40, 40, 0, 0, 0);
  for (uint64_t o = 0; o < 40; ++o) identity.weights[o * 40 + o] = 1;
  const uint64_t batch = 5;
  const std::vector<int8_t> input = random_input(rng, layers[0], batch);
  const std::vector<int32_t> hidden = reference({layers[0], identity}, input, batch);
  const std::vector<int32_t> expected = reference(layers, input, batch);
  NetworkScratch scratch;
  scratch.current.assign(1000, 99);  // a larger buffer is kept, not shrunk
  // One spare slot after the 5 * 6 outputs, which must keep -7.
  std::vector<int32_t> output(batch * 6 + 1, -7);
  build(layers).forward(input, batch, scratch, output);
  EXPECT_EQ(std::vector<int32_t>(output.begin(), output.end() - 1), expected);
  EXPECT_EQ(output.back(), -7);
  ASSERT_EQ(scratch.current.size(), 1000u);
  // Hidden rows in scratch are 48 wide (40 rounded up to 16), and their 8 padding entries are 0.
  for (uint64_t r = 0; r < batch; ++r)
    for (uint64_t o = 0; o < 48; ++o)
      EXPECT_EQ(scratch.current[r * 48 + o], o < 40 ? hidden[r * 40 + o] : 0) << r << " " << o;
}

TEST_P(NetworkForward, PaddingInputsDoNotMatter) {
  std::mt19937 rng(16);
  const std::vector<Layer> layers = random_layers(rng, {5, 20, 3});
  std::vector<int8_t> input = random_input(rng, layers[0], 9);
  std::vector<int8_t> zeroed = input;
  for (uint64_t i = 0; i < zeroed.size(); ++i)
    if (i % 16 >= 5) zeroed[i] = 0;
  const Network network = build(layers);
  EXPECT_EQ(run(network, input, 9), run(network, zeroed, 9));
}

TEST_P(NetworkForward, BatchOfZeroAndShortBuffers) {
  const std::vector<Layer> layers = {uniform_layer(20, 8, 3, 1), uniform_layer(8, 3, 0, 0)};
  const Network network = build(layers);
  NetworkScratch scratch;
  // A batch of 0 with empty buffers must run without an error.
  network.forward({}, 0, scratch, {});
  std::vector<int8_t> input(32 * 2);
  std::vector<int32_t> output(3 * 2);
  // Turns a FatalError into its message so that each expectation compares one string.
  const auto message = [&](std::span<const int8_t> in, uint64_t batch, std::span<int32_t> out) -> std::string {
    try {
      network.forward(in, batch, scratch, out);
    } catch (const FatalError& e) {
      return e.message();
    }
    return "ran";
  };
  EXPECT_EQ(message(input, 2, output), "ran");
  // With 20 inputs the stride is 32, so two rows need 64 bytes and 63 is one short. Likewise, six
  // outputs are needed and five are given.
  EXPECT_EQ(message(std::span(input).first(63), 2, output), "input buffer too short");
  EXPECT_EQ(message(input, 2, std::span(output).first(5)), "output buffer too short");
  // The product 2^67 wraps to 0 in 64 bits and would pass a plain size comparison. The expected
  // message shows the overflow is caught.
  EXPECT_EQ(message(input, uint64_t{1} << 62, output), "input buffer too short");  // 32 * batch overflows
}

TEST_P(NetworkForward, CopiesEvaluateAlike) {
  std::mt19937 rng(3);
  const std::vector<Layer> layers = random_layers(rng, {30, 48, 48, 6});
  const std::vector<int8_t> input = random_input(rng, layers[0], 33);
  const Network network = build(layers);
  // A copy must keep the kernel, the variant and the results of the original.
  const Network copy = network;
  EXPECT_EQ(copy.kernel(), network.kernel());
  EXPECT_EQ(copy.variant(), network.variant());
  EXPECT_EQ(run(copy, input, 33), run(network, input, 33));
}

// Names each instance after its path, for example Paths/NetworkForward.HiddenRounding/Avx2.
INSTANTIATE_TEST_SUITE_P(Paths, NetworkForward, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quven
