/*
 * Turns the command line into a launch mode, reads the window title from the environment and holds
 * the window open while a job runs.
 */
#include "launcher.hpp"

#include "platform/environment.hpp"

#include <cstdlib>

namespace dubloom::launcher {

Launch choose_mode(const std::vector<std::string>& args) {
  Launch launch;
  if (args.size() == 3 && args[0] == "--check-local-separation") {
    launch.mode = Mode::separation_check;
    launch.source = args[1];
    launch.directory = args[2];
    return launch;
  }
  if (args.size() == 2 && args[0] == "--check-desktop") {
    launch.mode = Mode::desktop_check;
    launch.report = args[1];
    return launch;
  }
  // A check flag with the wrong number of arguments ends up here, so "--check-desktop" without a
  // report path opens the normal window.
  for (const auto& arg : args)
    if (arg == "--debug") launch.debug = true;
  return launch;
}

std::string window_title() {
  return platform::environment("DUBLOOM_WINDOW_TITLE").value_or("DubLoom");
}

bool closing_allowed(const std::function<bool()>& job_running, platform::Window& window) {
  if (!job_running()) return true;
  window.confirm(CLOSING_TITLE, CLOSING_TEXT);
  return false;
}

}  // namespace dubloom::launcher
