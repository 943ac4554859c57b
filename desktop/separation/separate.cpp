#include "separation/separate.hpp"

#include "common/error.hpp"
#include "common/identifier.hpp"
#include "common/full_disk.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "media/media.hpp"
#include "platform/c_file.hpp"
#include "platform/directory.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "separation/engine_loader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dubloom::separation {

namespace fs = std::filesystem;

namespace {

const char* const LOADING = "正在加载本地人声分离模型";
const char* const DECODING = "正在准备本地分离音频";
const char* const FALLBACK = "当前设备加速不可用，改用CPU继续分离";
const char* const FINISHED = "本地人声与背景音分离完成";

// Compared with a standard deviation, not a level, so a block holding a constant offset also
// counts as silent.
constexpr double SILENCE = 1e-8;
// Durations come from FFprobe in whole microseconds; they are compared in microseconds so that
// a difference of exactly 0.1 s (which the subtraction of two doubles may put just above
// 0.1) is accepted.
constexpr std::int64_t DURATION_TOLERANCE_US = 100000;
constexpr std::int64_t WRITE_FRAMES = 65536;  // frames converted and written at a time

void notify(const Report& report, const std::string& message, std::optional<int> percent) {
  if (report) report(message, percent);
}

[[noreturn]] void invalid_output() {
  throw ClientError("本地分离结果无效，未上传不完整音轨", "INVALID_SEPARATION_OUTPUT");
}

constexpr const char* WORK_PREFIX = "separating-";

fs::path lock_beside(const fs::path& directory) {
  fs::path lock = directory;
  lock += ".lock";
  return lock;
}

// The "separating-" directory of one run, removed with its contents on every way out. Its
// lock file beside it is held from before the directory exists until it is gone, so that a
// directory whose lock is free belongs to a run that has ended.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& parent) {
    for (;;) {
      path_ = parent / utf8_path(WORK_PREFIX + fresh_identifier());
      lock_ = platform::lock_file(lock_beside(path_), std::chrono::milliseconds(0));
      if (lock_ && fs::create_directory(path_)) return;
    }
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    platform::remove_tree(path_, ignored);
    fs::remove(lock_beside(path_), ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::unique_ptr<platform::FileLock> lock_;
};

// Reads the channel count of the first audio stream, the same one that decoding selects with
// 0:a:0. The raw file has no header, so this number is the only way to find frame boundaries in
// it.
int source_channels(const Json& document) {
  if (document.contains("streams") && document["streams"].is_array()) {
    for (const Json& stream : document["streams"]) {
      if (stream.is_object() && stream.value("codec_type", "") == "audio") {
        const Json channels = stream.value("channels", Json());
        if (channels.is_number_integer() && channels.get<std::int64_t>() > 0) return channels.get<int>();
        throw std::runtime_error("the first audio stream of the source has no channel count");
      }
    }
  }
  throw std::runtime_error("the source has no audio stream");
}

// Reads frames [left, right) of the raw interleaved float file and lays them out planar with
// the model's channel count, converted as the separation runtime converts channels: the same
// count is taken as it is, a mono model gets the mean of the channels, a mono source is
// repeated on every channel, a source with more channels keeps its first ones; any other
// takes its channels in turn.
std::vector<float> read_block(std::FILE* input, std::int64_t left, std::int64_t right, int from, int to) {
  const std::int64_t frames = right - left;
  std::vector<float> interleaved(static_cast<std::size_t>(frames * from));
  if (platform::seek_c_file(input, left * from * static_cast<std::int64_t>(sizeof(float)), SEEK_SET) != 0 ||
      std::fread(interleaved.data(), sizeof(float), interleaved.size(), input) != interleaved.size())
    throw std::runtime_error("cannot read the decoded separation input");
  std::vector<float> planar(static_cast<std::size_t>(frames * to));
  if (to == 1 && from > 1) {
    for (std::int64_t t = 0; t < frames; ++t) {
      float sum = 0;
      for (int c = 0; c < from; ++c) sum += interleaved[static_cast<std::size_t>(t * from + c)];
      planar[static_cast<std::size_t>(t)] = sum / static_cast<float>(from);
    }
    return planar;
  }
  for (int channel = 0; channel < to; ++channel) {
    const int taken = channel % from;
    float* row = planar.data() + static_cast<std::size_t>(channel) * frames;
    for (std::int64_t t = 0; t < frames; ++t) row[t] = interleaved[static_cast<std::size_t>(t * from + taken)];
  }
  return planar;
}

// Sample standard deviation (divisor n - 1) of every value; NaN for fewer than two values.
double deviation(const std::vector<float>& values) {
  // NaN compares false against SILENCE, so a block with a single value goes to the engine rather
  // than being treated as silent.
  if (values.size() < 2) return std::nan("");
  double sum = 0;
  for (float v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (float v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// Scales symmetrically: 1.0 becomes 32767 and -1.0 becomes -32767, so -32768 is never produced.
// 0.5 gives 16383.5, which rounds to the even 16384. The value must not be NaN, which clamp lets
// through; append rejects such values first.
std::int16_t pcm16(float value) {
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(round_half_even(static_cast<double>(scaled)));
}

// Appends `count` frames of silence.
void append_silence(wav::Writer& writer, int channels, std::int64_t count) {
  // One buffer, sized for the largest write, is reused. For 150000 frames the writes are 65536,
  // 65536 and 18928; a count of 0 writes nothing.
  const std::vector<std::int16_t> zeros(static_cast<std::size_t>(std::min(WRITE_FRAMES, count) * channels), 0);
  for (std::int64_t done = 0; done < count; done += WRITE_FRAMES) {
    const std::int64_t frames = std::min(WRITE_FRAMES, count - done);
    writer.write_samples(zeros.data(), static_cast<std::size_t>(frames * channels));
  }
}

// Checks the kept frames [from, from + count) of one planar track of `length` frames and
// appends them, interleaved, to the writer.
void append(wav::Writer& writer, const float* track, int channels, std::int64_t length, std::int64_t from,
            std::int64_t count) {
  // The whole range is checked before the first write, so a piece with a non-finite sample adds
  // nothing to the track. Here `length` is the distance between channel rows, not the number of
  // frames kept.
  for (int c = 0; c < channels; ++c) {
    const float* row = track + static_cast<std::size_t>(c) * length + from;
    for (std::int64_t t = 0; t < count; ++t) {
      if (!std::isfinite(row[t])) invalid_output();
    }
  }
  std::vector<std::int16_t> samples;
  for (std::int64_t done = 0; done < count; done += WRITE_FRAMES) {
    const std::int64_t frames = std::min(WRITE_FRAMES, count - done);
    samples.resize(static_cast<std::size_t>(frames * channels));
    for (std::int64_t t = 0; t < frames; ++t) {
      for (int c = 0; c < channels; ++c) {
        samples[static_cast<std::size_t>(t * channels + c)] =
            pcm16(track[static_cast<std::size_t>(c) * length + from + done + t]);
      }
    }
    writer.write_samples(samples.data(), samples.size());
  }
}

std::string block_message(std::int64_t start, std::int64_t end, int rate) {
  return "正在本地分离人声与背景音（" + std::to_string(start / rate) + "\u2013" + std::to_string(end / rate) + "秒）";
}

// Needs total above 0, which separate ensures by rejecting empty input before its first block.
int percent_of(std::int64_t position, std::int64_t total) { return static_cast<int>(position * 100 / total); }

std::pair<fs::path, fs::path> separate_into(const fs::path& source, const fs::path& directory, const Report& report,
                                            const SeparationOptions& options) {
  const fs::path checkpoint = options.checkpoint.empty() ? ensure_model(report) : options.checkpoint;

  EnginePtr engine = create_engine();
  notify(report, LOADING, std::nullopt);
  const ModelInfo model = engine->load(path_text(checkpoint));
  const int rate = model.samplerate;
  const int channels = model.channels;
  if (rate <= 0 || channels <= 0) throw std::runtime_error("the separation model reports no rate or channels");
  const auto vocals_stem = std::find(model.sources.begin(), model.sources.end(), "vocals");
  if (vocals_stem == model.sources.end()) throw std::runtime_error("the separation model has no \"vocals\" stem");

  SeparateOptions settings;  // shifts 1, overlap 0.25, split, the model's segment
  const int vocals_index = static_cast<int>(vocals_stem - model.sources.begin());
  std::vector<int> others;
  for (int i = 0; i < static_cast<int>(model.sources.size()); ++i) {
    if (i != vocals_index) others.push_back(i);
  }
  settings.groups = {{vocals_index}, others};

  fs::create_directories(directory);
  const auto [document, duration] = media::probe(source);
  const int from_channels = source_channels(document);
  if (duration * rate * channels * 2 > LARGEST_WAV_DATA) {
    throw ClientError("视频过长，分离音轨超过WAV单文件上限，请先拆分视频", "SEPARATION_TOO_LONG");
  }

  remove_abandoned_work(directory);
  WorkingDirectory work(directory);
  const fs::path input_path = work.path() / "input.f32le";
  media::run({"-i", source, "-map", "0:a:0", "-vn", "-threads", "1", "-ar", rate, "-f", "f32le", input_path},
             [&](int percent) { notify(report, DECODING, percent); }, duration);

  const std::int64_t frame_bytes = 4 * static_cast<std::int64_t>(from_channels);
  const std::int64_t total = static_cast<std::int64_t>(fs::file_size(input_path)) / frame_bytes;
  if (total == 0) throw ClientError("分离输入音频为空", "INVALID_SEPARATION_INPUT");

  const wav::Format format{channels, rate, 2};
  const fs::path vocals_path = work.path() / "vocals.wav";
  const fs::path background_path = work.path() / "background.wav";
  wav::Writer vocals(vocals_path, format);
  wav::Writer background(background_path, format);

  platform::File input = platform::File::open_input(input_path);

  const std::int64_t block = static_cast<std::int64_t>(CHUNK_SECONDS) * rate;
  const std::int64_t context = static_cast<std::int64_t>(CONTEXT_SECONDS) * rate;
  for (std::int64_t start = 0; start < total; start += block) {
    const std::int64_t end = std::min(start + block, total);
    const std::int64_t left = std::max<std::int64_t>(0, start - context);
    const std::int64_t right = std::min(total, end + context);
    const std::int64_t length = right - left;
    const std::string message = block_message(start, end, rate);
    notify(report, message, percent_of(start, total));

    std::vector<float> mix = read_block(input.stream(), left, right, from_channels, channels);

    // Batched segments report their starts before their ends: show the furthest point reached.
    std::int64_t reached = start;
    const ProgressCallback progress = [&](const ProgressRecord& record) {
      const std::int64_t offset = std::clamp<std::int64_t>(record.segment_offset, 0, length);
      reached = std::max(reached, left + offset);
      notify(report, message, std::min(99, percent_of(reached, total)));
    };

    // The block's output arrives piece by piece; only the frames of [start, end) are kept.
    const std::int64_t keep_from = start - left, keep_to = end - left;
    if (deviation(mix) < SILENCE) {
      append_silence(vocals, channels, keep_to - keep_from);  // the background is the block itself
      append(background, mix.data(), channels, length, keep_from, keep_to - keep_from);
    } else {
      std::int64_t received = 0;
      const OutputSink keep = [&](std::int64_t first, std::int64_t count, int outputs, const float* planar) {
        if (outputs != 2 || first != received || count < 0 || count > length - first) invalid_output();
        received = first + count;
        const std::int64_t from = std::max(first, keep_from), to = std::min(first + count, keep_to);
        if (to <= from) return;
        const std::size_t track = static_cast<std::size_t>(channels) * static_cast<std::size_t>(count);
        append(vocals, planar, channels, count, from - first, to - from);
        append(background, planar + track, channels, count, from - first, to - from);
      };
      engine->separate_to(mix.data(), channels, length, settings, progress,
                          [&] { notify(report, FALLBACK, std::nullopt); }, keep);
      if (received != length) invalid_output();
    }
    mix = {};
  }
  input.close();
  vocals.close();
  background.close();

  for (const fs::path& output : {vocals_path, background_path}) {
    const double difference = std::fabs(media::probe(output).second - duration);
    if (std::llround(difference * 1e6) > DURATION_TOLERANCE_US) {
      throw ClientError("分离音轨与原音频时长不一致，未继续上传", "INVALID_SEPARATION_OUTPUT");
    }
  }

  const fs::path vocals_target = directory / "vocals.wav";
  const fs::path background_target = directory / "background.wav";
  fs::rename(vocals_path, vocals_target);
  fs::rename(background_path, background_target);
  notify(report, FINISHED, 100);
  return {vocals_target, background_target};
}

}  // namespace

void remove_abandoned_work(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : platform::list_directory(folder, ec)) {
    const std::string name = path_text(entry.path.filename());
    if (name.rfind(WORK_PREFIX, 0) != 0 || entry.path.extension() == ".lock") continue;
    try {
      const auto held = platform::lock_file(lock_beside(entry.path), std::chrono::milliseconds(0));
      if (!held) continue;  // a separation still working there
      std::error_code ignored;
      platform::remove_tree(entry.path, ignored);
      fs::remove(lock_beside(entry.path), ignored);
    } catch (const std::system_error&) {
      // Left for a later start.
    }
  }
}

std::pair<fs::path, fs::path> separate(const fs::path& source, const fs::path& directory, const Report& report,
                                       const SeparationOptions& options) {
  return naming_full_disk([&] { return separate_into(source, directory, report, options); });
}

}  // namespace dubloom::separation
