// Source preparation: the silent picture file, the 32 kHz mono source track, language
// samples and reference clips.
#include "media/media.hpp"

#include "audio_recovery/recovery.hpp"
#include "common/full_disk.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* STAGED_PICTURE = "preparing-silent.mp4";
constexpr const char* STAGED_TRACK = "preparing-source.wav";
constexpr const char* STAGED_REPORT = "preparing-audio-recovery.json";
constexpr const char* PICTURE = "silent.mp4";
constexpr const char* TRACK = "source.wav";
constexpr const char* REPORT = "audio-recovery.json";

constexpr double SAMPLE_SECONDS = 30;
constexpr double SCAN_SECONDS = 60;
constexpr double LOUD_MEAN_SQUARE = 107374.1824;

bool has_stream(const Json& document, std::string_view type) {
  const auto streams = document.find("streams");
  if (streams == document.end() || !streams->is_array()) return false;
  return std::any_of(streams->begin(), streams->end(), [&](const Json& stream) {
    if (!stream.is_object()) return false;
    const auto t = stream.find("codec_type");
    return t != stream.end() && *t == type;
  });
}

// Probes a file on a thread of its own; the duration, or the probe's failure, is read later.
std::future<double> probe_beside(const fs::path& file) {
  return std::async(std::launch::async, [file] { return probe(file).second; });
}

// Checks the picture's duration, then the track's, against the source duration. The
// picture's probe is already under way; the track's starts here.
void check_durations(std::future<double>& picture, const fs::path& track, double expected) {
  const double tolerance = std::max(1.0, expected * 0.02);
  auto check = [&](double duration) {
    if (std::fabs(duration - expected) > tolerance)
      throw ClientError("分离后的音视频时长不完整，请重新获取或重新导出原视频后重试",
                        "MEDIA_DURATION_MISMATCH");
  };
  auto track_duration = probe_beside(track);
  check(picture.get());
  check(track_duration.get());
}

// Checks the source, builds the picture, the track and the report under their staging names
// and publishes them; the caller removes whatever staging file remains.
//
// Each probe costs a process start, so none waits alone where other work can go beside it:
// the picture copy starts while the source is probed (its outcome counts only once the
// source has passed its checks, and it is stopped when it fails them), and the picture is
// probed while the track is made. Failures come in the order of the steps all the same.
Prepared stage_and_publish(const fs::path& source, const fs::path& workspace,
                           const Progress& report, const Progress& recovery_report) {
  const fs::path picture = workspace / STAGED_PICTURE;
  const fs::path track = workspace / STAGED_TRACK;
  const fs::path staged_report = workspace / STAGED_REPORT;

  auto source_probe = std::async(std::launch::async, [&] { return probe(source); });
  std::optional<Running> copy;
  std::exception_ptr copy_not_started;
  try {
    copy.emplace(
        start_run({"-i", source, "-map", "0:v:0", "-an", "-sn", "-dn", "-c:v", "copy", picture}));
  } catch (...) {
    copy_not_started = std::current_exception();
  }
  const auto [document, duration] = source_probe.get();
  if (!has_stream(document, "video") || !has_stream(document, "audio"))
    throw ClientError("请选择同时包含画面和音轨的视频");
  if (duration > LONGEST_SOURCE) throw ClientError("视频时长不能超过12小时");
  if (copy_not_started) std::rethrow_exception(copy_not_started);

  try {
    copy->finish(report, duration);
  } catch (const ClientError& error) {
    if (error.code() == "MEDIA_NO_SPACE" || error.code() == "MEDIA_PERMISSION") throw;
    run({"-i", source, "-map", "0:v:0", "-an", "-sn", "-dn", "-c:v", "libx264", "-pix_fmt",
         "yuv420p", picture},
        report, duration);
  }
  auto picture_duration = probe_beside(picture);

  std::optional<Json> recovered;
  try {
    run({"-xerror", "-i", source, "-map", "0:a:0", "-vn", "-af", "aresample=async=1:first_pts=0",
         "-ac", "1", "-ar", "32000", "-c:a", "pcm_s16le", track},
        report, duration);
  } catch (const ClientError& error) {
    if (error.code() != "MEDIA_DECODE_FAILED") throw;
    recovered = audio_recovery::recover(source, track, duration, binary("ffmpeg"),
                                        recovery_report ? recovery_report : report);
  }

  if (fs::file_size(track) > LARGEST_TRACK || fs::file_size(picture) > LARGEST_PICTURE)
    throw ClientError("分离后的文件超过服务端上传限制");

  check_durations(picture_duration, track, duration);

  if (recovered) platform::write_new_file(staged_report, audio_recovery::report_text(*recovered), true);

  Prepared out{workspace / PICTURE, workspace / TRACK};
  fs::rename(picture, out.silent);
  fs::rename(track, out.source);
  if (recovered)
    fs::rename(staged_report, workspace / REPORT);
  else
    fs::remove(workspace / REPORT);
  return out;
}

}  // namespace

