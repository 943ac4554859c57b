// A stand-in for the separation engine module, for the tests of the block logic. Its
// "checkpoint" is a JSON file:
//   {"samplerate": 8000, "channels": 2, "sources": ["drums", "bass", "other", "vocals"],
//    "log": "<file that receives one line per separate() call: the frames of the block>",
//    "fail": "nan" | "inf" | "shape" | "throw", "fail_at": <block number, 1-based>,
//    "device": "mps", "fallback_at": <block number>}
// Stem k of the model is (k + 1) / 10 times the input, so every output sample says where in
// the input it came from.
#include "separation/engine_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#ifndef FAKE_ENGINE_API_VERSION
#define FAKE_ENGINE_API_VERSION dubloom::separation::ENGINE_API_VERSION
#endif

namespace {

using namespace dubloom::separation;

class FakeEngine final : public SeparationEngine {
 public:
  ModelInfo load(const std::string& checkpoint_path) override {
    std::ifstream in(checkpoint_path);
    const auto config = nlohmann::json::parse(in, nullptr, false);
    if (!config.is_object()) throw CheckpointError("not a checkpoint: " + checkpoint_path);
    config_ = config;
    device_ = config.value("device", "cpu");
    ModelInfo info;
    info.klass = "fake";
    info.samplerate = config.value("samplerate", 8000);
    info.channels = config.value("channels", 2);
    info.sources = config.value("sources", std::vector<std::string>{"drums", "bass", "other", "vocals"});
    return info;
  }

  std::string device() const override { return device_; }
  void use_cpu() override { device_ = "cpu"; }

  void separate_to(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                   const ProgressCallback& progress, const std::function<void()>& on_fallback,
                   const OutputSink& output) override {
    ++blocks_;
    if (config_.contains("log")) {
      std::ofstream(config_["log"].get<std::string>(), std::ios::app) << frames << "\n";
    }
    if (device_ == "mps" && config_.value("fallback_at", 0) == blocks_) {
      on_fallback();
      use_cpu();
    }
    const std::string fail = config_.value("fail_at", 0) == blocks_ ? config_.value("fail", "") : "";
    if (fail == "throw") throw std::runtime_error("simulated failure of the tensor runtime");
    // Starts of a batch of three segments, the last one beyond the block (a shifted signal),
    // then their ends.
    for (const char* state : {"start", "end"}) {
      for (std::int64_t offset : {std::int64_t{0}, frames / 2, frames + 1000}) {
        progress({offset, frames + 1000, 0, state});
      }
    }
    std::vector<float> out(options.groups.size() * channels * frames, 0.0f);
    for (std::size_t g = 0; g < options.groups.size(); ++g) {
      for (int c = 0; c < channels; ++c) {
        float* row = out.data() + (g * channels + c) * frames;
        const float* mix = input + static_cast<std::size_t>(c) * frames;
        for (std::int64_t t = 0; t < frames; ++t) {
          float sum = 0.0f;
          bool first = true;
          for (int stem : options.groups[g]) {
            const float value = static_cast<float>(stem + 1) / 10.0f * mix[t];
            sum = first ? value : sum + value;
            first = false;
          }
          row[t] = sum;
        }
      }
    }
    // The last frame of the last channel: kept when the block has no context on its right.
    const std::size_t last = static_cast<std::size_t>(channels) * frames - 1;
    if (fail == "nan") out[last] = std::numeric_limits<float>::quiet_NaN();
    if (fail == "inf") out[static_cast<std::size_t>(channels) * frames + last] = std::numeric_limits<float>::infinity();
    // Handed on in three pieces of unequal length, as the real separator hands on each stretch
    // that is complete; "shape" leaves out the last frame.
    const std::int64_t ends[] = {frames / 3, frames / 2, frames - (fail == "shape" ? 1 : 0)};
    const std::size_t rows = options.groups.size() * static_cast<std::size_t>(channels);
    std::int64_t first = 0;
    std::vector<float> piece;
    for (std::int64_t end : ends) {
      const std::int64_t count = end - first;
      piece.resize(rows * static_cast<std::size_t>(count));
      for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(out.data() + r * frames + first, count, piece.data() + r * count);
      output(first, count, static_cast<int>(options.groups.size()), piece.data());
      first = end;
    }
  }

  std::vector<float> forward(const float*, int, std::int64_t) override { return {}; }
  void set_threads(int threads) override { threads_ = threads; }
  int threads() const override { return threads_; }
  void simulate_accelerator(const SimulatedAccelerator&) override {}

 private:
  nlohmann::json config_;
  std::string device_ = "cpu";
  int blocks_ = 0;
  int threads_ = 1;
};

}  // namespace

extern "C" {
SeparationEngine* dubloom_separation_engine_create(int api_version) {
  if (api_version != FAKE_ENGINE_API_VERSION) return nullptr;
  return new FakeEngine();
}
void dubloom_separation_engine_destroy(SeparationEngine* engine) { delete engine; }
}
