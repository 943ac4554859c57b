#include "separation/engine/operators.hpp"

#include "separation/engine/kernels.hpp"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

bool fusable(const torch::Tensor& x) { return x.device().is_cpu() && x.scalar_type() == torch::kFloat; }

// Work of about 32 K values per task: smaller pieces cost more in hand-over than they save.
std::int64_t grain(std::int64_t values_per_index) {
  return std::max<std::int64_t>(1, (std::int64_t(1) << 15) / std::max<std::int64_t>(1, values_per_index));
}

const float* data_or_null(const torch::Tensor& t) { return t.defined() ? t.data_ptr<float>() : nullptr; }

// Per-channel scale and shift of one group over an item of channels × length contiguous values:
// value · scale[c] + shift[c] is the normalised value times weight[c] plus bias[c]. The moments
// are taken about the item's first value, exact enough however far the mean lies from zero, in
// double, in parallel over channels.
void group_affine(const float* item, std::int64_t channels, std::int64_t length, const float* weight, const float* bias,
                  double eps, float* scale, float* shift) {
  const std::int64_t n = channels * length;
  const float k = item[0];
  const std::int64_t g = grain(length);
  const std::int64_t parts = (channels + g - 1) / g;
  std::vector<double> s1(parts, 0.0), s2(parts, 0.0);
  at::parallel_for(0, parts, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      const std::int64_t first = p * g, last = std::min(channels, first + g);
      kernels::moments(item + first * length, (last - first) * length, k, s1[p], s2[p]);
    }
  });
  double t1 = 0, t2 = 0;
  for (std::int64_t p = 0; p < parts; ++p) t1 += s1[p], t2 += s2[p];
  const double d = t1 / double(n), mean = double(k) + d;
  const double inverse = 1.0 / std::sqrt(std::max(0.0, t2 / double(n) - d * d) + eps);
  for (std::int64_t c = 0; c < channels; ++c) {
    const double a = (weight ? double(weight[c]) : 1.0) * inverse;
    scale[c] = float(a);
    shift[c] = float((bias ? double(bias[c]) : 0.0) - mean * a);
  }
}

}  // namespace

torch::Tensor gelu_in_place(torch::Tensor x) {
  RECORD_FUNCTION("dubloom::gelu_in_place", {});  // named in the runtime's profiler traces
  if (!fusable(x) || !x.is_contiguous()) return torch::gelu_(x);
  float* p = x.data_ptr<float>();
  const std::int64_t n = x.numel(), block = std::int64_t(1) << 14;
  at::parallel_for(0, (n + block - 1) / block, grain(block), [&](std::int64_t begin, std::int64_t end) {
    kernels::gelu(p + begin * block, std::min(n, end * block) - begin * block);
  });
  return x;
}

torch::Tensor channel_glu(const torch::Tensor& x) {
  RECORD_FUNCTION("dubloom::channel_glu", {});
  if (!fusable(x) || !x.is_contiguous() || x.dim() < 2 || x.size(1) % 2) return torch::glu(x, 1);
  const std::int64_t B = x.size(0), C = x.size(1) / 2, length = x.numel() / (B * 2 * C);
  std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape[1] = C;
  auto out = torch::empty(shape, x.options());
  const float* in = x.data_ptr<float>();
  float* o = out.data_ptr<float>();
  // Tasks of whole rows: row c of an item's values with row c of its gates, C rows further on.
  at::parallel_for(0, B * C, grain(length), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end;) {
      const std::int64_t b = i / C, c = i % C, rows = std::min(end - i, C - c);
      kernels::GluRows job{.values = in + (b * 2 * C + c) * length,
                           .gates = in + (b * 2 * C + C + c) * length,
                           .rows = rows,
                           .length = length};
      job.out = o + (b * C + c) * length;
      job.out_stride = length;
      kernels::glu(job);
      i += rows;
    }
  });
  return out;
}

