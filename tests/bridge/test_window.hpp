// The main window as the bridge tests see it: dialogs answered from queues, and what the
// bridge asked of it (dialogs, desktop notifications) recorded.
#pragma once

#include "platform/window.hpp"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::testing {

// Dialogs answered from queues; what the bridge asked is recorded.
class TestWindow : public platform::Window {
 public:
  std::deque<std::filesystem::path> opens, saves;
  std::vector<std::string> asked;  // "open <title> <filter name>" / "save <title> <suggested> <filter name>"

  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<platform::FileFilter>& filters) override {
    std::lock_guard<std::mutex> guard(lock_);
    asked.push_back("open " + title + " " + (filters.empty() ? "" : filters[0].name));
    return take(opens);
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                 const std::vector<platform::FileFilter>& filters) override {
    std::lock_guard<std::mutex> guard(lock_);
    asked.push_back("save " + title + " " + suggested + " " + (filters.empty() ? "" : filters[0].name));
    return take(saves);
  }
  void confirm(const std::string&, const std::string&) override {}
  // Desktop notifications, "<title>|<text>", in the order given.
  void notify(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    notices_.push_back(title + "|" + text);
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(notices_, {});
  }
  Json evaluate(const std::string&) override { return nullptr; }
  void destroy() override {}

 private:
  static std::optional<std::filesystem::path> take(std::deque<std::filesystem::path>& queue) {
    if (queue.empty()) return std::nullopt;
    auto path = queue.front();
    queue.pop_front();
    return path;
  }
  std::mutex lock_;
  std::vector<std::string> notices_;
};

}  // namespace dubloom::testing