Prepared prepare(const fs::path& source, const fs::path& workspace, const Progress& report,
                 const Progress& recovery_report) {
  const fs::path staged[] = {workspace / STAGED_PICTURE, workspace / STAGED_TRACK,
                             workspace / STAGED_REPORT};
  auto clean = [&] {
    for (const auto& path : staged) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  try {
    auto out = stage_and_publish(source, workspace, report, recovery_report);
    clean();
    return out;
  } catch (const std::system_error& error) {
    clean();
    if (is_no_space(error)) throw no_space_error();
    throw;
  } catch (...) {
    clean();
    throw;
  }
}

std::vector<fs::path> language_samples(const fs::path& track, const fs::path& workspace,
                                       const Progress& report) {
  wav::Reader reader(track);
  const std::int64_t rate = reader.sample_rate();
  if (reader.channels() != 1 || reader.sample_width() != 2 || (rate != 24000 && rate != 32000))
    throw ClientError("语种采样需要24/32kHz单声道PCM音频");
  const std::uint64_t frames = reader.frames();
  const double d = static_cast<double>(frames) / static_cast<double>(rate);

  // Positions 0 (an integer), d/3 and 2d/3; a start stays an integer until a loud block
  // moves it.
  const Json positions[] = {0, d / 3, 2 * d / 3};
  std::vector<Json> starts;
  std::vector<std::int16_t> block;
  for (const Json& position : positions) {
    const double q = position.get<double>();
    Json start = position;
    reader.seek(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::trunc(q * rate)), frames));
    const auto blocks = static_cast<std::int64_t>(std::trunc(std::min(SCAN_SECONDS, d - q) * 10));
    for (std::int64_t m = 0; m < blocks; ++m) {
      const std::size_t got = reader.read_samples(static_cast<std::size_t>(rate / 10), block);
      if (got == 0) continue;
      // Exact: at most 3200 squares of at most 2^30 each.
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < got; ++i) sum += std::int64_t{block[i]} * block[i];
      if (static_cast<double>(sum) / static_cast<double>(got) >= LOUD_MEAN_SQUARE) {
        const double candidate = q + static_cast<double>(m) / 10 - 0.1;
        // max(q, candidate) keeps q itself, integer or not, unless the candidate is larger.
        if (candidate > q) start = candidate;
        break;
      }
    }
    starts.push_back(start);
  }

  std::vector<fs::path> out;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Json& t = starts[i];
    const double left = d - t.get<double>();
    const Json length = left >= SAMPLE_SECONDS ? Json(30) : Json(left);
    const fs::path target = workspace / utf8_path("language_sample_" + std::to_string(i) + ".wav");
    run({"-ss", t, "-i", track, "-t", length, "-vn", "-ac", "1", "-ar", "24000", "-c:a",
         "pcm_s16le", target},
        report, length.get<double>());
    out.push_back(target);
  }
  return out;
}

fs::path reference(const fs::path& source, const fs::path& target, const Progress& report,
                   const Json& start, const Json& length) {
  const double duration = probe(source).second;
  const double available = duration - start.get<double>();
  if (available < 10)
    throw ClientError("参考语音不足10秒，请选择一段10至20秒的独立参考音频", "REFERENCE_TOO_SHORT");
  // min(length, duration - start): the length itself, integer or not, unless it is larger.
  const Json clip = available < length.get<double>() ? Json(available) : length;
  run({"-ss", start, "-i", source, "-t", clip, "-vn", "-ac", "1", "-ar", "24000", "-c:a",
       "pcm_s16le", target},
      report, 15);
  return target;
}

}  // namespace dubloom::media
