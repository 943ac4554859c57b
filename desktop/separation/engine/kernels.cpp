/*
 * Computes the inner loops of a neural network over float arrays: row exponentials with their
 * reciprocal sums, GELU, shifted moments, scale-and-shift followed by GELU, and gated rows with
 * optional scaling and residual. Each kernel exists in a portable scalar form and, on x86, in an
 * AVX2/FMA form working on eight floats at a time. The public functions at the end choose between
 * them on every call by reading one process-wide atomic setting, which starts at the best form the
 * CPU supports. The two forms agree closely but not bit for bit, since the vector one uses its own
 * exp and erf approximations.
 */
#include "separation/engine/kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace dubloom::separation::engine::kernels {
namespace {

// Both features are required because the vector forms are compiled for AVX2 and FMA together; a
// CPU with just one of them gets the portable forms.
Isa detect() {
#if defined(__x86_64__) || defined(__i386__)
  // Needed before the feature queries if this runs ahead of the static constructors; repeating it
  // is harmless.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
#endif
  return Isa::portable;
}

// A function-local static is initialised on first use and thread-safely, so kernels can also be
// called from another file's static initialisers.
std::atomic<Isa>& current() {
  static std::atomic<Isa> isa{best_isa()};
  return isa;
}

// erf(x) ≈ x · P(x²) / Q(x²) for |x| ≤ 4 (beyond, erf is ±1 in single precision); a rational
// least-squares fit, within 4e-7 of erf.
constexpr float ERF_P[] = {1.128378977e+00f, 1.962507560e-01f, 5.346767092e-02f, 4.003705601e-03f, 2.880399706e-04f,
                           1.974783209e-06f};
constexpr float ERF_Q[] = {1.000000000e+00f, 5.072538638e-01f, 1.164771212e-01f, 1.544455036e-02f, 1.216368766e-03f,
                           3.748029248e-05f};
// Coefficients are stored lowest power first, so entry k multiplies x^(2k) and the evaluation
// loops run from the last entry down.
constexpr int ERF_P_TERMS = sizeof ERF_P / sizeof ERF_P[0], ERF_Q_TERMS = sizeof ERF_Q / sizeof ERF_Q[0];

// ---- Portable forms ------------------------------------------------------------------------

float gelu_one(float x) { return 0.5f * x * (1.0f + std::erf(x * float(M_SQRT1_2))); }
// For very negative x the exponential overflows to infinity and the quotient becomes 0, the
// correct limit.
float sigmoid_one(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Subtracting the row's maximum first makes the largest exponential exactly 1, so nothing
// overflows and the sum of a finite row is at least 1. The row {1, 3} has top 3, becomes about
// {0.135, 1}, and gets the inverse sum 1 / 1.135 ≈ 0.881. The maximum needs a pass of its own
// because the second pass overwrites the values.
void exp_rows_portable(float* data, std::int64_t rows, std::int64_t width, std::int64_t stride, float* inverse_sums) {
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = data + r * stride;
    float top = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < width; ++i) top = std::max(top, row[i]);
    float sum = 0;
    for (std::int64_t i = 0; i < width; ++i) sum += row[i] = std::exp(row[i] - top);
    inverse_sums[r] = 1.0f / sum;
  }
}

void gelu_portable(float* data, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) data[i] = gelu_one(data[i]);
}

// With n values, the mean is shift + s1/n and the variance s2/n − (s1/n)². For {10, 12} and shift
// 10, s1 = 2 and s2 = 4, giving mean 11 and variance 1. A shift near the mean keeps the
// differences small, so little precision is lost in that subtraction.
void moments_portable(const float* item, std::int64_t n, float shift, double& s1, double& s2) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = double(item[i] - shift);
    s1 += d;
    s2 += d * d;
  }
}

void affine_gelu_portable(float* item, std::int64_t channels, std::int64_t length, const float* scale,
                          const float* shift) {
  for (std::int64_t c = 0; c < channels; ++c) {
    float* row = item + c * length;
    for (std::int64_t t = 0; t < length; ++t) row[t] = gelu_one(row[t] * scale[c] + shift[c]);
  }
}

