// The engine behind the shared module's factory: checkpoint loading, device choice with the
// fall-back to the CPU, and the separator.
#include "platform/cpu_topology.hpp"
#include "separation/engine/checkpoint.hpp"
#include "separation/engine/large_buffers.hpp"
#include "separation/engine/htdemucs.hpp"
#include "separation/engine/separator.hpp"
#include "separation/engine_api.hpp"

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/profiler_legacy.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

namespace dubloom::separation::engine {
namespace {

// The default threads: OMP_NUM_THREADS when it is set to a positive number, otherwise one per
// physical core the process may run on, within a container's CPU quota (the runtime's own guess
// counts some virtual machines' CPUs as half as many cores). Taken once.
int default_threads() {
  static const int threads = [] {
    if (const char* env = std::getenv("OMP_NUM_THREADS"); env && *env) {
      char* end = nullptr;
      const long n = std::strtol(env, &end, 10);
      if (*end == '\0' && n > 0 && n <= 4096) return int(n);
    }
    return platform::compute_threads();
  }();
  return threads;
}

// Anything thrown by the tensor runtime leaves as an EngineError with its message alone (the
// runtime's own text carries a C++ backtrace, which is no message for anyone).
template <typename F>
auto translated(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const NamedError&) {
    throw;
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const c10::Error& e) {
    throw EngineError(e.what_without_backtrace());
  } catch (const std::exception& e) {
    throw EngineError(e.what());
  }
}

class Engine final : public SeparationEngine {
 public:
  Engine() { default_threads(); }

  ModelInfo load(const std::string& path) override {
    return translated([&] {
      c10::InferenceMode guard;
      Checkpoint checkpoint = read_checkpoint(path);
      auto config = config_from_kwargs(checkpoint.kwargs);
      auto model = std::make_unique<HTDemucs>(config);
      model->load_state(checkpoint);
      ModelInfo info = describe(checkpoint, *model);
      model_ = std::move(model);
      choose_device();
      return info;
    });
  }

  std::string device() const override { return simulated_ ? simulated_->device : device_name_; }

  void use_cpu() override {
    simulated_.reset();
    if (model_) model_->to(torch::kCPU);
    device_name_ = "cpu";
  }

  void separate_to(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                   const ProgressCallback& progress, const std::function<void()>& on_fallback,
                   const OutputSink& output) override {
    require_model();
    SeparateOptions opts = options;
    if (opts.batch <= 0) opts.batch = default_batch();
    // After a fall-back the block runs again from its start: what was handed on stays handed on.
    // The receiver's own failures leave unchanged, past the translation and the fall-back.
    struct ReceiverFailed {};
    std::exception_ptr receiver_failure;
    std::int64_t delivered = 0;
    std::vector<float> rest;
    const OutputSink receive = [&](std::int64_t first, std::int64_t count, int outputs, const float* planar) {
      try {
        output(first, count, outputs, planar);
      } catch (...) {
        receiver_failure = std::current_exception();
        throw ReceiverFailed{};
      }
    };
    const OutputSink once = [&](std::int64_t first, std::int64_t count, int outputs, const float* planar) {
      const std::int64_t end = first + count;
      if (end <= delivered) return;
      if (first < delivered) {
        const std::int64_t skip = delivered - first, n = end - delivered;
        const std::size_t rows = std::size_t(outputs) * std::size_t(channels);
        rest.resize(rows * std::size_t(n));
        for (std::size_t r = 0; r < rows; ++r)
          std::copy_n(planar + r * std::size_t(count) + std::size_t(skip), n, rest.data() + r * std::size_t(n));
        receive(delivered, n, outputs, rest.data());
      } else {
        receive(first, count, outputs, planar);
      }
      delivered = end;
    };
    try {
      try {
        translated([&] { run_separator(input, channels, frames, opts, progress, once); });
      } catch (const std::runtime_error& e) {
        if (dynamic_cast<const CheckpointError*>(&e) || device() != "mps") throw;
        if (on_fallback) on_fallback();
        use_cpu();
        translated([&] { run_separator(input, channels, frames, opts, progress, once); });
      }
    } catch (const ReceiverFailed&) {
      std::rethrow_exception(receiver_failure);
    }
  }

  std::vector<float> forward(const float* input, int channels, std::int64_t frames) override {
    require_model();
    return translated([&] {
      const auto& config = model_->config();
      if (channels != config.audio_channels) throw std::invalid_argument("input channel count differs from the model's");
      if (frames < 1 || frames > config.training_length())
        throw std::invalid_argument("forward takes between 1 frame and one training segment");
      auto mix = torch::from_blob(const_cast<float*>(input), {1, channels, frames}, torch::kFloat);
      auto out = pass(mix).to(torch::kCPU).contiguous();
      const float* p = out.data_ptr<float>();
      return std::vector<float>(p, p + out.numel());
    });
  }

