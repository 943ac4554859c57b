// The separation engine: the Hybrid Transformer Demucs model and its separator, built on the
// tensor runtime in a shared module ("libdubloom_separation_engine.so") that the program loads
// with dlopen on first use. This header is the whole contract between the program and that
// module; it includes no tensor-runtime header, so nothing else links the runtime.
//
// Lifetime: create with the factory, load() one checkpoint, then separate() as often as needed
// from one thread at a time; destroy with the matching destroy function before dlclose. No
// exception thrown by the module may outlive dlclose (copy its what() first).
#pragma once

#include "common/failure.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::separation {

// Bumped whenever this header changes in a way that breaks the module's binary interface.
inline constexpr int ENGINE_API_VERSION = 2;
// The factory symbols the module exports (see the extern "C" declarations at the end).
inline constexpr const char* ENGINE_CREATE_SYMBOL = "dubloom_separation_engine_create";
inline constexpr const char* ENGINE_DESTROY_SYMBOL = "dubloom_separation_engine_destroy";
// The module's file name, looked for beside the executable and in ../lib.
inline constexpr const char* ENGINE_MODULE_FILE = "libdubloom_separation_engine.so";

// Every failure leaving the module is a std::runtime_error carrying only text (never a
// tensor-runtime type). CheckpointError: the file is not a checkpoint this engine can load
// (bad archive, refused pickle content, unknown kwargs value, missing or unused state key).
class CheckpointError : public NamedError {
 public:
  explicit CheckpointError(const std::string& what) : NamedError("CheckpointError", what) {}
};

// The tensor runtime refused an operation (its message, without the runtime's backtrace).
class EngineError : public NamedError {
 public:
  explicit EngineError(const std::string& what) : NamedError("EngineError", what) {}
};

// What load() found in the checkpoint.
struct ModelInfo {
  std::string klass;                 // "demucs.htdemucs.HTDemucs"
  int samplerate = 0;                // 44100
  int channels = 0;                  // audio channels, 2
  std::vector<std::string> sources;  // stem names in the model's order, e.g. drums, bass, other, vocals
  std::int64_t segment_numerator = 0;    // the segment length in seconds as a fraction (39/5)
  std::int64_t segment_denominator = 1;
  std::int64_t segment_frames = 0;   // training length: floor(samplerate * segment), 343980
  std::int64_t parameter_count = 0;  // 41,984,456 for htdemucs
  std::string kwargs_json;           // the checkpoint's kwargs as a JSON object, in stored order
  // State keys in stored order with their shapes: JSON array of {"key", "shape"}.
  std::string state_json;
};

// One progress report of the separator. Reports come in pairs per model segment: "start"
// before and "end" after its forward pass (with several segments in one batched pass, the
// starts of the whole batch come first, then its ends).
struct ProgressRecord {
  std::int64_t segment_offset = 0;  // frames from the start of the (shifted) signal being split
  std::int64_t audio_length = 0;    // frames of that signal (input frames + shift)
  int shift_idx = 0;
  std::string state;                // "start" or "end"
};
using ProgressCallback = std::function<void(const ProgressRecord&)>;

// Receives a block's output as it becomes final, in order and without gaps: frames
// [first, first + count) of each of the `outputs` outputs, planar float32
// [outputs][channels][count]. The data is valid only during the call.
using OutputSink = std::function<void(std::int64_t first, std::int64_t count, int outputs, const float* planar)>;

struct SeparateOptions {
  // Random shift: with shifts = 1 the input is delayed by d = max_shift - offset frames
  // (offset drawn uniformly from [0, max_shift], max_shift = samplerate / 2) before splitting and
  // advanced back afterwards. shift_offset >= 0 forces the offset (tests); shifts = 0 disables it.
  int shifts = 1;
  std::int64_t shift_offset = -1;
  double overlap = 0.25;
  bool split = true;
  // Normalise the mix by the mean and (unbiased) standard deviation of its channel average,
  // undone on the output, as the runtime's separator does.
  bool normalise = true;
  // Output groups: each output stem is the sum, in the order listed, of these model stems.
  // Empty means every model stem on its own, in the model's order. The program passes
  // {{vocals}, {drums, bass, other}} to get vocals and background without a 4-stem copy.
  std::vector<std::vector<int>> groups;
  // Segments run through one forward pass together; 0 chooses from the thread count.
  int batch = 0;
};

