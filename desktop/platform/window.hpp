// What the bridge needs of the main window: native dialogs, script evaluation in the page
// and destruction. The GTK/WebKitGTK host implements it; the bridge console has a headless
// stand-in.
#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::platform {

struct FileFilter {
  std::string name;                   // "视频文件"
  std::vector<std::string> patterns;  // {"*.mp4", "*.mov"}
};

class Window {
 public:
  virtual ~Window() = default;

  // Native open/save dialogs; nothing when the user cancels. May be called from any thread;
  // they block until the user answers.
  virtual std::optional<std::filesystem::path> open_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::string& suggested_name,
                                                         const std::vector<FileFilter>& filters) = 0;
  // A confirmation dialog with the given title and text; which button is pressed is not
  // reported.
  virtual void confirm(const std::string& title, const std::string& text) = 0;

  // A desktop notification (a task finished or failed), shown only while the window is in
  // the background; never blocks, never fails. Hosts without notifications ignore it.
  virtual void notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }

  // Evaluates a script expression in the page and returns its value (null when it yields
  // none). Blocks the calling thread, which must not be the window thread.
  virtual Json evaluate(const std::string& expression) = 0;

  // Closes the window, which ends the event loop.
  virtual void destroy() = 0;
};

}  // namespace dubloom::platform
