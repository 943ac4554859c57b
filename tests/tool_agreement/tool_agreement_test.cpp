// The planners and the composition texts answer byte for byte the same on Linux and on
// Windows: the same operations and inputs given to this build's dubloom-tool and to the
// Windows build's dubloom-tool.exe under Wine. The inputs are generated (a fixed seed) around
// the worked examples: full-precision doubles, tight and loose timelines, failures.
//
// The operations that read files get them by the name each system gives the same file, under
// folder and file names with Chinese text, spaces and more than 260 characters in all.
//
// Built by the Linux build and run by the Windows build's tests (label windows), which name
// both programs: DUBLOOM_LINUX_TOOL, DUBLOOM_WINDOWS_TOOL, DUBLOOM_WINE_RUN (the runner
// script) and DUBLOOM_WINE_PREFIX.
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"
#include "support/wine.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

using dubloom::testing::setting;
using dubloom::testing::windows_path;

using namespace std::chrono_literals;

struct Case {
  std::string subsystem;
  std::string operation;
  std::string input;
};

struct Answer {
  int status = -1;
  std::string out;
};

Answer run(std::vector<std::string> argv, const std::string& input) {
  dubloom::platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.pipe_stdin = true;
  spec.pipe_stderr = false;
  auto process = dubloom::platform::start_process(spec);
  process->write_stdin(input.data(), input.size());
  process->close_stdin();
  Answer answer;
  char buffer[65536];
  while (const std::size_t n = process->read_stdout(buffer, sizeof buffer)) answer.out.append(buffer, n);
  answer.status = process->wait();
  return answer;
}

// Shortest round-trip text of a double (the JSON the cloud would send).
std::string number(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // Mostly arbitrary doubles, sometimes values with few decimals (where rounding shows).
  double value(double low, double high) {
    const double x = low + (high - low) * unit();
    switch (random_() % 3) {
      case 0: return std::round(x * 10) / 10;
      case 1: return std::round(x * 1000) / 1000;
      default: return x;
    }
  }

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
  int count(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Retiming windows: ordered, apart, each with extra seconds.
  std::string windows(double total) {
    std::string out = "[";
    double at = value(0, total / 4);
    for (int i = 0, n = count(0, 4); i < n && at < total; ++i) {
      const double end = std::min(total, at + value(0.2, total / 4));
      if (i) out += ",";
      out += R"({"start":)" + number(at) + R"(,"end":)" + number(end) + R"(,"extra_seconds":)" +
             number(value(0, 1.5)) + "}";
      at = end + value(0.1, total / 4);
    }
    return out + "]";
  }

  // Speech rows on a timeline: ordered, each with a clip that may be longer than its slot.
  std::string rows(double total, bool matched) {
    std::string out = "[";
    double at = value(0, 3);
    for (int i = 0, n = count(1, 8); i < n && at < total - 1; ++i) {
      const double length = value(0.4, 6);
      const double end = std::min(total, at + length);
      const double clip = (end - at) * value(0.6, 1.5);
      if (i) out += ",";
      out += R"({"id":)" + std::to_string(i + 1) + R"(,"start":)" + number(at) + R"(,"end":)" + number(end) +
             R"(,"actual_duration":)" + number(clip);
      if (matched)
        out += R"(,"duration_match":{"start":)" + number(at) + R"(,"end":)" + number(end) + R"(,"target_seconds":)" +
               number(end - at) + "}";
      out += "}";
      at = end + value(0, 2.5);
    }
    return out + "]";
  }

  // Subtitle rows with Chinese and English text, long enough to wrap.
  std::string subtitle_rows(double total) {
    static const char* texts[] = {"你好，欢迎来到配音工作台。", "这是一个很长很长的句子，需要在字幕里换行显示才能放得下。",
                                  "Short", "A rather long English line that should wrap somewhere { } \\\\ here",
                                  "混合 mixed 文本 text"};
    std::string out = "[";
    double at = value(0, 2);
    for (int i = 0, n = count(1, 5); i < n; ++i) {
      const double end = at + value(0.3, 4);
      if (i) out += ",";
      out += R"({"start":)" + number(at) + R"(,"end":)" + number(end) + R"(,"text":")" + texts[count(0, 4)] +
             R"(","source_text":")" + texts[count(0, 4)] + "\"}";
      at = end + value(0, 1);
    }
    (void)total;
    return out + "]";
  }

 private:
  std::mt19937_64 random_;
};

// The two tools, and how the Windows one runs.
struct Tools {
  const std::string linux_tool = setting("DUBLOOM_LINUX_TOOL");
  const std::string windows_tool = setting("DUBLOOM_WINDOWS_TOOL");
  const std::string wine_run = setting("DUBLOOM_WINE_RUN");
  const std::string prefix = setting("DUBLOOM_WINE_PREFIX");

