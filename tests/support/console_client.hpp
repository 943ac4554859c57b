// dubloom-console as the end-to-end tests drive it (a child process with its input and output
// held open, one command at a time), and the generated source video they feed it.
#pragma once

#include "common/json.hpp"
#include "media/media_support.hpp"
#include "support/console_process.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::testing {

// dubloom-console with its input and output held open, one command at a time.
class Console {
 public:
  explicit Console(std::vector<std::string> options) : Console(binary_dir() / "bin" / "dubloom-console", options) {}
  // Another program that speaks the console's lines (the Windows console through Wine's runner).
  Console(const std::filesystem::path& program, std::vector<std::string> arguments)
      : process_(program, std::move(arguments)) {}

  // Ends the console at once (SIGKILL), as a crash or a power cut would.
  void kill() { process_.kill(); }

  // The envelope of one command (at most 120 s).
  Json run(const std::string& command, Json args = Json::array()) {
    Json line = {{"id", ++id_}, {"command", command}, {"args", std::move(args)}};
    process_.send(dubloom::dump(line));
    const auto text = process_.next_line(std::chrono::seconds(120));
    if (!text) {
      ADD_FAILURE() << command << " did not answer";
      return Json();
    }
    Json answer = dubloom::parse(*text);
    EXPECT_EQ(answer["id"], id_);
    return answer["envelope"];
  }
  // The data of a command that must succeed.
  Json data(const std::string& command, Json args = Json::array()) {
    Json envelope = run(command, std::move(args));
    EXPECT_EQ(envelope["ok"], true) << command << ": " << envelope;
    return envelope["data"];
  }

 private:
  ConsoleProcess process_;
  int id_ = 0;
};

inline Json step_of(const Json& task, const std::string& endpoint) {
  for (const auto& step : task["children"]) {
    if (step["endpoint"] == endpoint) return step;
  }
  throw std::runtime_error("no step " + endpoint);
}

// A 320x180 video of `seconds` (a multiple of 5) with tone bursts where a voice would speak
// (3 s on, 2 s off) and an embedded text subtitle track with one cue per burst.
inline std::filesystem::path make_video(const std::filesystem::path& dir, int seconds = 30) {
  std::string srt;
  for (int i = 0; i < seconds / 5; ++i) {
    char cue[160];
    std::snprintf(cue, sizeof cue, "%d\n00:00:%02d,000 --> 00:00:%02d,000\n第%d句台词\n\n", i + 1, i * 5, i * 5 + 3, i + 1);
    srt += cue;
  }
  dubloom::testing::write_file(dir / "cues.srt", srt);
  auto video = dir / "source.mp4";
  dubloom::testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=15:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
       "aevalsrc=exprs='0.4*sin(2*PI*(180+60*sin(2*PI*4*t))*t)*lt(mod(t\\,5)\\,3)':s=32000:d=" +
           std::to_string(seconds),
       "-i",
       (dir / "cues.srt").string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", "-metadata:s:s:0", "language=chi",
       video.string()});
  return video;
}

}  // namespace dubloom::testing