  void set_threads(int threads) override {
    at::set_num_threads(threads > 0 ? threads : default_threads());
    chosen_threads_ = threads > 0;
  }
  int threads() const override { return at::get_num_threads(); }

  void simulate_accelerator(const SimulatedAccelerator& simulated) override {
    if (simulated.device.empty()) simulated_.reset();
    else simulated_ = simulated;
    passes_ = 0;
  }

  // For benchmarks: a network of the given kwargs with random weights.
  void load_random(const Json& kwargs, std::uint64_t seed) {
    model_ = std::make_unique<HTDemucs>(config_from_kwargs(kwargs));
    model_->randomize(seed);
    choose_device();
  }

 private:
  static ModelInfo describe(const Checkpoint& checkpoint, const HTDemucs& model) {
    ModelInfo info;
    const auto& c = model.config();
    info.klass = checkpoint.klass;
    info.samplerate = c.samplerate;
    info.channels = c.audio_channels;
    info.sources = c.sources;
    info.segment_numerator = c.segment_numerator;
    info.segment_denominator = c.segment_denominator;
    info.segment_frames = c.training_length();
    info.parameter_count = model.parameter_count();
    info.kwargs_json = dump(checkpoint.kwargs);
    Json state = Json::array();
    for (const auto& t : checkpoint.state) state.push_back({{"key", t.key}, {"shape", t.shape}});
    info.state_json = dump(state);
    return info;
  }

  void choose_device() {
    if (torch::cuda::is_available()) {
      device_name_ = "cuda";
      model_->to(torch::Device(torch::kCUDA));
    } else if (at::hasMPS()) {
      device_name_ = "mps";
      model_->to(torch::Device(torch::kMPS));
    } else {
      device_name_ = "cpu";
    }
  }

  void require_model() const {
    if (!model_) throw std::logic_error("no model loaded");
  }

  int default_batch() const {
    // One segment per pass: bounded memory (~0.35 GB more per extra segment) at every thread
    // count. Two per pass run faster from about 12 threads on, where one segment's many small
    // parallel steps keep the threads waiting for each other; callers may ask for that.
    return 1;
  }
  torch::Tensor pass(const torch::Tensor& mix) {
    c10::InferenceMode guard;
    if (simulated_ && ++passes_ == simulated_->fail_at_pass)
      throw std::runtime_error("simulated " + simulated_->device + " failure");
    return model_->forward(mix.to(model_->device()));
  }

  // At the default setting one pass at a time on the default threads; a chosen thread count or
  // an accelerator: one pass at a time on the caller's threads. Two passes side by side on half
  // the threads each finish a long source sooner on 12 or more CPUs, but hold two segments'
  // activations at once: a 300 s block peaked at about 2.5 GB that way, against about 1.0 GB one
  // pass at a time.
  std::vector<int> lanes() const {
    if (chosen_threads_ || simulated_ || device_name_ != "cpu") return {};
    return {default_threads()};
  }

  void run_separator(const float* input, int channels, std::int64_t frames, const SeparateOptions& opts,
                     const ProgressCallback& progress, const OutputSink& output) {
    c10::InferenceMode guard;
    LargeBufferScope buffers;
    // For profiling: DUBLOOM_SEPARATION_PROFILE=<file> writes the runtime's trace of every
    // operator (a Chrome trace) when the separation ends.
    std::optional<torch::autograd::profiler::RecordProfile> profile;
    if (const char* path = std::getenv("DUBLOOM_SEPARATION_PROFILE"); path && *path) profile.emplace(std::string(path));
    LocalSeparator separator(*model_, [this](const torch::Tensor& windows) { return pass(windows); }, lanes());
    separator.separate(input, channels, frames, opts, progress, output);
  }

  std::unique_ptr<HTDemucs> model_;
  std::string device_name_ = "cpu";
  std::optional<SimulatedAccelerator> simulated_;
  int passes_ = 0;
  bool chosen_threads_ = false;
};

}  // namespace
}  // namespace dubloom::separation::engine

#define DUBLOOM_EXPORT __attribute__((visibility("default")))

extern "C" {

DUBLOOM_EXPORT dubloom::separation::SeparationEngine* dubloom_separation_engine_create(int api_version) {
  if (api_version != dubloom::separation::ENGINE_API_VERSION) return nullptr;
  try {
    return new dubloom::separation::engine::Engine();
  } catch (...) {
    return nullptr;
  }
}

DUBLOOM_EXPORT void dubloom_separation_engine_destroy(dubloom::separation::SeparationEngine* engine) { delete engine; }

// Benchmarks only: an engine holding a network of the given kwargs (JSON text) with random weights.
DUBLOOM_EXPORT dubloom::separation::SeparationEngine* dubloom_separation_engine_create_random(const char* kwargs_json,
                                                                              unsigned long long seed) {
  try {
    auto engine = std::make_unique<dubloom::separation::engine::Engine>();
    engine->load_random(dubloom::parse(kwargs_json), seed);
    return engine.release();
  } catch (...) {
    return nullptr;
  }
}
}