void glu_portable(const GluRows& j) {
  for (std::int64_t r = 0; r < j.rows; ++r) {
    const float* a = j.values + r * j.length;
    const float* g = j.gates + r * j.length;
    float* o = j.out + r * j.out_stride;
    for (std::int64_t t = 0; t < j.length; ++t) {
      float x = a[t], y = g[t];
      // A non-null value_scale switches on all four affine arrays, so value_shift, gate_scale and
      // gate_shift must then be set too.
      if (j.value_scale) x = x * j.value_scale[r] + j.value_shift[r], y = y * j.gate_scale[r] + j.gate_shift[r];
      float v = x * sigmoid_one(y);
      if (j.layer_scale) v *= j.layer_scale[r];
      if (j.residual) v = j.residual[r * j.residual_stride + t] + v;
      o[t] = v;
    }
  }
}

// ---- AVX2 forms ----------------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
#define AVX2 __attribute__((target("avx2,fma")))

// exp(x) for x ≥ about −87.3 (smaller x give about 1e-38 instead of less), within 2 ulp: x = n·ln 2
// + r with |r| ≤ ln 2 / 2, exp(r) by a polynomial of degree 7, 2^n by the exponent bits.
AVX2 inline __m256 exp8(__m256 x) {
  // The clamp keeps n between −126 and 127, so the biased exponent built below stays within 1 to
  // 254, the range of normal floats. Above the upper bound the result stays near 2.4e38 instead of
  // becoming infinite.
  x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f)), _mm256_set1_ps(-87.3365478515625f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts, a short constant whose product with n is exact and a small
  // correction, so r stays accurate for large n. For x = 10, n = 14 and r ≈ 0.296.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  // The last step adds r and 1 separately from p·r², so the dominant terms suffer little rounding.
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Writes 2^n directly as a float: n = 14 puts 141 in the exponent field, which is 16384, and
  // 1.3444 · 16384 ≈ 22026 = exp(10).
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

AVX2 inline __m256 erf8(__m256 x) {
  const __m256 limit = _mm256_set1_ps(4.0f);
  // The fit holds only up to |x| = 4; outside it the ratio would drift away from ±1, so x is held
  // at the limit.
  x = _mm256_max_ps(_mm256_min_ps(x, limit), _mm256_sub_ps(_mm256_setzero_ps(), limit));
  const __m256 u = _mm256_mul_ps(x, x);
  __m256 p = _mm256_set1_ps(ERF_P[ERF_P_TERMS - 1]);
  for (int k = ERF_P_TERMS - 2; k >= 0; --k) p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(ERF_P[k]));
  __m256 q = _mm256_set1_ps(ERF_Q[ERF_Q_TERMS - 1]);
  for (int k = ERF_Q_TERMS - 2; k >= 0; --k) q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(ERF_Q[k]));
  return _mm256_div_ps(_mm256_mul_ps(x, p), q);
}

AVX2 inline __m256 gelu8(__m256 x) {
  const __m256 e = erf8(_mm256_mul_ps(x, _mm256_set1_ps(float(M_SQRT1_2))));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

AVX2 inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// The last n % 8 values go through the vector form too (masked loads and stores), so that a
// row's values do not depend on where they sit.
AVX2 inline __m256i tail_mask(std::int64_t left) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane i is all ones when i < left: left = 3 selects lanes 0, 1 and 2, and left = 0 selects
  // none.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(left)), lanes);
}

// Folds the upper half onto the lower, then the upper pair onto the lower pair, then the last two
// lanes together.
AVX2 inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

