// Finding, probing with and running the FFmpeg tools.
#include "media/media.hpp"

#include "common/failure.hpp"
#include "common/full_disk.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "media/root.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

const char* const MISSING_TOOL = "安装包缺少媒体处理工具，请重新安装完整版本";
const char* const NO_DURATION = "无法读取有效媒体时长，请检查文件";
constexpr auto PROBE_LIMIT = std::chrono::seconds(45);
constexpr auto DRAIN_WAIT = std::chrono::seconds(2);
constexpr auto TERMINATE_WAIT = std::chrono::seconds(5);
// Free space below which a volume counts as full.
constexpr std::uintmax_t FULL_DISK_BYTES = 1048576;
// A line without a line end is handed on in pieces of this size, so that a stream that
// never ends a line still costs bounded memory.
constexpr std::size_t LONGEST_LINE = 65536;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Reads a decimal floating-point number the way Python's float() does for FFmpeg's values:
// surrounding white space is ignored, anything else makes it not a number.
std::optional<double> read_number(std::string_view text) {
  const std::string trimmed = strip(text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The whole text has to be consumed: "12.5" passes, while "12.5s" and "N/A" give no value.
  // strtod also accepts "inf" and "nan", so callers must check for those themselves.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  // strtod also reads hexadecimal floats, which are not decimal numbers.
  if (trimmed.find_first_of("xX") != std::string::npos) return std::nullopt;
  return value;
}

// Splits a child's stream into lines (each with its line end) and hands each one on.
template <typename Read, typename Sink>
void read_lines(Read read, Sink sink) {
  // The read callback returns the number of bytes it stored, and 0 ends the loop. A chunk may hold
  // several lines or part of one: "ab\ncd" hands on "ab\n" and keeps "cd" in pending for the next
  // chunk.
  char buffer[8192];
  std::string pending;
  for (;;) {
    const std::size_t n = read(buffer, sizeof buffer);
    if (n == 0) break;
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') continue;
      pending.append(buffer + from, i + 1 - from);
      sink(std::move(pending));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      pending.clear();
      from = i + 1;
    }
    pending.append(buffer + from, n - from);
    // Checked once per chunk, so a piece can exceed the limit by almost one buffer, up to 73727
    // bytes.
    if (pending.size() >= LONGEST_LINE) {
      sink(std::move(pending));
      pending.clear();
    }
  }
  // The stream's last line may lack a line end and is still handed on.
  if (!pending.empty()) sink(std::move(pending));
}

// The error stream's drain, shared with its thread so that it may outlive run().
struct Drain {
  // Shared ownership keeps the process object alive for as long as the detached thread may still
  // read from it.
  std::shared_ptr<platform::Process> child;
  ErrorTail tail;
  std::mutex lock;
  std::condition_variable finished_signal;
  // Guarded by lock; set once the reader thread has stopped reading, whether at the stream's end
  // or on an exception.
  bool finished = false;
};

// FFmpeg may end with status 0 when the disk filled while it was closing its output (it
// completes the WAV header over a cut file): what it said and what it wrote decide too.
// A full disk shows in its error stream; a WAV output shorter than its header is a failed
// run, or a full disk when the disk is full now.
void check_output(std::vector<std::string> tail, const Args& args, const fs::path& cwd) {
  for (const auto& line : tail)
    if (ascii_lower(line).find("no space left on device") != std::string::npos) throw media_error(tail, 0, args);
  if (args.empty()) return;
  fs::path output = utf8_path(args.back().text());
  if (ascii_lower(path_text(output.extension())) != ".wav") return;
  if (output.is_relative() && !cwd.empty()) output = cwd / output;
  bool whole = false;
  try {
    whole = wav::complete(output);
  } catch (const std::exception&) {
  }
  if (whole) return;
  std::error_code ec;
  const auto space = fs::space(output.parent_path().empty() ? fs::path(".") : output.parent_path(), ec);
  if (!ec && space.available < FULL_DISK_BYTES) throw no_space_error();
  tail.push_back("the output is shorter than its header or not a WAV file: " + path_text(output) + "\n");
  throw media_error(tail, 0, args);
}

}  // namespace

Arg::Arg(const fs::path& path) : text_(path_text(path)) {}

Arg::Arg(double value) : text_(shortest(value)) {}