// Test seam for the device fall-back. While set, the engine reports `device` as its device
// (computing on the CPU), and the forward pass numbered `fail_at_pass` (1-based, counted over
// every pass on that device) throws a runtime error, as a failing accelerator would.
struct SimulatedAccelerator {
  std::string device;     // e.g. "mps"
  int fail_at_pass = 1;
};

class SeparationEngine {
 public:
  virtual ~SeparationEngine() = default;

  // Reads the checkpoint (a torch.save archive; its path as UTF-8 text) without executing
  // anything from it, builds the network from its kwargs on the CPU, fills every parameter
  // (float16 state upcast to float32) and puts it in inference mode. Throws CheckpointError
  // naming any missing or unused key. Then chooses the device: "cuda", else "mps", else "cpu",
  // whichever the runtime offers.
  virtual ModelInfo load(const std::string& checkpoint_path) = 0;

  // The device in use: "cuda", "mps" or "cpu".
  virtual std::string device() const = 0;
  // Moves the model to the CPU for the rest of this engine's life.
  virtual void use_cpu() = 0;

  // Separates one block. input: planar float32 [channels][frames], channels = the model's.
  // Hands the output to `output` piece by piece as it becomes final (at most one model segment
  // at a time), [outputs][channels] with outputs = groups.size() or the model's stem count, so
  // that the block's output is never held whole. Memory: the model's working set of one batch
  // and a few segments' worth of running sums; a block of 310 s of stereo at 44.1 kHz fits within
  // 1.4 GB with the default batch, the input included.
  // A runtime error on "mps" switches to the CPU permanently (on_fallback is called first, then
  // the block is separated again from the start on the CPU, and frames already handed on are
  // not handed on again); on "cuda" or "cpu" it propagates.
  virtual void separate_to(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                           const ProgressCallback& progress, const std::function<void()>& on_fallback,
                           const OutputSink& output) = 0;

  // The same, collected: planar float32 [outputs][channels][frames].
  std::vector<float> separate(const float* input, int channels, std::int64_t frames, const SeparateOptions& options,
                              const ProgressCallback& progress, const std::function<void()>& on_fallback) {
    std::vector<float> out;
    separate_to(input, channels, frames, options, progress, on_fallback,
                [&](std::int64_t first, std::int64_t count, int outputs, const float* planar) {
                  const std::size_t rows = static_cast<std::size_t>(outputs) * static_cast<std::size_t>(channels);
                  const auto length = static_cast<std::size_t>(frames);
                  if (out.empty()) out.resize(rows * length);
                  if (first < 0 || count < 0 || first + count > frames || out.size() != rows * length)
                    throw std::logic_error("separation output outside the block");
                  for (std::size_t r = 0; r < rows; ++r)
                    std::copy(planar + r * static_cast<std::size_t>(count), planar + (r + 1) * static_cast<std::size_t>(count),
                              out.begin() + static_cast<std::ptrdiff_t>(r * length + static_cast<std::size_t>(first)));
                });
    return out;
  }

  // One forward pass of the network alone on exactly frames <= segment_frames (shorter input is
  // padded inside, as the model does). Returns planar [sources][channels][frames].
  virtual std::vector<float> forward(const float* input, int channels, std::int64_t frames) = 0;

  // Intra-op threads of the tensor runtime (and its BLAS); 0 restores the runtime's default.
  virtual void set_threads(int threads) = 0;
  virtual int threads() const = 0;

  // Test seam, see SimulatedAccelerator. An empty device name turns it off.
  virtual void simulate_accelerator(const SimulatedAccelerator& simulated) = 0;
};

}  // namespace dubloom::separation

extern "C" {
// Returns a new engine, or nullptr when api_version differs from the module's ENGINE_API_VERSION.
// Never throws.
dubloom::separation::SeparationEngine* dubloom_separation_engine_create(int api_version);
void dubloom_separation_engine_destroy(dubloom::separation::SeparationEngine* engine);
}
using dubloom_separation_engine_create_fn = dubloom::separation::SeparationEngine* (*)(int);
using dubloom_separation_engine_destroy_fn = void (*)(dubloom::separation::SeparationEngine*);
