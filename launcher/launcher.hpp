// The launcher's decisions, kept apart from main() so that they can be tested: the mode
// chosen by the command line, the window title, the start-up hook and the closing guard.
#pragma once

#include "platform/window.hpp"

#include <functional>
#include <string>
#include <vector>

namespace dubloom::launcher {

enum class Mode {
  normal,            // the main window
  separation_check,  // --check-local-separation <source> <directory>: no window, no bridge
  desktop_check,     // --check-desktop <report path>: the self-check in the main window
};

struct Launch {
  Mode mode = Mode::normal;
  bool debug = false;       // the host's debug mode (normal mode only)
  std::string source;       // separation check
  std::string directory;    // separation check
  std::string report;       // desktop check
};

// The mode selected by the arguments after the program's own path. The two check modes
// need exactly their arguments; anything else is the normal mode, with debug on when any
// argument is "--debug".
Launch choose_mode(const std::vector<std::string>& args);

// DUBLOOM_WINDOW_TITLE, or "DubLoom" when it is unset (set to the empty text: empty).
std::string window_title();

// The start-up hook: sets DUBLOOM_API_URL to the built-in business API base URL when the
// variable is not set at all; a set variable (even empty) stays as it is. Called first.
void runtime_api_destination();

inline constexpr const char* CLOSING_TITLE = "本地操作进行中";
inline constexpr const char* CLOSING_TEXT = "请等待本地文件处理或上传完成后再关闭窗口。";

// The closing guard: while a local job runs, shows the confirmation dialog and refuses to
// close (whatever the user answers); otherwise lets the window close. job_running must not
// wait for the bridge lock.
bool closing_allowed(const std::function<bool()>& job_running, platform::Window& window);

}  // namespace dubloom::launcher
