// A stand-in for FFmpeg's window decode, driven by the environment:
//   FAKE_LOG      file to which each call appends its arguments, tab-separated, one line
//   FAKE_REPLAY   directory: print its "err" to stderr and "out" to stdout, exit with "status"
//   otherwise it decodes a synthetic track: sample i has the value (i % 30000) + 1; frames of
//   FAKE_FRAME samples (1024) start at the window's first sample; a frame that touches a
//   range of FAKE_DAMAGE ("a-b,c-d", absolute samples) is reported as undecodable. With
//   FAKE_FLAKY set, damage only hurts decodes longer than one second.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string value_after(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "\t" : "") << argv[i];
    out << "\n";
  }
  if (const char* replay = std::getenv("FAKE_REPLAY")) {
    const std::string dir = replay;
    std::cerr << file_text(dir + "/err");
    std::cout << file_text(dir + "/out");
    return std::atoi(file_text(dir + "/status").c_str());
  }

  const double ss = std::stod(value_after(argc, argv, "-ss"));
  const std::string filter = value_after(argc, argv, "-af");
  const double length = std::stod(filter.substr(filter.find("duration=") + 9));
  const std::int64_t first = std::llround(ss * 32000);
  const std::int64_t count = std::llround(length * 32000);
  const std::int64_t frame = std::getenv("FAKE_FRAME") ? std::atoll(std::getenv("FAKE_FRAME")) : 1024;
  const bool flaky = std::getenv("FAKE_FLAKY") != nullptr;

  std::vector<std::pair<std::int64_t, std::int64_t>> damage;
  if (const char* listed = std::getenv("FAKE_DAMAGE")) {
    std::stringstream ranges(listed);
    std::string range;
    while (std::getline(ranges, range, ','))
      damage.emplace_back(std::stoll(range.substr(0, range.find('-'))),
                          std::stoll(range.substr(range.find('-') + 1)));
  }

  std::string pcm;
  for (std::int64_t pts = 0, n = 0; pts < count; pts += frame, ++n) {
    const auto size = std::min(frame, count - pts);
    const auto a = first + pts, b = a + size;
    bool broken = false;
    for (const auto& [from, to] : damage) broken = broken || (a < to && from < b);
    if (broken && (!flaky || count > 32000)) {
      std::cerr << "Error while decoding stream #0:0: Invalid data found when processing input\n";
      continue;
    }
    std::cerr << "[Parsed_ashowinfo_2 @ 0x1] n:" << n << " pts:" << pts << " pts_time:" << pts / 32000.0
              << " pos:-1 fmt:s16 channels:1 chlayout:mono rate:32000 nb_samples:" << size
              << " checksum:00000000 plane_checksums: [ 00000000 ]\n";
    for (auto i = a; i < b; ++i) {
      const auto v = static_cast<std::uint16_t>(i % 30000 + 1);
      pcm.push_back(static_cast<char>(v & 0xFF));
      pcm.push_back(static_cast<char>(v >> 8));
    }
  }
  std::fwrite(pcm.data(), 1, pcm.size(), stdout);
  return 0;
}
