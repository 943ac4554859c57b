// The engine's faster operators against the runtime's own, and where its large buffers come from.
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