Arg::Arg(const Json& number) : text_(number_text(number)) {}

std::vector<std::string> texts(const Args& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) out.push_back(arg.text());
  return out;
}

std::string binary(std::string_view name) {
  const fs::path exec = root() / "exec";
  const fs::path folder = exec / utf8_path(platform::tool_folder());
  const fs::path file = utf8_path(platform::executable_name(name));
  fs::path path = folder / file;
  if (running_from_source_tree()) {
    const fs::path specific = folder / utf8_path(platform::architecture()) / file;
    if (is_file(specific)) path = specific;
  }
  if (!is_file(path)) throw ClientError(MISSING_TOOL, "MISSING_MEDIA_TOOL");
  return path_text(path);
}

ProbeResult probe(const fs::path& file) {
  // FFprobe would wait on a pipe and read a device without end; it follows links.
  try {
    platform::check_regular_file(file);
  } catch (const std::system_error&) {
    throw ClientError(NO_DURATION, "CLIENT_ERROR", failure_cause(std::current_exception()));
  }
  platform::ProcessSpec spec;
  spec.argv = {binary("ffprobe"), "-v", "error", "-show_format", "-show_streams",
               "-of", "json", path_text(file)};
  const auto done = platform::run_captured(spec, PROBE_LIMIT);
  if (done.timed_out || done.status != 0) throw ClientError(NO_DURATION);
  Json document;
  try {
    document = parse(done.out);
  } catch (const Json::exception&) {
    throw ClientError(NO_DURATION);
  }
  if (!document.is_object()) throw ClientError(NO_DURATION);
  const auto format = document.find("format");
  if (format == document.end() || !format->is_object()) throw ClientError(NO_DURATION);
  const auto value = format->find("duration");
  if (value == format->end()) throw ClientError(NO_DURATION);
  std::optional<double> duration;
  if (value->is_string())
    duration = read_number(value->get<std::string>());
  else if (value->is_number())
    duration = value->get<double>();
  if (!duration || !std::isfinite(*duration) || *duration <= 0) throw ClientError(NO_DURATION);
  return {std::move(document), *duration};
}

Json media_info(const ProbeResult& probed) {
  const Json& document = probed.first;
  // These pointers refer into the caller's document, which must stay unchanged while they are
  // used.
  std::vector<const Json*> audio;
  bool has_video = false;
  if (const auto streams = document.find("streams");
      streams != document.end() && streams->is_array()) {
    for (const auto& stream : *streams) {
      if (!stream.is_object()) continue;
      const auto type = stream.find("codec_type");
      if (type == stream.end()) continue;
      if (*type == "video") has_video = true;
      if (*type == "audio") audio.push_back(&stream);
    }
  }
  Json info = Json::object();
  info["duration"] = probed.second;
  info["has_video"] = has_video;
  info["has_audio"] = !audio.empty();
  if (!audio.empty()) {
    // at() throws when "format" is absent; a result from probe() always has it as an object.
    const Json& format = document.at("format");
    const auto format_name = format.find("format_name");
    info["format_name"] =
        format_name != format.end() && format_name->is_string() ? format_name->get<std::string>() : "";
    const Json& first = *audio.front();
    const auto codec = first.find("codec_name");
    info["audio_codec"] = codec != first.end() && codec->is_string() ? codec->get<std::string>() : "";
    // Stays 0 when the stream has no sample rate or only a blank one. Text that is not entirely an
    // integer throws instead.
    long long rate = 0;
    if (const auto r = first.find("sample_rate"); r != first.end()) {
      if (r->is_number_integer()) {
        rate = r->get<long long>();
      } else if (r->is_string() && !strip(r->get<std::string>()).empty()) {
        const std::string text = strip(r->get<std::string>());
        std::size_t used = 0;
        try {
          rate = std::stoll(text, &used, 10);
        } catch (const std::exception&) {
          used = 0;
        }
        // For "44100Hz" stoll stops after 5 of 7 characters, so the sizes differ and the value is
        // refused. A failed conversion sets used to 0, which cannot equal the size of this
        // non-empty text.
        if (used != text.size()) throw std::invalid_argument("sample_rate is not an integer: " + text);
      }
    }
    info["sample_rate"] = rate;
    long long channels = 0;
    if (const auto c = first.find("channels"); c != first.end() && c->is_number_integer())
      channels = c->get<long long>();
    info["channels"] = channels;
  }
  // Comes last, so a malformed sample rate in the first audio stream is reported before a surplus
  // of streams.
  if (!audio.empty() && audio.size() != 1) throw ClientError("上传文件必须只有一条音轨");
  return info;
}

