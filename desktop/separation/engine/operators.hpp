// Faster forms of runtime operators that the network uses, each computing what the runtime's
// own operator computes (tests hold them against it).
#pragma once

#include <torch/torch.h>

#include <cstdint>

namespace dubloom::separation::engine {

// conv_transpose1d (x [B, in, L], weight [in, out, K]) or conv_transpose2d along the first
// spatial dimension (x [B, in, F, T], weight [in, out, K, 1], stride {stride, 1}), with no
// padding, output padding, groups or dilation.
torch::Tensor transposed_conv(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                              std::int64_t stride);

// group_norm with one group over tokens x [B, T, C] laid out token-major, per-channel weight
// and bias: what group_norm(x.transpose(1, 2), 1, weight, bias, eps).transpose(1, 2) gives,
// without either transposition's copy.
torch::Tensor token_group_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias, double eps);

}  // namespace dubloom::separation::engine
