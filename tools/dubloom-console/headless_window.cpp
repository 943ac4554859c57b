/*
 * Stands in for a real window without showing anything. Both file dialogs take the next path from
 * their own queue through take(), and a confirmation becomes a line on stderr. One mutex guards
 * the two queues, so commands on different threads may open dialogs at the same time.
 */
#include "headless_window.hpp"

#include <cstdio>

namespace dubloom::console {

namespace {

// The emptiness test and the pop share one lock, so two threads never receive the same path.
std::optional<std::filesystem::path> take(std::mutex& lock, std::deque<std::filesystem::path>& queue) {
  std::lock_guard<std::mutex> guard(lock);
  if (queue.empty()) return std::nullopt;
  auto path = std::move(queue.front());
  queue.pop_front();
  return path;
}

}  // namespace

std::optional<std::filesystem::path> HeadlessWindow::open_file(const std::string&,
                                                               const std::vector<platform::FileFilter>&) {
  return take(lock_, open_answers_);
}

std::optional<std::filesystem::path> HeadlessWindow::save_file(const std::string&, const std::string&,
                                                               const std::vector<platform::FileFilter>&) {
  return take(lock_, save_answers_);
}

void HeadlessWindow::confirm(const std::string& title, const std::string& text) {
  // Dialogs go to stderr so that stdout stays one envelope per line.
  std::fprintf(stderr, "dialog: %s: %s\n", title.c_str(), text.c_str());
}

Json HeadlessWindow::evaluate(const std::string&) { return nullptr; }

}  // namespace dubloom::console
