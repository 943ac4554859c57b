/*
 * Runs the dubloom-cloud program as a child process and talks to its admin interface over HTTP.
 * The constructor starts two threads: one collects stderr in the log for as long as the child
 * lives, the other reads one line of JSON from stdout. That line supplies the URLs, the token and
 * the environment that the other calls use. stop() ends the child and joins the log thread; the
 * destructor and a failed constructor both go through it.
 */
#include "support/local_cloud.hpp"

#include "api/http.hpp"

#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace dubloom::testing {

LocalCloud::LocalCloud(std::filesystem::path data, std::vector<std::string> options) {
  platform::ProcessSpec spec;
  spec.argv = {(binary_dir() / "bin" / "dubloom-cloud").string(), "--data", data.string()};
  spec.argv.insert(spec.argv.end(), options.begin(), options.end());
  process_ = platform::start_process(spec);
  log_reader_ = std::thread([this] {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = process_->read_stderr(buffer, sizeof buffer)) > 0) {
      // Locked only to append, not while waiting for input, so log() does not block when the child
      // is quiet.
      std::lock_guard lock(mutex_);
      log_.append(buffer, n);
    }
  });
  // The ready line, read on a thread of its own so that a silent stand-in cannot hold the test.
  std::mutex line_mutex;
  std::condition_variable line_cv;
  std::string line;
  bool done = false;
  std::thread reader([&] {
    std::string got;
    char c = 0;
    while (process_->read_stdout(&c, 1) == 1 && c != '\n') got += c;
    std::lock_guard lock(line_mutex);
    line = got;
    done = true;
    line_cv.notify_all();
  });
  {
    std::unique_lock lock(line_mutex);
    // After 20 s without a line the child is killed, which ends its stdout and lets the reader
    // finish. The second wait and the join rely on that, because the thread refers to these local
    // variables.
    if (!line_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) process_->kill();
    line_cv.wait(lock, [&] { return done; });
  }
  reader.join();
  try {
    ready_ = parse(line);
  } catch (const std::exception&) {
    // The destructor does not run when a constructor throws, and destroying a std::thread that is
    // still joinable ends the program, so the log thread is joined here.
    stop();
    throw std::runtime_error("dubloom-cloud did not get ready: " + log());
  }
}

LocalCloud::~LocalCloud() { stop(); }

int LocalCloud::stop() {
  if (!process_) return 0;
  process_->terminate();
  auto status = process_->wait_for(std::chrono::seconds(10));
  if (!status) {
    process_->kill();
    status = process_->wait();
  }
  // The log thread reads through process_, so it must finish before the reset.
  if (log_reader_.joinable()) log_reader_.join();
  process_.reset();
  return *status;
}

std::string LocalCloud::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::unique_ptr<ScopedEnv>> LocalCloud::client_environment() const {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto& [name, value] : ready_["env"].items()) {
    env.push_back(std::make_unique<ScopedEnv>(name, value.get<std::string>()));
  }
  return env;
}

Json LocalCloud::admin(const std::string& method, const std::string& path, const Json& body) const {
  api::HttpRequest request;
  request.method = method;
  request.url = api_url() + path;
  request.ca_file = ca_file();
  request.stall_seconds = 20;
  request.headers = {{"X-Admin-Token", ready_["admin_token"].get<std::string>()},
                     {"Content-Type", "application/json"}};
  if (method != "GET") {
    request.has_body = true;
    request.body = dump(body);
  }
  auto reply = api::perform(request);
  Json answer = parse(reply.body);
  if (answer.value("ok", false) != true) throw std::runtime_error("admin " + path + " refused: " + reply.body);
  return answer["data"];
}

std::string LocalCloud::token(const std::string& phone) const {
  return admin("POST", "/admin/tokens", {{"phone", phone}})["token"].get<std::string>();
}

}  // namespace dubloom::testing
