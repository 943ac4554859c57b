// Single passes over float arrays for the network's elementwise and normalising steps, each a
// fusion of what would otherwise be several runtime operators with a buffer between each two.
// Every kernel has a portable form and an AVX2/FMA form; the best one this processor runs is
// chosen once at start.
#pragma once

#include <cstdint>

namespace dubloom::separation::engine::kernels {

enum class Isa { portable, avx2 };

// The best form this processor runs, and the one in use (tests switch between them; never above
// the best).
Isa best_isa();
Isa isa();
void use_isa(Isa isa);

// Softmax without its division: each of `rows` rows of `width` values (rows `stride` apart)
// becomes exp(x - max of the row), and inverse_sums[r] the reciprocal of row r's sum. The
// caller scales whatever it computes from the row instead of the row itself.
void exp_rows(float* data, std::int64_t rows, std::int64_t width, std::int64_t stride, float* inverse_sums);

// x · Φ(x) (the erf form of GELU) over n values, in place.
void gelu(float* data, std::int64_t n);

// Sums of (value − shift) and of its square over n values, added to s1 and s2 (in double).
void moments(const float* data, std::int64_t n, float shift, double& s1, double& s2);

// GELU of value · scale[c] + shift[c] over an item of `channels` rows of `length` values, in place.
void affine_gelu(float* item, std::int64_t channels, std::int64_t length, const float* scale, const float* shift);

// Gated linear unit: `rows` rows of `length` values and as many rows of gates, both contiguous;
// each value taken as value · value_scale[r] + value_shift[r] and each gate likewise with the
// gate's (unless the scales are nullptr), the unit times layer_scale[r] (unless nullptr), added to
// `residual` (unless nullptr), written to `out`. Rows of residual and out lie `residual_stride`
// and `out_stride` apart; out may be residual.
struct GluRows {
  const float* values;
  const float* gates;
  std::int64_t rows, length;
  const float* value_scale = nullptr;
  const float* value_shift = nullptr;
  const float* gate_scale = nullptr;
  const float* gate_shift = nullptr;
  const float* layer_scale = nullptr;
  const float* residual = nullptr;
  std::int64_t residual_stride = 0;
  float* out = nullptr;
  std::int64_t out_stride = 0;
};
void glu(const GluRows& job);

}  // namespace dubloom::separation::engine::kernels
