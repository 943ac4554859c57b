#include "separation/engine/separator.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <random>
#include <stdexcept>

namespace dubloom::separation::engine {

LocalSeparator::LocalSeparator(const HTDemucs& model, ForwardPass forward_pass, std::vector<int> lane_threads)
    : model_(model), forward_pass_(std::move(forward_pass)), lane_threads_(std::move(lane_threads)) {}

namespace {

// Runs the passes side by side, pass i on lane i with that lane's threads (pass 0 on the calling
// thread), and returns their results in order; the first failure is rethrown once all ended.
std::vector<torch::Tensor> run_lanes(const LocalSeparator::ForwardPass& forward_pass, const std::vector<torch::Tensor>& inputs,
                                     const std::vector<int>& lane_threads) {
  std::vector<torch::Tensor> results(inputs.size());
  if (lane_threads.empty()) {
    results[0] = forward_pass(inputs[0]);
    return results;
  }
  const int caller_threads = at::get_num_threads();
  std::vector<std::future<torch::Tensor>> others;
  for (std::size_t i = 1; i < inputs.size(); ++i)
    others.push_back(std::async(std::launch::async, [&, i] {
      c10::InferenceMode guard;                // the mode and the thread count are per thread
      at::set_num_threads(lane_threads[i]);
      return forward_pass(inputs[i]);
    }));
  std::exception_ptr failure;
  // Setting the count rebuilds part of the runtime's thread pools: only when it changes.
  auto set_threads = [](int n) {
    if (at::get_num_threads() != n) at::set_num_threads(n);
  };
  try {
    set_threads(lane_threads[0]);
    results[0] = forward_pass(inputs[0]);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    try {
      results[i] = others[i - 1].get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  set_threads(caller_threads);  // after every lane: the setting also seeds new threads
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace

std::int64_t LocalSeparator::random_offset(std::int64_t max_shift) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, max_shift)(generator);
}

void LocalSeparator::separate(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                              const ProgressCallback& progress, const OutputSink& output) const {
  const auto& config = model_.config();
  const int S = int(config.sources.size());
  const int C = channels;
  if (C != config.audio_channels) throw std::invalid_argument("input channel count differs from the model's");
  if (frames < 1) throw std::invalid_argument("nothing to separate");
  std::vector<std::vector<int>> groups = options.groups;
  if (groups.empty())
    for (int s = 0; s < S; ++s) groups.push_back({s});
  for (const auto& group : groups)
    for (int s : group)
      if (s < 0 || s >= S) throw std::invalid_argument("output group names a stem the model does not have");
  const int G = int(groups.size());
  const std::int64_t N = frames;

  // Normalisation by the channel average's mean and standard deviation (float32, as the
  // tensors are); applied while the segments are cut out, so the mix is never copied whole.
  float mean = 0, scale = 1;
  if (options.normalise) {
    auto mix = torch::from_blob(const_cast<float*>(input), {C, N}, torch::kFloat);
    auto ref = mix.mean(0);
    mean = ref.mean().item<float>();
    scale = (ref.std() + 1e-8).item<float>();
  }
  const float* sig = input;

  // One random shift: d leading zeros, removed again from the output.
  std::int64_t d = 0;
  if (options.shifts > 0) {
    if (options.shifts != 1) throw std::invalid_argument("only one shift is supported");
    const std::int64_t max_shift = std::int64_t(0.5 * config.samplerate);
    std::int64_t offset = options.shift_offset >= 0 ? options.shift_offset : random_offset(max_shift);
    if (offset > max_shift) throw std::invalid_argument("shift offset beyond half a second");
    d = max_shift - offset;
  }
  const std::int64_t L = N + d;  // the shifted signal that is split

  const std::int64_t seg = config.training_length();
  std::vector<std::int64_t> offsets;
  if (options.split) {
    if (!(options.overlap >= 0 && options.overlap < 1)) throw std::invalid_argument("overlap must lie in [0, 1)");
    const auto stride = std::int64_t((1 - options.overlap) * double(seg));
    if (stride < 1) throw std::invalid_argument("overlap leaves no stride");
    for (std::int64_t off = 0; off < L; off += stride) offsets.push_back(off);
  } else {
    if (L > seg) throw std::invalid_argument("input longer than one segment without splitting");
    offsets.push_back(0);
  }

  // Triangular transition weights 1, 2, ..., peak, ..., 2, 1 over the peak.
  std::vector<float> weight(seg);
  {
    const std::int64_t half = seg / 2, peak = seg - seg / 2;
    for (std::int64_t i = 0; i < seg; ++i) {
      std::int64_t v = i < half ? i + 1 : seg - i;
      weight[i] = float(v) / float(peak);
    }
  }

  // Weighted sums over a window of frames [base, base + seg) of the shifted signal; frames
  // before the next segment's start are complete and go straight to the output.
  std::vector<float> acc(std::size_t(S) * C * seg, 0.0f), sum_weight(seg, 0.0f);
  std::vector<float> piece;  // [G][C][count] of the frames being handed on
  std::int64_t base = 0;
  auto finish = [&](std::int64_t upto) {
    const std::int64_t count = upto - base;
    if (count <= 0) return;
    const std::int64_t skip = std::clamp<std::int64_t>(d - base, 0, count);  // frames of the shift itself
    const std::int64_t n = count - skip;
    if (n > 0) {
      piece.resize(std::size_t(G) * C * std::size_t(n));
      for (int g = 0; g < G; ++g)
        for (int c = 0; c < C; ++c) {
          float* to = piece.data() + (std::size_t(g) * C + c) * std::size_t(n);
          for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t i = skip + j;
            const float w = sum_weight[i];
            float v = 0;
            bool first = true;
            for (int s : groups[g]) {
              float x = acc[(std::size_t(s) * C + c) * seg + i] / w;
              if (options.normalise) x = x * scale + mean;
              v = first ? x : v + x;
              first = false;
            }
            to[j] = v;
          }
        }
      output(base + skip - d, n, G, piece.data());
    }
    for (std::size_t row = 0; row < std::size_t(S) * C; ++row) {
      float* r = acc.data() + row * seg;
      std::memmove(r, r + count, sizeof(float) * (seg - count));
      std::fill(r + seg - count, r + seg, 0.0f);
    }
    std::memmove(sum_weight.data(), sum_weight.data() + count, sizeof(float) * (seg - count));
    std::fill(sum_weight.end() - count, sum_weight.end(), 0.0f);
    base = upto;
  };

  // Cuts the windows of segments [first, first + count) out of the shifted signal.
  auto windows_of = [&](std::size_t first, std::size_t n_chunks) {
    auto windows = torch::zeros({std::int64_t(n_chunks), C, seg}, torch::kFloat);
    float* wp = windows.data_ptr<float>();
    for (std::size_t k = 0; k < n_chunks; ++k) {
      const std::int64_t off = offsets[first + k];
      const std::int64_t n = std::min(seg, L - off);
      const std::int64_t start = off - (seg - n) / 2;  // a short chunk is centred in its window
      // Shifted frame u holds signal frame u - d (zeros outside the signal).
      const std::int64_t lo = std::max<std::int64_t>(start, d), hi = std::min<std::int64_t>(start + seg, L);
      for (int c = 0; c < C; ++c) {
        if (hi <= lo) continue;
        float* to = wp + (k * C + c) * seg + (lo - start);
        const float* from = sig + std::size_t(c) * N + (lo - d);
        if (!options.normalise) {
          std::memcpy(to, from, sizeof(float) * (hi - lo));
          continue;
        }
        for (std::int64_t i = 0; i < hi - lo; ++i) {
          float centred = from[i] - mean;
          to[i] = centred / scale;
        }
      }
    }
    return windows;
  };

  // Reports the segments [first, first + count) done and adds the network's output for them
  // into the running sums.
  auto accumulate = [&](std::size_t first, std::size_t n_chunks, const torch::Tensor& output) {
    auto result = output.to(torch::kCPU, torch::kFloat).contiguous();  // [b, S, C, seg]
    if (result.dim() != 4 || result.size(0) != std::int64_t(n_chunks) || result.size(1) != S || result.size(2) != C ||
        result.size(3) != seg)
      throw std::runtime_error("the network returned an output of the wrong shape");
    if (progress)
      for (std::size_t k = 0; k < n_chunks; ++k) progress({offsets[first + k], L, 0, "end"});
    const float* rp = result.data_ptr<float>();
    for (std::size_t k = 0; k < n_chunks; ++k) {
      const std::int64_t off = offsets[first + k];
      const std::int64_t n = std::min(seg, L - off);
      const std::int64_t trim = (seg - n) / 2;
      finish(off);
      for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c) {
          const float* y = rp + ((k * S + s) * C + c) * seg + trim;
          float* a = acc.data() + (std::size_t(s) * C + c) * seg;
          for (std::int64_t i = 0; i < n; ++i) a[i] += weight[i] * y[i];
        }
      for (std::int64_t i = 0; i < n; ++i) sum_weight[i] += weight[i];
    }
  };