torch::Tensor group_norm_gelu_(torch::Tensor x, const torch::Tensor& weight, const torch::Tensor& bias, double eps) {
  RECORD_FUNCTION("dubloom::group_norm_gelu_", {});
  if (!fusable(x) || !x.is_contiguous() || x.numel() == 0) {
    auto y = torch::group_norm(x, 1, weight, bias, eps);
    return torch::gelu_(y);
  }
  const std::int64_t B = x.size(0), C = x.size(1), length = x.numel() / (B * C);
  auto w = weight.contiguous(), b = bias.contiguous();
  std::vector<float> scale(C), shift(C);
  float* p = x.data_ptr<float>();
  for (std::int64_t item = 0; item < B; ++item) {
    float* data = p + item * C * length;
    group_affine(data, C, length, data_or_null(w), data_or_null(b), eps, scale.data(), shift.data());
    at::parallel_for(0, C, grain(length), [&](std::int64_t begin, std::int64_t end) {
      kernels::affine_gelu(data + begin * length, end - begin, length, scale.data() + begin, shift.data() + begin);
    });
  }
  return x;
}

void add_scaled_norm_glu(const torch::Tensor& z, const torch::Tensor& weight, const torch::Tensor& bias, double eps,
                         const torch::Tensor& layer_scale, const torch::Tensor& x, torch::Tensor out) {
  RECORD_FUNCTION("dubloom::add_scaled_norm_glu", {});
  const bool rows_contiguous = x.dim() == 3 && out.dim() == 3 && x.stride(2) == 1 && out.stride(2) == 1;
  if (!fusable(z) || !fusable(x) || !fusable(out) || !z.is_contiguous() || z.dim() != 3 || !rows_contiguous ||
      z.numel() == 0) {
    auto y = torch::glu(torch::group_norm(z, 1, weight, bias, eps), 1);
    out.copy_(x + y.mul_(layer_scale.unsqueeze(1)));
    return;
  }
  const std::int64_t B = z.size(0), C = z.size(1) / 2, length = z.size(2);
  auto w = weight.contiguous(), b = bias.contiguous(), ls = layer_scale.contiguous();
  std::vector<float> scale(2 * C), shift(2 * C);
  const float* zp = z.data_ptr<float>();
  const float* xp = x.data_ptr<float>();
  float* op = out.data_ptr<float>();
  for (std::int64_t item = 0; item < B; ++item) {
    const float* data = zp + item * 2 * C * length;
    group_affine(data, 2 * C, length, data_or_null(w), data_or_null(b), eps, scale.data(), shift.data());
    at::parallel_for(0, C, grain(2 * length), [&](std::int64_t begin, std::int64_t end) {
      kernels::GluRows job{.values = data + begin * length,
                           .gates = data + (C + begin) * length,
                           .rows = end - begin,
                           .length = length};
      job.value_scale = scale.data() + begin;
      job.value_shift = shift.data() + begin;
      job.gate_scale = scale.data() + C + begin;
      job.gate_shift = shift.data() + C + begin;
      job.layer_scale = ls.data_ptr<float>() + begin;
      job.residual = xp + item * x.stride(0) + begin * x.stride(1);
      job.residual_stride = x.stride(1);
      job.out = op + item * out.stride(0) + begin * out.stride(1);
      job.out_stride = out.stride(1);
      kernels::glu(job);
    });
  }
}

void softmax_product(torch::Tensor scores, const torch::Tensor& values, torch::Tensor target) {
  RECORD_FUNCTION("dubloom::softmax_product", {});
  if (!fusable(scores) || scores.stride(1) != 1 || !fusable(target)) {
    torch::_softmax_out(scores, scores, -1, false);
    torch::mm_out(target, scores, values);
    return;
  }
  const std::int64_t n = scores.size(0);
  thread_local std::vector<float> inverse;
  inverse.resize(std::size_t(n));
  kernels::exp_rows(scores.data_ptr<float>(), n, scores.size(1), scores.stride(0), inverse.data());
  torch::mm_out(target, scores, values);
  target.mul_(torch::from_blob(inverse.data(), {n, 1}, scores.options()));
}

}  // namespace dubloom::separation::engine
