// dubloom-tool separation: inspect a checkpoint, run the network or the separator on raw float
// files. The engine module is opened through the loader; this program never links libtorch.
#include "common/text.hpp"
#include "separation/engine_loader.hpp"
#include "tool.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::tool {
namespace {

using separation::ModelInfo;
using separation::SeparateOptions;

// Interleaved little-endian float32 frames → planar [channels][frames].
std::vector<float> read_interleaved(const std::string& path, int channels, std::int64_t& frames) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t frame_bytes = 4 * std::size_t(channels);
  // With 2 channels a frame is 8 bytes, so a file of 20 bytes is refused. An empty file passes
  // with 0 frames, which the callers have to handle.
  if (bytes.size() % frame_bytes) throw std::runtime_error(path + " does not hold whole frames");
  frames = std::int64_t(bytes.size() / frame_bytes);
  std::vector<float> planar(bytes.size() / 4);
  const float* interleaved = reinterpret_cast<const float*>(bytes.data());
  // With 2 channels and 3 frames, L0 R0 L1 R1 L2 R2 becomes L0 L1 L2 R0 R1 R2: frame 1 of channel
  // 1 moves from index 3 to index 1 * 3 + 1 = 4.
  for (std::int64_t t = 0; t < frames; ++t)
    for (int c = 0; c < channels; ++c) planar[std::size_t(c) * frames + t] = interleaved[t * channels + c];
  return planar;
}

// Replaces an existing file. A failed open leaves the stream in a failed state, so the test after
// the write reports that case too.
void write_floats(const std::string& path, const std::vector<float>& values) {
  std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Json describe(const ModelInfo& info) {
  Json out;
  out["klass"] = info.klass;
  out["samplerate"] = info.samplerate;
  out["channels"] = info.channels;
  out["sources"] = info.sources;
  // The segment length stays a pair of numerator and denominator, so no rounding enters the
  // output.
  out["segment"] = {info.segment_numerator, info.segment_denominator};
  out["segment_frames"] = info.segment_frames;
  out["parameter_count"] = info.parameter_count;
  // The engine hands over kwargs and state as JSON text; parsing them nests them as values instead
  // of quoted strings.
  out["kwargs"] = parse(info.kwargs_json);
  Json state = parse(info.state_json);
  out["state_tensors"] = state.size();
  out["state"] = state;
  return out;
}

// Goes out as a JSON failure object with status 1, so standard output stays JSON even for a wrong
// command line.
int usage() {
  return fail_message("UsageError",
                      "usage: separation inspect CHECKPOINT | forward CHECKPOINT INPUT OUTPUT | "
                      "apply CHECKPOINT INPUT OUTPUT [--shift-offset N] [--normalise] | "
                      "separate SOURCE DIRECTORY [--model CHECKPOINT]");
}

}  // namespace

int separation(const Args& args) {
  // Handed on before the try block, so an exception from it is turned into a failure object by
  // main instead of here.
  if (!args.empty() && args[0] == "separate") return separation_separate(args);
  if (args.empty()) return usage();
  const std::string& op = args[0];
  try {
    if (op == "inspect" && args.size() == 2) {
      auto engine = separation::create_engine();
      print(describe(engine->load(args[1])));
      return 0;
    }
    if (op == "forward" && args.size() == 4) {
      auto engine = separation::create_engine();
      // The model is loaded before the input is read, because its channel count decides how the
      // file is cut into frames.
      ModelInfo info = engine->load(args[1]);
      std::int64_t frames = 0;
      auto input = read_interleaved(args[2], info.channels, frames);
      // The length must match exactly, as nothing here pads or splits the input. The check comes
      // before write_floats, so a refused input leaves the output file untouched.
      if (frames != info.segment_frames)
        throw std::runtime_error("forward takes exactly one training segment of " + std::to_string(info.segment_frames) +
                                 " frames; the input has " + std::to_string(frames));
      write_floats(args[3], engine->forward(input.data(), info.channels, frames));
      print(Json{{"frames", frames}, {"sources", info.sources}, {"channels", info.channels}, {"output", args[3]}});
      return 0;
    }
    if (op == "apply" && args.size() >= 4) {
      SeparateOptions options;
      // Both settings are set off explicitly, so they come on only through the options read below.
      options.shifts = 0;
      options.normalise = false;
      for (std::size_t i = 4; i < args.size(); ++i) {
        // A --shift-offset that is the last word has no value, fails this test and falls through
        // to the usage answer.
        if (args[i] == "--shift-offset" && i + 1 < args.size()) {
          options.shifts = 1;
          // stoll throws for text that starts with no number or is out of range; the handler at
          // the end turns that into a failure object. The options are read before the engine is
          // created, so a refused one costs no model load.
          options.shift_offset = std::stoll(args[++i]);
          if (options.shift_offset < 0) return usage();
        } else if (args[i] == "--normalise") {
          options.normalise = true;
        } else {
          return usage();
        }
      }
      auto engine = separation::create_engine();
      ModelInfo info = engine->load(args[1]);
      std::int64_t frames = 0;
      auto input = read_interleaved(args[2], info.channels, frames);
      // An empty file gets this far because 0 bytes count as whole frames; stopping here keeps the
      // output file from being truncated.
      if (frames == 0) throw std::runtime_error("the input holds no frame");
      write_floats(args[3], engine->separate(input.data(), info.channels, frames, options, nullptr, nullptr));
      print(Json{{"frames", frames}, {"sources", info.sources}, {"channels", info.channels}, {"output", args[3]}});
      return 0;
    }
  } catch (...) {
    return fail(std::current_exception());
  }
  // Reached when the operation is unknown or its number of words does not fit.
  return usage();
}

}  // namespace dubloom::tool
