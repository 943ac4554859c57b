#include "separation/engine/operators.hpp"

namespace dubloom::separation::engine {

// On this runtime a transposed convolution takes the slow path: a product per batch item, then
// a single-threaded scatter-add of overlapping columns into a zeroed output. When the kernel is
// a whole number m of strides s it is a plain convolution instead: output j·s + r takes kernel
// taps r, r + s, ..., r + (m-1)·s from inputs j, j-1, ..., j-m+1. One convolution of width m over
// the input padded by m-1 on both sides, with s·out channels (block r holds phase r's taps,
// reversed), computes every phase at once; interleaving the phases gives the output.
torch::Tensor transposed_conv(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                              std::int64_t stride) {
  const bool planar = x.dim() == 4;  // [B, in, F, T], strided along F
  const std::int64_t in = weight.size(0), out = weight.size(1), kernel = weight.size(2), m = kernel / stride;
  if (kernel % stride != 0) {
    return planar ? torch::conv_transpose2d(x, weight, bias, {stride, 1}) : torch::conv_transpose1d(x, weight, bias, stride);
  }
  // Kernel index k·s + r → [r, out, in, m-1-k].
  auto w = weight.reshape({in, out, m, stride}).flip(2).permute({3, 1, 0, 2}).reshape({stride * out, in, m});
  auto b = bias.repeat({stride});
  const std::int64_t B = x.size(0);
  if (planar) {
    auto y = torch::conv2d(x, w.unsqueeze(-1), b, 1, {m - 1, 0});  // [B, s·out, F+m-1, T]
    const std::int64_t rows = y.size(2), T = y.size(3);
    return y.view({B, stride, out, rows, T}).permute({0, 2, 3, 1, 4}).reshape({B, out, rows * stride, T});
  }
  auto y = torch::conv1d(x, w, b, 1, m - 1);  // [B, s·out, L+m-1]
  const std::int64_t frames = y.size(2);
  return y.view({B, stride, out, frames}).permute({0, 2, 3, 1}).reshape({B, out, frames * stride});
}

// One group holds every element of a batch item, so the statistics are those of a layer norm over
// the last two dimensions; the channels are the last dimension, so weight and bias broadcast.
torch::Tensor token_group_norm(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias, double eps) {
  return torch::layer_norm(x, {x.size(1), x.size(2)}, {}, {}, eps).mul_(weight).add_(bias);
}

}  // namespace dubloom::separation::engine
