// The engine's faster operators against the runtime's own.
#include "separation/engine/operators.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dubloom::separation::engine
