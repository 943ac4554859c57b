// The engine's faster operators against the runtime's own, and where its large buffers come from.
#include "separation/engine/kernels.hpp"
#include "separation/engine/large_buffers.hpp"
#include "separation/engine/operators.hpp"

#include <c10/core/CPUAllocator.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>

namespace dubloom::separation::engine {
namespace {

struct TransposedCase {
  const char* name;
  std::vector<std::int64_t> input;  // [B, in, L] or [B, in, F, T]
  std::int64_t out, kernel, stride;
};

TEST(SeparationOperators, TransposedConvolutionMatchesTheRuntimes) {
  const TransposedCase cases[] = {
      {"waveform, kernel of two strides", {1, 24, 37}, 12, 8, 4},
      {"waveform, batch of two, one input frame", {2, 6, 1}, 4, 8, 4},
      {"waveform, kernel of three strides", {1, 5, 11}, 3, 6, 2},
      {"waveform, kernel equal to the stride", {1, 4, 9}, 2, 4, 4},
      {"waveform, kernel not a multiple of the stride", {1, 4, 9}, 2, 7, 4},
      {"spectrogram, kernel of two strides", {1, 16, 8, 13}, 8, 8, 4},
      {"spectrogram, batch of two", {2, 8, 3, 5}, 16, 8, 4},
      {"spectrogram, kernel not a multiple of the stride", {1, 4, 5, 3}, 2, 5, 2},
  };
  torch::manual_seed(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool planar = c.input.size() == 4;
    auto x = torch::randn(c.input);
    std::vector<std::int64_t> shape{c.input[1], c.out, c.kernel};
    if (planar) shape.push_back(1);
    auto weight = torch::randn(shape), bias = torch::randn({c.out});
    auto expected = planar ? torch::conv_transpose2d(x, weight, bias, {c.stride, 1})
                           : torch::conv_transpose1d(x, weight, bias, c.stride);
    auto actual = transposed_conv(x, weight, bias, c.stride);
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_TRUE(torch::allclose(actual, expected, 1e-5, 1e-5)) << (actual - expected).abs().max().item<float>();
  }
}

TEST(SeparationOperators, TokenGroupNormMatchesTheRuntimes) {
  torch::manual_seed(8);
  for (auto shape : {std::vector<std::int64_t>{1, 37, 16}, {3, 5, 8}, {2, 1, 4}}) {
    auto x = torch::randn(shape) * 3 + 1, weight = torch::randn({shape[2]}), bias = torch::randn({shape[2]});
    auto expected = torch::group_norm(x.transpose(1, 2), 1, weight, bias, 1e-5).transpose(1, 2);
    auto actual = token_group_norm(x, weight, bias, 1e-5);
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_TRUE(torch::allclose(actual, expected, 1e-5, 1e-5)) << (actual - expected).abs().max().item<float>();
  }
}

// Each fused operator against the runtime's operators it replaces, in every instruction set this
// processor runs, on widths with and without a tail of fewer than 8 values and with values far
// from zero.
class FusedOperators : public ::testing::TestWithParam<kernels::Isa> {
 protected:
  void SetUp() override {
    if (GetParam() == kernels::Isa::avx2 && kernels::best_isa() != kernels::Isa::avx2) GTEST_SKIP() << "no AVX2 here";
    kernels::use_isa(GetParam());
  }
  void TearDown() override { kernels::use_isa(kernels::best_isa()); }
};

void expect_close(const torch::Tensor& actual, const torch::Tensor& expected, double tolerance = 1e-5) {
  ASSERT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(torch::allclose(actual, expected, tolerance, tolerance)) << (actual - expected).abs().max().item<float>();
}

TEST_P(FusedOperators, GeluAndGluMatchTheRuntimes) {
  torch::manual_seed(9);
  for (auto shape : {std::vector<std::int64_t>{1, 6, 5, 21}, {2, 4, 13}, {1, 2, 1}}) {
    SCOPED_TRACE(shape.size());
    auto x = torch::randn(shape) * 4;
    x.view(-1)[0] = 30, x.view(-1)[1] = -30;  // saturated: 0 and the value itself; exp's clamps
    expect_close(gelu_in_place(x.clone()), torch::gelu(x));
    expect_close(channel_glu(x), torch::glu(x, 1));
  }
  auto wide = torch::linspace(-12, 12, 100003);  // erf's whole range, and the limit of its fit
  expect_close(gelu_in_place(wide.clone()), torch::gelu(wide), 2e-6);
}

TEST_P(FusedOperators, NormalisedGeluAndResidualGluMatchTheRuntimes) {
  torch::manual_seed(10);
  struct Shape {
    std::int64_t items, channels, length;
    float offset;
  };
  for (const Shape& s : {Shape{3, 6, 37, 0}, Shape{1, 48, 1000, 0}, Shape{2, 4, 8, 5}, Shape{1, 2, 3, -40}}) {
    SCOPED_TRACE(std::to_string(s.channels) + " channels of " + std::to_string(s.length));
    auto x = torch::randn({s.items, s.channels, s.length}) * 2 + s.offset;
    auto w = torch::randn({s.channels}), b = torch::randn({s.channels});
    expect_close(group_norm_gelu_(x.clone(), w, b, 1e-5), torch::gelu(torch::group_norm(x, 1, w, b, 1e-5)));

    auto z = torch::randn({s.items, 2 * s.channels, s.length}) * 3 + s.offset;
    auto w2 = torch::randn({2 * s.channels}), b2 = torch::randn({2 * s.channels}), scale = torch::randn({s.channels});
    auto expected = x + torch::glu(torch::group_norm(z, 1, w2, b2, 1e-5), 1) * scale.unsqueeze(1);
    auto in_place = x.clone();
    add_scaled_norm_glu(z, w2, b2, 1e-5, scale, in_place, in_place);
    expect_close(in_place, expected);
    // Into a view whose rows lie apart, from a residual that is another such view.
    auto wide = torch::zeros({s.items, 2 * s.channels + 1, s.length + 3});
    auto residual = wide.slice(1, 0, s.channels).slice(2, 1, 1 + s.length);
    residual.copy_(x);
    auto out = wide.slice(1, s.channels + 1).slice(2, 2, 2 + s.length);
    add_scaled_norm_glu(z, w2, b2, 1e-5, scale, residual, out);
    expect_close(out, expected);
    expect_close(residual, x, 0);
  }
}

TEST_P(FusedOperators, SoftmaxProductMatchesTheRuntimes) {
  torch::manual_seed(11);
  for (auto [rows, keys] : {std::pair<std::int64_t, std::int64_t>{48, 2688}, {5, 13}, {3, 1}, {1, 7}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(keys));
    auto buffer = torch::randn({rows + 2, keys + 5}) * 6;  // rows wider than the scores
    buffer[0][0] = 200;                                   // a dominant score
    auto scores = buffer.slice(0, 0, rows).slice(1, 0, keys);
    auto values = torch::randn({keys, 64});
    auto expected = torch::mm(torch::softmax(scores, -1), values);
    auto output = torch::zeros({rows, 80});
    auto target = output.slice(1, 8, 72);
    softmax_product(scores, values, target);
    expect_close(target, expected);
    EXPECT_EQ(output.slice(1, 0, 8).abs().max().item<float>(), 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(EachInstructionSet, FusedOperators,
                         ::testing::Values(kernels::Isa::portable, kernels::Isa::avx2),
                         [](const auto& info) { return info.param == kernels::Isa::avx2 ? "avx2" : "portable"; });

bool mapped(const void* data, std::size_t length) {
  unsigned char pages[4096];
  return mincore(const_cast<void*>(data), length, pages) == 0;
}

// Large buffers are handed out again after they are freed: a reused one must never be one still
// in use, a buffer made inside a scope may outlive it, and nothing freed stays mapped after the
// last scope.
TEST(LargeBuffers, ReuseNeverHandsOutALiveBufferAndBuffersOutliveTheirScope) {
  c10::Allocator* runtime = c10::GetCPUAllocator();
  constexpr std::int64_t MIB = 1 << 18;  // floats
  std::optional<torch::Tensor> outliving;
  const void* waiting = nullptr;
  {
    LargeBufferScope outer;
    EXPECT_NE(c10::GetCPUAllocator(), runtime);
    auto small = torch::full({1000}, 1.0f);
    auto a = torch::full({3 * MIB}, 2.0f), b = torch::full({5 * MIB}, 3.0f);
    const void* freed = a.data_ptr();
    a = torch::Tensor();
    {
      LargeBufferScope inner;  // nested: shares the outer one's buffers
      auto c = torch::full({3 * MIB}, 4.0f);  // the freed buffer fits exactly
      EXPECT_EQ(c.data_ptr(), freed);
      auto d = torch::full({3 * MIB}, 5.0f);  // nothing waiting fits: a new one
      EXPECT_NE(d.data_ptr(), c.data_ptr());
      EXPECT_NE(d.data_ptr(), b.data_ptr());
      EXPECT_EQ(c.sum().item<float>(), 4.0f * 3 * MIB);
      EXPECT_EQ(d.sum().item<float>(), 5.0f * 3 * MIB);
      waiting = d.data_ptr();
    }
    EXPECT_TRUE(mapped(waiting, 3 << 20));  // freed, waiting for the next request
    EXPECT_NE(c10::GetCPUAllocator(), runtime);
    EXPECT_EQ(b.sum().item<float>(), 3.0f * 5 * MIB);
    EXPECT_EQ(small.sum().item<float>(), 1000.0f);
    // More than may wait at once is freed here; every buffer is still whole until then.
    std::vector<torch::Tensor> many;
    for (int i = 0; i < 12; ++i) many.push_back(torch::full({32 * MIB}, float(i)));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(many[i][32 * MIB - 1].item<float>(), float(i));
    many.clear();
    auto again = torch::full({32 * MIB}, 6.0f);
    EXPECT_EQ(again[0].item<float>(), 6.0f);
    outliving = torch::full({6 * MIB}, 7.0f);  // larger than the 4 MiB one waiting
  }
  EXPECT_EQ(c10::GetCPUAllocator(), runtime);
  EXPECT_FALSE(mapped(waiting, 3 << 20));
  EXPECT_EQ(outliving->sum().item<float>(), 7.0f * 6 * MIB);
  const void* late = outliving->data_ptr();
  outliving.reset();  // freed after the scope: unmapped, not kept
  EXPECT_FALSE(mapped(late, 4 << 20));
  auto after = torch::full({4 * MIB}, 8.0f);
  EXPECT_EQ(after.sum().item<float>(), 8.0f * 4 * MIB);
}

}  // namespace
}  // namespace dubloom::separation::engine