Json upload_info(const fs::path& file) { return media_info(probe(file)); }

void ErrorTail::append(std::string line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(std::move(line));
  while (lines_.size() > LINES) lines_.pop_front();
}

std::vector<std::string> ErrorTail::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {lines_.begin(), lines_.end()};
}

struct Running::State {
  Args args;
  fs::path cwd;
  std::shared_ptr<Drain> drain;
  bool ended = false;

  // A child still running is asked to stop, then killed.
  ~State() {
    // drain is null when starting the process failed, and ended is set once finish() has waited
    // for the child; in both cases there is nothing to stop.
    if (ended || !drain) return;
    platform::Process& child = *drain->child;
    // An exception leaving a destructor would terminate the program, so failures while stopping
    // the child are swallowed.
    try {
      child.terminate();
      if (!child.wait_for(TERMINATE_WAIT)) {
        child.kill();
        child.wait();
      }
    } catch (...) {
    }
  }
};

// The special members are defined here because unique_ptr needs the complete State to destroy it.
// Assigning over an unfinished run destroys its State and thereby stops its child; a moved-from
// Running holds no state, and its finish() throws.
Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
Running::Running(Running&&) noexcept = default;
Running& Running::operator=(Running&&) noexcept = default;
Running::~Running() = default;

Running start_run(const Args& args, const fs::path& cwd) {
  // FFmpeg creates its output itself, following a link or opening a pipe found at the name:
  // whatever was left or planted there goes first. The output is the last argument.
  if (!args.empty() && args.back().text() != "-" && args.back().text().rfind("pipe:", 0) != 0) {
    const fs::path output = utf8_path(args.back().text());
    platform::clear_name(output.is_absolute() || cwd.empty() ? output : cwd / output);
  }
  platform::ProcessSpec spec;
  spec.argv = {binary("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error",
               "-y", "-progress", "pipe:1"};
  for (const auto& arg : args) spec.argv.push_back(arg.text());
  spec.working_directory = cwd;

  auto state = std::make_unique<Running::State>();
  state->args = args;
  state->cwd = cwd;
  auto drain = std::make_shared<Drain>();
  drain->child = platform::start_process(spec);
  state->drain = drain;

  std::thread([drain] {
    try {
      read_lines([&](char* b, std::size_t n) { return drain->child->read_stderr(b, n); },
                 [&](std::string line) { drain->tail.append(std::move(line)); });
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(drain->lock);
    drain->finished = true;
    drain->finished_signal.notify_all();
  }).detach();
  return Running(std::move(state));
}

void Running::finish(const Progress& report, double duration) {
  if (!state_ || state_->ended) throw std::logic_error("the FFmpeg run has already finished");
  State& state = *state_;
  Drain& drain = *state.drain;
  platform::Process& child = *drain.child;

  static constexpr std::string_view KEY = "out_time_us=";
  read_lines([&](char* b, std::size_t n) { return child.read_stdout(b, n); },
             [&](std::string line) {
               if (duration == 0 || line.compare(0, KEY.size(), KEY) != 0) return;
               const auto value = read_number(std::string_view(line).substr(KEY.size()));
               if (!value) return;
               const double percent = ((*value / 1000000) / duration) * 100;
               if (std::isnan(percent) || !report) return;
               report(percent >= 99 ? 99 : static_cast<int>(std::trunc(std::max(percent, -2147483648.0))));
             });

  const int exit_status = child.wait();
  state.ended = true;
  const int signal_number = child.signal_number();
  const int status = signal_number != 0 ? -signal_number : exit_status;
  {
    std::unique_lock<std::mutex> guard(drain.lock);
    drain.finished_signal.wait_for(guard, DRAIN_WAIT, [&] { return drain.finished; });
  }
  if (status != 0) throw media_error(drain.tail.lines(), status, state.args);
  check_output(drain.tail.lines(), state.args, state.cwd);
}

void run(const Args& args, const Progress& report, double duration, const fs::path& cwd) {
  start_run(args, cwd).finish(report, duration);
}

}  // namespace dubloom::media