  // Batches of segments; with several lanes, that many batches run side by side.
  const std::size_t batch = std::size_t(std::max(1, options.batch));
  const std::size_t lanes = std::max<std::size_t>(1, lane_threads_.size());
  for (std::size_t first = 0; first < offsets.size(); first += batch * lanes) {
    std::vector<std::pair<std::size_t, std::size_t>> batches;  // first segment, count
    for (std::size_t b = first; b < offsets.size() && batches.size() < lanes; b += batch)
      batches.emplace_back(b, std::min(batch, offsets.size() - b));
    std::vector<torch::Tensor> inputs;
    for (auto [b, n] : batches) inputs.push_back(windows_of(b, n));
    // Reports keep the order of one pass at a time (each batch's starts, then its ends): the
    // later lanes' starts are reported once the batches before them have ended.
    auto report_starts = [&](std::size_t j) {
      if (progress)
        for (std::size_t k = 0; k < batches[j].second; ++k) progress({offsets[batches[j].first + k], L, 0, "start"});
    };
    report_starts(0);
    auto outputs = run_lanes(forward_pass_, inputs, lane_threads_);
    inputs.clear();
    for (std::size_t j = 0; j < batches.size(); ++j) {
      auto [b, n] = batches[j];
      if (j > 0) report_starts(j);
      accumulate(b, n, outputs[j]);
      outputs[j] = torch::Tensor();
    }
  }
  finish(L);
}

}  // namespace dubloom::separation::engine
