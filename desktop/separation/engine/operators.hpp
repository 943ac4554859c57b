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

// The fused forms below take float tensors on the CPU (others go to the runtime's operators) and
// split their work over the runtime's threads; inside a parallel region they run on the
// calling thread.

// gelu(x) (erf form) in place; x contiguous.
torch::Tensor gelu_in_place(torch::Tensor x);

// glu(x, 1) of x [B, 2C, ...] in one pass.
torch::Tensor channel_glu(const torch::Tensor& x);

// gelu(group_norm(x, 1, weight, bias, eps)) in place, x [B, C, ...] contiguous: one pass for the
// statistics, one for the rest.
torch::Tensor group_norm_gelu_(torch::Tensor x, const torch::Tensor& weight, const torch::Tensor& bias, double eps);

// out = x + layer_scale[c] · glu(group_norm(z, 1, weight, bias, eps), 1), z [B, 2C, T]
// contiguous, x and out [B, C, T] with contiguous rows (out may be x, or a view into a larger
// tensor): one pass over z for the statistics, one for the rest, no normalised copy of z.
void add_scaled_norm_glu(const torch::Tensor& z, const torch::Tensor& weight, const torch::Tensor& bias, double eps,
                         const torch::Tensor& layer_scale, const torch::Tensor& x, torch::Tensor out);

// target = softmax(scores, -1) · values, with the division by each row's sum applied to the
// product's rows (a 64-wide row instead of a 2,688-wide one). scores [n, S] with contiguous rows
// is overwritten; target [n, D] may be a view. Runs on the calling thread.
void softmax_product(torch::Tensor scores, const torch::Tensor& values, torch::Tensor target);

}  // namespace dubloom::separation::engine
