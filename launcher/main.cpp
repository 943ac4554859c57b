// DubLoom: the program's entry point.
#include "launcher.hpp"

#include "bridge/bridge.hpp"
#include "bundle_check/check.hpp"
#include "common/text.hpp"
#include "media/root.hpp"
#include "platform/environment.hpp"
#include "platform/webview.hpp"

#include "separation/check.hpp"
#include "separation/model_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

int separation_check(const dubloom::launcher::Launch& launch) {
  return dubloom::separation::check_local_separation(launch.source, launch.directory);
}

// Ends the process at once: page calls, the local job and automation loops may still be
// running on their threads, and none of them may keep the process alive or outlive what
// they use.
[[noreturn]] void finish(int status) {
  // _Exit runs no destructors or exit handlers and may leave stdio buffers unwritten, so all
  // output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  dubloom::launcher::runtime_api_destination();
  try {
    // A setting that throws here stops every mode with status 1, the separation check included.
    dubloom::separation::apply_model_setting();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", dubloom::separation::MODEL_SETTING, failure.what());
    return 1;
  }
  using dubloom::launcher::Mode;
  const auto arguments = dubloom::platform::program_arguments(argc, argv);
  // Skipping the program's own path needs a non-empty list; "--check-desktop out.json" then
  // reaches choose_mode as two arguments.
  const auto launch = dubloom::launcher::choose_mode(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  // No bridge or window exists yet, so this mode can leave by an ordinary return.
  if (launch.mode == Mode::separation_check) return separation_check(launch);

  auto bridge = std::make_unique<dubloom::bridge::Bridge>();

  dubloom::platform::WindowSettings settings;
  settings.title = dubloom::launcher::window_title();
  settings.page = dubloom::media::root() / "frontend" / "desktop" / "index.html";
  settings.api.commands = dubloom::bridge::Bridge::command_names();
  // The callbacks here and below hold raw pointers. main keeps ownership, and leaving through
  // finish destroys neither object, so a late call on another thread still finds them.
  settings.api.invoke = [bridge = bridge.get()](const std::string& command, const dubloom::Json& args) {
    return bridge->invoke(command, args);
  };

  std::unique_ptr<dubloom::platform::WebViewWindow> window;
  try {
    window = dubloom::platform::create_window(std::move(settings));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    finish(1);
  }
  // The window is built with a callback into the bridge, so the bridge can learn of its window
  // only afterwards, before the loop starts.
  bridge->_set_window(window.get());
  window->on_closing([bridge = bridge.get(), window = window.get()] {
    return dubloom::launcher::closing_allowed([bridge] { return bridge->job_running(); }, *window);
  });

  dubloom::platform::LoopSettings loop;
  loop.private_mode = true;
  if (launch.mode == Mode::desktop_check) {
    // The closure owns its converted copy of the report path; loop.debug keeps its default in this
    // mode.
    loop.started = [bridge = bridge.get(), window = window.get(), report = dubloom::utf8_path(launch.report)] {
      dubloom::bundle_check::check_window(*window, report, *bridge);
    };
  } else {
    loop.debug = launch.debug;
  }
  try {
    window->run(loop);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    finish(1);
  }
  // Returning from main instead would destroy the window and then the bridge while other threads
  // may still use them.
  finish(0);
}