  Answer on_linux(std::vector<std::string> words, const std::string& input) const {
    words.insert(words.begin(), linux_tool);
    return run(std::move(words), input);
  }
  Answer on_windows(std::vector<std::string> words, const std::string& input) const {
    words.insert(words.begin(), {wine_run, prefix, windows_tool});
    return run(std::move(words), input);
  }
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      // The worked examples.
      {"timeline", "retime_time", R"([2.5, [{"start": 2, "end": 3, "extra_seconds": 0.5}]])"},
      {"timeline", "schedule", R"([[{"id": 1, "start": 0, "end": 2, "actual_duration": 2.0, "x": [1]}], 10])"},
      {"timeline", "schedule", R"([[{"id": 1, "start": 0, "end": 1, "actual_duration": 1.17}], 1, 1.2])"},
      {"timeline", "retime_time", R"([NaN, []])"},
      {"composition", "timecode", "[3725.125]"},
      {"composition", "stamp", "[3725.125]"},
      {"composition", "wrap", R"(["这是一个很长很长的句子，需要在字幕里换行显示才能放得下。"])"},
      // Subtitle files as users have them: line feeds or CR LF, a byte-order mark, broken rows.
      {"media", "parse_srt", "1\n00:00:01,000 --> 00:00:02,500\n你好\n\n2\n00:00:03,000 --> 00:00:04,250\nHello\nworld\n"},
      {"media", "parse_srt", "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\n你好，世界\r\n\r\n"},
      {"media", "parse_srt", "1\n00:00:01,000 --> 00:00:00,500\nbackwards\n\nx\nnot a time\n"},
      {"media", "parse_srt", ""},
  };
  Generator g(20270102);
  for (int i = 0; i < 14; ++i) {
    const double total = g.value(8, 120);
    const std::string windows = g.windows(total);
    const std::string t = number(total);
    out.push_back({"timeline", "retime_time", "[" + number(g.value(0, total)) + "," + windows + "]"});
    out.push_back({"timeline", "retiming_sections", "[" + t + "," + windows + "]"});
    out.push_back({"timeline", "schedule", "[" + g.rows(total, false) + "," + t + "]"});
    out.push_back({"timeline", "local_video_plan", "[" + g.rows(total, false) + "," + t + "]"});
    out.push_back({"timeline", "plan", "[" + g.rows(total, false) + "," + t + "]"});
    out.push_back({"timeline", "matched_plan", "[" + g.rows(total, true) + "," + t + "]"});
    out.push_back({"composition", "mix_graph", "[" + windows + "," + t + "]"});
    out.push_back({"composition", "local_video_filter", "[\"0:v\"," + t + "," + windows + "," + number(total + 3) + "]"});
    out.push_back({"composition", "timecode", "[" + number(g.value(0, 40000)) + "]"});
    out.push_back({"composition", "srt_text", "[" + g.subtitle_rows(total) + "]"});
    out.push_back({"composition", "ass_text", "[" + g.subtitle_rows(total) + "]"});
  }
  return out;
}

TEST(ToolAgreement, LinuxAndWindowsToolsPrintTheSameBytes) {
  const Tools tools;
  const auto all = cases();
  // Four Wine runs at a time: each takes a fraction of a second, mostly waiting.
  std::vector<std::future<Answer>> windows_answers;
  for (const auto& c : all)
    windows_answers.push_back(std::async(std::launch::deferred, [&, c] {
      return tools.on_windows({c.subsystem, c.operation}, c.input);
    }));
  std::size_t failures = 0, successes = 0;
  for (std::size_t first = 0; first < all.size(); first += 4) {
    std::vector<std::future<Answer>> batch;
    for (std::size_t i = first; i < std::min(all.size(), first + 4); ++i)
      batch.push_back(std::async(std::launch::async, [&, i] { return windows_answers[i].get(); }));
    for (std::size_t i = first; i < std::min(all.size(), first + 4); ++i) {
      const auto& c = all[i];
      const Answer expected = tools.on_linux({c.subsystem, c.operation}, c.input);
      const Answer got = batch[i - first].get();
      EXPECT_EQ(got.status, expected.status) << c.subsystem << " " << c.operation << " " << c.input;
      EXPECT_EQ(got.out, expected.out) << c.subsystem << " " << c.operation << " " << c.input;
      (expected.status == 0 ? successes : failures)++;
    }
  }
  // The generated inputs reach both the plans and their failures.
  EXPECT_GT(successes, all.size() / 2);
  EXPECT_GT(failures, 0u);
}

TEST(ToolAgreement, FileOperationsReadTheSameFileUnderEverySystemsName) {
  const Tools tools;
  dubloom::testing::TempDir dir;
  std::filesystem::path folder = dir / "中文 目录";
  while (folder.string().size() < 280) folder /= "很长的 folder 名字";
  std::filesystem::create_directories(folder);
  const std::filesystem::path wav = folder / "声音 1.wav";
  // Half a second of tone and half of silence, three times over: speech activity to find.
  const Answer made = run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=220:duration=3",
                           "-af", "volume='if(lt(mod(t,1),0.5),1,0)':eval=frame", "-ar", "16000", "-ac", "1",
                           wav.string()},
                          "");
  ASSERT_EQ(made.status, 0);
  ASSERT_GT(windows_path(wav).size(), 260u);
  const std::vector<std::vector<std::string>> operations = {
      {"media", "analyze"}, {"transfer", "digest"}};
  for (const auto& operation : operations) {
    const Answer expected = tools.on_linux({operation[0], operation[1], wav.string()}, "");
    const Answer got = tools.on_windows({operation[0], operation[1], windows_path(wav)}, "");
    EXPECT_EQ(expected.status, 0) << operation[1] << ": " << expected.out;
    EXPECT_EQ(got.status, expected.status) << operation[1];
    EXPECT_EQ(got.out, expected.out) << operation[1];
  }
}

}  // namespace