AVX2 inline float horizontal_max(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Two running maxima and two running sums let consecutive blocks proceed without waiting on each
// other; they are merged at the end of each pass. A width of 27 is handled as 16, then 8, then a
// masked tail of 3.
AVX2 void exp_rows_avx2(float* data, std::int64_t rows, std::int64_t width, std::int64_t stride, float* inverse_sums) {
  const std::int64_t whole = width / 8 * 8;
  const __m256i mask = tail_mask(width - whole);
  const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = data + r * stride;
    __m256 m0 = lowest, m1 = lowest;
    std::int64_t i = 0;
    for (; i + 16 <= whole; i += 16) {
      m0 = _mm256_max_ps(m0, _mm256_loadu_ps(row + i));
      m1 = _mm256_max_ps(m1, _mm256_loadu_ps(row + i + 8));
    }
    for (; i < whole; i += 8) m0 = _mm256_max_ps(m0, _mm256_loadu_ps(row + i));
    // A masked load fills the unused lanes with 0, which would beat a row of negative values, so
    // they are replaced by −∞ before the comparison.
    if (whole < width) m1 = _mm256_max_ps(m1, _mm256_blendv_ps(lowest, _mm256_maskload_ps(row + whole, mask),
                                                               _mm256_castsi256_ps(mask)));
    const __m256 top = _mm256_set1_ps(horizontal_max(_mm256_max_ps(m0, m1)));
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    for (i = 0; i + 16 <= whole; i += 16) {
      const __m256 e0 = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), top));
      const __m256 e1 = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i + 8), top));
      _mm256_storeu_ps(row + i, e0);
      _mm256_storeu_ps(row + i + 8, e1);
      s0 = _mm256_add_ps(s0, e0);
      s1 = _mm256_add_ps(s1, e1);
    }
    for (; i < whole; i += 8) {
      const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), top));
      _mm256_storeu_ps(row + i, e);
      s0 = _mm256_add_ps(s0, e);
    }
    if (whole < width) {
      // Unused lanes hold exp(0 − top) here and must be zeroed, or they would enter the row's sum.
      const __m256 e = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_maskload_ps(row + whole, mask), top)),
                                     _mm256_castsi256_ps(mask));
      // The masked store leaves memory past width alone, so whatever lies between rows when stride
      // exceeds width is preserved.
      _mm256_maskstore_ps(row + whole, mask, e);
      s1 = _mm256_add_ps(s1, e);
    }
    inverse_sums[r] = 1.0f / horizontal_sum(_mm256_add_ps(s0, s1));
  }
}

AVX2 void gelu_avx2(float* data, std::int64_t n) {
  const std::int64_t whole = n / 8 * 8;
  for (std::int64_t i = 0; i < whole; i += 8) _mm256_storeu_ps(data + i, gelu8(_mm256_loadu_ps(data + i)));
  if (whole < n) {
    const __m256i mask = tail_mask(n - whole);
    _mm256_maskstore_ps(data + whole, mask, gelu8(_mm256_maskload_ps(data + whole, mask)));
  }
}

// Differences are taken in single precision as in the portable form, then each group of eight is
// widened to two groups of four doubles before summing.
AVX2 void moments_avx2(const float* item, std::int64_t n, float shift, double& s1, double& s2) {
  const __m256 k = _mm256_set1_ps(shift);
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(item + i), k);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(d)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
    a0 = _mm256_add_pd(a0, lo);
    a1 = _mm256_add_pd(a1, hi);
    b0 = _mm256_fmadd_pd(lo, lo, b0);
    b1 = _mm256_fmadd_pd(hi, hi, b1);
  }
  alignas(32) double sa[4], sb[4];
  _mm256_store_pd(sa, _mm256_add_pd(a0, a1));
  _mm256_store_pd(sb, _mm256_add_pd(b0, b1));
  s1 += (sa[0] + sa[1]) + (sa[2] + sa[3]);
  s2 += (sb[0] + sb[1]) + (sb[2] + sb[3]);
  // The remaining 0 to 7 values are added by the scalar loop, which continues from the sums
  // already stored in s1 and s2.
  moments_portable(item + i, n - i, shift, s1, s2);
}

// The fused multiply-add rounds once where the portable form may round twice, so last digits can
// differ between the forms.
AVX2 void affine_gelu_avx2(float* item, std::int64_t channels, std::int64_t length, const float* scale,
                           const float* shift) {
  const std::int64_t whole = length / 8 * 8;
  const __m256i mask = tail_mask(length - whole);
  for (std::int64_t c = 0; c < channels; ++c) {
    float* row = item + c * length;
    const __m256 a = _mm256_set1_ps(scale[c]), b = _mm256_set1_ps(shift[c]);
    for (std::int64_t t = 0; t < whole; t += 8)
      _mm256_storeu_ps(row + t, gelu8(_mm256_fmadd_ps(_mm256_loadu_ps(row + t), a, b)));
    if (whole < length)
      _mm256_maskstore_ps(row + whole, mask, gelu8(_mm256_fmadd_ps(_mm256_maskload_ps(row + whole, mask), a, b)));
  }
}

// Switches and broadcast constants for one output row, prepared once so that the full blocks and
// the tail share the same arithmetic.
struct GluRow {
  bool affine, scaled, summed;
  __m256 xs, xb, ys, yb, ls;
};

// Lanes of rest count only when summed is set; callers pass zeros otherwise.
AVX2 inline __m256 glu8(const GluRow& k, __m256 x, __m256 y, __m256 rest) {
  if (k.affine) x = _mm256_fmadd_ps(x, k.xs, k.xb), y = _mm256_fmadd_ps(y, k.ys, k.yb);
  __m256 v = _mm256_mul_ps(x, sigmoid8(y));
  if (k.scaled) v = _mm256_mul_ps(v, k.ls);
  return k.summed ? _mm256_add_ps(rest, v) : v;
}

