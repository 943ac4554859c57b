// The console's window stand-in: file dialogs are answered from queues given on the command
// line; an empty queue means the user cancelled.
#pragma once

#include "platform/window.hpp"

#include <deque>
#include <mutex>

namespace dubloom::console {

class HeadlessWindow : public platform::Window {
 public:
  HeadlessWindow(std::deque<std::filesystem::path> open_answers, std::deque<std::filesystem::path> save_answers)
      : open_answers_(std::move(open_answers)), save_answers_(std::move(save_answers)) {}

  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<platform::FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<platform::FileFilter>& filters) override;
  void confirm(const std::string& title, const std::string& text) override;
  Json evaluate(const std::string& expression) override;
  void destroy() override {}

 private:
  std::mutex lock_;
  std::deque<std::filesystem::path> open_answers_;
  std::deque<std::filesystem::path> save_answers_;
};

}  // namespace dubloom::console
