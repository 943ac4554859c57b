// dubloom-console: the bridge without a window, for scripting and end-to-end tests.
//
// Reads one JSON object per line on stdin, {"id": <any>, "command": "<name>", "args": [...]},
// runs each line's command on the pool of call threads as the window host would, and writes one
// line {"id": <same>, "envelope": <envelope>} per command when it finishes, in completion
// order. --serial answers the lines one by one in input order. File dialogs are answered
// from --open-file PATH and --save-file PATH (repeatable, consumed in order; an empty queue
// means the user cancelled). At end of input it waits for running commands and local jobs
// and exits 0; with --wait-automation it first waits until no automation loop runs.
// --automation-scale F shortens the automation loops' waits by the factor F (scripts that
// drive whole tasks quickly). --model CHECKPOINT makes the separation model store accept that
// checkpoint (its size and SHA-256) in place of the released model, never downloading one.

#include "bridge/bridge.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "headless_window.hpp"
#include "line.hpp"
#include "platform/c_file.hpp"
#include "platform/environment.hpp"
#include "separation/model_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using dubloom::Json;

namespace {

std::mutex output_lock;

// Reads the next line into `line`; false at the end of input. A line longer than the limit
// is skipped to its end without being held and comes back empty with `oversized` set.
bool next_line(std::istream& in, std::string& line, bool& oversized) {
  line.clear();
  oversized = false;
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < dubloom::console::MAX_LINE_BYTES) line.push_back(static_cast<char>(c));
    else oversized = true;
  }
  if (oversized) line.clear();
  return any;
}

void answer(const Json& id, const Json& envelope) {
  Json line;
  line["id"] = id;
  line["envelope"] = envelope;
  const auto text = dubloom::dump(line);
  std::lock_guard<std::mutex> guard(output_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void serve(dubloom::bridge::Bridge& bridge, const std::string& text) {
  Json id = nullptr;
  try {
    const auto line = dubloom::console::read_line(text, id);
    answer(id, bridge.invoke(line.command, line.args));
  } catch (...) {
    answer(id, dubloom::bridge::failure("CLIENT_ERROR", dubloom::bridge::GENERIC_FAILURE));
  }
}

int usage() {
  std::fputs(
      "usage: dubloom-console [--serial] [--open-file PATH]... [--save-file PATH]... [--wait-automation]\n"
      "                       [--automation-scale FACTOR] [--model CHECKPOINT]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dubloom::platform::binary_standard_streams();  // one line feed per answer on every system
  bool serial = false;
  bool wait_automation = false;
  double scale = 1.0;
  std::deque<std::filesystem::path> opens, saves;
  const std::vector<std::string> argument = dubloom::platform::program_arguments(argc, argv);
  const std::size_t count = argument.size();
  for (std::size_t i = 1; i < count; ++i) {
    const std::string_view arg = argument[i];
    if (arg == "--serial") serial = true;
    else if (arg == "--wait-automation") wait_automation = true;
    else if (arg == "--open-file" && i + 1 < count) opens.push_back(dubloom::utf8_path(argument[++i]));
    else if (arg == "--save-file" && i + 1 < count) saves.push_back(dubloom::utf8_path(argument[++i]));
    else if (arg == "--automation-scale" && i + 1 < count) {
      const std::string& text = argument[++i];
      char* end = nullptr;
      scale = std::strtod(text.c_str(), &end);
      if (!end || *end || !(scale > 0) || scale > 1) return usage();
    } else if (arg == "--model" && i + 1 < count) {
      try {
        dubloom::separation::set_model_source(dubloom::separation::checkpoint_source(dubloom::utf8_path(argument[++i])));
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  dubloom::console::HeadlessWindow window(std::move(opens), std::move(saves));
  dubloom::bridge::Bridge bridge;
  bridge._set_window(&window);
  if (scale != 1.0) bridge._set_clock(dubloom::bridge::system_clock(scale));

  dubloom::WorkerPool pool(serial ? 0 : dubloom::WorkerPool::CALL_THREADS);
  std::string line;
  bool oversized = false;
  while (next_line(std::cin, line, oversized)) {
    if (oversized) {
      answer(nullptr, dubloom::bridge::failure("CLIENT_ERROR", dubloom::bridge::GENERIC_FAILURE));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (serial) serve(bridge, line);
    else pool.post([&bridge, line] { serve(bridge, line); });
  }
  pool.finish();
  if (wait_automation) bridge.wait_for_automation();
  bridge.wait_for_jobs();
  return 0;
}