AVX2 void glu_avx2(const GluRows& j) {
  const std::int64_t whole = j.length / 8 * 8;
  const __m256i mask = tail_mask(j.length - whole);
  const bool affine = j.value_scale != nullptr;
  for (std::int64_t r = 0; r < j.rows; ++r) {
    const float* a = j.values + r * j.length;
    const float* g = j.gates + r * j.length;
    const float* res = j.residual ? j.residual + r * j.residual_stride : nullptr;
    float* o = j.out + r * j.out_stride;
    // Optional arrays may be null, so each is indexed only when present; the neutral 1 and 0
    // merely fill fields whose switch is off.
    const GluRow k{affine,
                   j.layer_scale != nullptr,
                   res != nullptr,
                   _mm256_set1_ps(affine ? j.value_scale[r] : 1.0f),
                   _mm256_set1_ps(affine ? j.value_shift[r] : 0.0f),
                   _mm256_set1_ps(affine ? j.gate_scale[r] : 1.0f),
                   _mm256_set1_ps(affine ? j.gate_shift[r] : 0.0f),
                   _mm256_set1_ps(j.layer_scale ? j.layer_scale[r] : 1.0f)};
    for (std::int64_t t = 0; t < whole; t += 8)
      _mm256_storeu_ps(o + t, glu8(k, _mm256_loadu_ps(a + t), _mm256_loadu_ps(g + t),
                                   res ? _mm256_loadu_ps(res + t) : _mm256_setzero_ps()));
    // The masked loads keep the tail from reading past the end of a row, and the masked store from
    // writing past it.
    if (whole < j.length)
      _mm256_maskstore_ps(o + whole, mask,
                          glu8(k, _mm256_maskload_ps(a + whole, mask), _mm256_maskload_ps(g + whole, mask),
                               res ? _mm256_maskload_ps(res + whole, mask) : _mm256_setzero_ps()));
  }
}
#undef AVX2
#endif

bool avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // Relaxed order is enough because the setting guards no other data; a kernel reads it once per
  // call and finishes in the form it picked.
  return current().load(std::memory_order_relaxed) == Isa::avx2;
#else
  return false;
#endif
}

}  // namespace

// The CPU is queried once and the answer kept, so later calls are cheap.
Isa best_isa() {
  static const Isa best = detect();
  return best;
}

Isa isa() { return current().load(); }

// A request for AVX2 on a CPU without it falls back to portable, so the vector forms are never
// selected where they cannot run. The change applies to all threads.
void use_isa(Isa isa) { current().store(isa == Isa::avx2 && best_isa() == Isa::avx2 ? Isa::avx2 : Isa::portable); }

// Leaves the rows unnormalised: multiplying row r by inverse_sums[r] completes a softmax, and the
// caller can fold that factor into later work. stride counts floats, not bytes.
void exp_rows(float* data, std::int64_t rows, std::int64_t width, std::int64_t stride, float* inverse_sums) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2()) return exp_rows_avx2(data, rows, width, stride, inverse_sums);
#endif
  exp_rows_portable(data, rows, width, stride, inverse_sums);
}

void gelu(float* data, std::int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2()) return gelu_avx2(data, n);
#endif
  gelu_portable(data, n);
}

// Adds to s1 and s2 without clearing them, so the caller must initialise both and may cover one
// data set in several calls with the same shift.
void moments(const float* data, std::int64_t n, float shift, double& s1, double& s2) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2()) return moments_avx2(data, n, shift, s1, s2);
#endif
  moments_portable(data, n, shift, s1, s2);
}

// Works in place on channels stored back to back, each length floats long, with one scale and one
// shift per channel.
void affine_gelu(float* item, std::int64_t channels, std::int64_t length, const float* scale, const float* shift) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2()) return affine_gelu_avx2(item, channels, length, scale, shift);
#endif
  affine_gelu_portable(item, channels, length, scale, shift);
}

// values and gates are packed at length floats per row, while out and residual each follow their
// own stride.
void glu(const GluRows& job) {
#if defined(__x86_64__) || defined(__i386__)
  if (avx2()) return glu_avx2(job);
#endif
  glu_portable(job);
}

}  // namespace dubloom::separation::engine::kernels
