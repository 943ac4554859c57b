// The separator: runs the network over a whole signal in overlapping segments with triangular
// transition weights, with one random time shift, and with the mix normalised by the mean and
// standard deviation of its channel average (undone on the output).
#pragma once

#include "separation/engine/htdemucs.hpp"
#include "separation/engine_api.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace dubloom::separation::engine {

class LocalSeparator {
 public:
  // forward_pass runs the network on [B, channels, segment] and may throw (device errors).
  using ForwardPass = std::function<torch::Tensor(const torch::Tensor&)>;

  // lane_threads: one entry per forward pass that runs at the same time as the others, each
  // the intra-op threads of its pass (the first runs on the calling thread). Empty: one pass
  // at a time on the caller's threads.
  LocalSeparator(const HTDemucs& model, ForwardPass forward_pass, std::vector<int> lane_threads = {});

  // input planar [channels][frames] on the CPU; the output goes to `output` as each stretch of
  // frames is complete (see OutputSink).
  void separate(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                const ProgressCallback& progress, const OutputSink& output) const;

  // The random offset used with shifts = 1: uniform in [0, samplerate / 2].
  static std::int64_t random_offset(std::int64_t max_shift);

 private:
  const HTDemucs& model_;
  ForwardPass forward_pass_;
  std::vector<int> lane_threads_;
};

}  // namespace dubloom::separation::engine
