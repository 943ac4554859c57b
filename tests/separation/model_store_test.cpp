// The model store against a loopback HTTPS server: download, the size guard, refused
// redirects, broken transfers (the lock and the checks of a stored checkpoint, on every
// system: model_lock_test.cpp).
#include "separation/model_store.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "support/mount.hpp"
#include "support/testing.hpp"
#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace dubloom::separation {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Three whole 1 MiB chunks and a short one: progress 33, 66, 99, then 99 again.
std::string model_bytes() {
  // The size is 3,145,851 bytes. The fixed seed gives the same bytes on every run, so the digest
  // and the expected percentages stay stable.
  std::string bytes(3 * 1048576 + 123, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// A loopback port nobody listens on (free a moment ago).
int free_port() {
  // The port field stays zero, so bind() lets the kernel choose a port and getsockname() reads it
  // back. Closing the socket leaves nothing listening there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

struct Reports {
  std::vector<std::pair<std::string, std::optional<int>>> seen;
  // The returned callback holds a pointer to this object, so the Reports must outlive every call
  // that uses it.
  Report callback() {
    return [this](const std::string& message, std::optional<int> percent) { seen.emplace_back(message, percent); };
  }
};

class ModelStore : public ::testing::Test {
 protected:
  // The expected size and digest come from model_, while /model serves body_. A test can therefore
  // change what is sent without changing what the store expects.
  void SetUp() override {
    model_ = model_bytes();
    server_.on("GET", "/model", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(body_mutex_);
      res.set_content(body_, "application/octet-stream");
    });
    server_.on("GET", "/redirect", [this](const httplib::Request&, httplib::Response& res) {
      // The target would deliver a valid model, so a client that followed the redirect would
      // succeed and raise the count to 2.
      ++requests_;
      res.set_redirect(server_.url() + "/model");
    });
    server_.on("GET", "/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Announces the whole size, sends half of it, then drops the connection.
    server_.on("GET", "/broken", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The first call, at offset 0, writes 1,572,925 bytes. The next call starts at that offset
      // and returns false, which ends the response short of its announced length.
      res.set_content_provider(model_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= model_.size() / 2) return false;
                                 sink.write(model_.data() + offset, model_.size() / 2 - offset);
                                 return true;
                               });
    });
    server_.start();
    set_body(model_);
    source_.file = MODEL_FILE;
    source_.url = server_.url() + "/model";
    source_.sha256 = sha256_hex(model_);
    source_.bytes = model_.size();
    set_model_source(source_);
  }

  // The model source outlives the fixture, so the default goes back in before another test runs.
  void TearDown() override { set_model_source(ModelSource{}); }

  fs::path target() const { return model_directory() / MODEL_FILE; }
  fs::path staging() const { return model_directory() / (std::string(MODEL_FILE) + ".part"); }
  // A handler thread may still be reading the body of a request the client gave up on.
  void set_body(const std::string& body) {
    std::lock_guard lock(body_mutex_);
    body_ = body;
  }
  // Only the address changes; the expected size and digest stay those of model_.
  void use(const std::string& path) {
    source_.url = server_.url() + path;
    set_model_source(source_);
  }
  // Pass false for lock_free when the store was not used: its directory then does not exist, so
  // there is no place for a lock file.
  void expect_failure(const std::string& message, const std::string& code, bool lock_free = true) {
    try {
      ensure_model(reports_.callback());
      // FAIL() returns from this function, so the staging and lock checks below run only after an
      // exception was caught.
      FAIL() << "ensure_model succeeded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.code(), code);
    }
    EXPECT_FALSE(fs::exists(staging()));
    // The lock was released.
    if (lock_free) {
      // With a wait of zero, a non-null result means that nobody held the lock at this moment.
      EXPECT_NE(platform::lock_file(model_directory() / "download.lock", std::chrono::milliseconds(0)), nullptr);
    }
  }

  TempDir data_;
  // Needs data_ to be constructed first. It keeps the store inside the temporary folder instead of
  // the user's own data folder.
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  // What the handlers read outlives the server, whose threads may still be answering a
  // request the client gave up on when the test ends.
  std::string model_;
  std::mutex body_mutex_;
  std::string body_;
  // Atomic because handler threads increment it while the test thread reads and resets it.
  std::atomic<int> requests_{0};
  testing::TestServer server_;
  // Makes the client accept the loopback server's certificate. It reads server_, so it must be
  // declared after it.
  ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file().string()};
  ScopedEnv no_bundle_{"CURL_CA_BUNDLE", std::nullopt};
  ModelSource source_;
  Reports reports_;
};

TEST_F(ModelStore, DirectoryFollowsTheDataFolder) {
  EXPECT_EQ(model_directory(), data_.path() / "DubLoom" / "models" / "demucs" / "htdemucs");
  // Hides the fixture's value until the test ends, which leaves HOME as the base for the path.
  ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(model_directory(), fs::path("/home/someone/.local/share/DubLoom/models/demucs/htdemucs"));
  EXPECT_FALSE(fs::exists("/home/someone"));
}

TEST_F(ModelStore, ProductionConstants) {
  // A fresh default object is checked, because SetUp has already installed the loopback source as
  // the current one.
  const ModelSource production;
  EXPECT_EQ(production.file, "955717e8-8726e21a.th");
  EXPECT_EQ(production.bytes, 84141911u);
  EXPECT_EQ(production.url, "https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/955717e8-8726e21a.th");
  EXPECT_EQ(production.sha256, "8726e21a993978c7ba086d3872e7608d7d5bfca646ca4aca459ffda844faa8b4");
}

TEST_F(ModelStore, DownloadsOnFirstUseWithRisingPercentages) {
  const fs::path path = ensure_model(reports_.callback());
  EXPECT_EQ(path, target());
  EXPECT_EQ(testing::read_file(path), model_);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(requests_, 1);
  ASSERT_GE(reports_.seen.size(), 2u);
  EXPECT_EQ(reports_.seen[0], std::make_pair(std::string("正在校验本地人声分离模型"), std::optional<int>()));
  std::vector<int> percents;
  for (std::size_t i = 1; i < reports_.seen.size(); ++i) {
    EXPECT_EQ(reports_.seen[i].first, "首次下载人声分离模型（约84 MB）");
    ASSERT_TRUE(reports_.seen[i].second);
    percents.push_back(*reports_.seen[i].second);
  }
  // After 1, 2 and 3 MiB of 3,145,851 bytes the shares are 33.3, 66.6 and 99.99, rounded down. The
  // last 123 bytes complete the file, yet the report stays at 99.
  EXPECT_EQ(percents, (std::vector<int>{33, 66, 99, 99}));
}

// DUBLOOM_SEPARATION_MODEL: that checkpoint in place of the store, verified before every use,
// never downloaded; the store is left untouched.
TEST_F(ModelStore, TheSettingUsesItsCheckpointInPlaceOfTheStore) {
  {
    // Without the setting, the source installed by SetUp must stay in force.
    ScopedEnv unset(MODEL_SETTING, std::nullopt);
    EXPECT_EQ(apply_model_setting(), std::nullopt);
    EXPECT_EQ(model_source().url, source_.url);
  }
  TempDir dir;
  testing::write_file(dir / "small.th", "a small checkpoint");
  ScopedEnv setting(MODEL_SETTING, (dir / "small.th").string());
  EXPECT_EQ(apply_model_setting(), dir / "small.th");
  EXPECT_EQ(ensure_model(reports_.callback()), dir / "small.th");
  EXPECT_EQ(requests_, 0);
  EXPECT_FALSE(fs::exists(model_directory()));
  ASSERT_EQ(reports_.seen.size(), 1u);
  EXPECT_EQ(reports_.seen[0].first, "正在校验本地人声分离模型");
  // The file changes after apply_model_setting() accepted it, so the next ensure_model() must
  // notice the difference and must not fall back to a download.
  testing::write_file(dir / "small.th", "a changed checkpoint");
  expect_failure("测试用人声分离模型已改变或无法读取，请检查 DUBLOOM_SEPARATION_MODEL", "MODEL_INVALID", false);
  EXPECT_EQ(requests_, 0);
  ScopedEnv missing(MODEL_SETTING, (dir / "absent.th").string());
  EXPECT_THROW(apply_model_setting(), std::system_error);
}

TEST_F(ModelStore, DamagedCheckpointIsDownloadedAgain) {
  std::string changed = model_;
  // Flipping one bit keeps the size, so only the digest can reveal this damage. The other stored
  // file is one byte short.
  changed[model_.size() / 2] ^= 0x40;
  for (const std::string& stored : {model_.substr(0, model_.size() - 1), changed}) {
    fs::create_directories(model_directory());
    testing::write_file(target(), stored);
    EXPECT_EQ(ensure_model(), target());
    EXPECT_EQ(testing::read_file(target()), model_);
  }
  EXPECT_EQ(requests_, 2);
}

TEST_F(ModelStore, FailedDownloadsLeaveNoStagingAndKeepThePublishedFile) {
  struct Case {
    const char* path;
    std::string body;
    const char* message;
    const char* code;
  };
  // Must outlive the cases, which keep only a pointer to its characters.
  const std::string interrupted = "人声分离模型下载中断，请检查网络后重试";
  // The three /model bodies are one byte too long, one byte too short, and of the right size with
  // wrong content. They separate the size guard from the final verification.
  const std::vector<Case> cases = {
      {"/redirect", model_, "人声分离模型下载失败，请检查网络后重试", "MODEL_DOWNLOAD_FAILED"},
      {"/missing", model_, "人声分离模型下载失败，请检查网络后重试", "MODEL_DOWNLOAD_FAILED"},
      {"/model", model_ + "x", "模型文件大小异常，未加载此文件", "MODEL_INVALID"},
      {"/model", model_.substr(0, model_.size() - 1), "模型下载不完整或校验失败，请重试", "MODEL_INVALID"},
      {"/model", std::string(model_.size(), 'z'), "模型下载不完整或校验失败，请重试", "MODEL_INVALID"},
      {"/broken", model_, interrupted.c_str(), "MODEL_DOWNLOAD_FAILED"},
  };
  fs::create_directories(model_directory());
  // Its content is invalid, so each case has to attempt a download, and a failed attempt must
  // still leave it in place.
  const std::string published = "an older file that fails verification";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body.size()));
    testing::write_file(target(), published);
    set_body(c.body);
    use(c.path);
    requests_ = 0;
    std::uint64_t largest = 0;
    // Samples the staging file at each report. Even the body with one extra byte must never make
    // that file larger than the expected model.
    Report watch = [&](const std::string&, std::optional<int>) {
      std::error_code ec;
      if (fs::exists(staging())) largest = std::max<std::uint64_t>(largest, fs::file_size(staging(), ec));
    };
    try {
      ensure_model(watch);
      ADD_FAILURE() << "ensure_model succeeded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_LE(largest, model_.size());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(testing::read_file(target()), published);
    EXPECT_EQ(requests_, 1);  // the redirect was not followed
    EXPECT_NE(platform::lock_file(model_directory() / "download.lock", std::chrono::milliseconds(0)), nullptr);
  }
}

TEST_F(ModelStore, TransportFailures) {
  {
    SCOPED_TRACE("untrusted certificate");
    // Hides the fixture's certificate file within this block only, so the next case fails for its
    // closed port and not for its certificate.
    ScopedEnv other_ca("SSL_CERT_FILE", "/nonexistent/ca.pem");
    ScopedEnv system_ca("CURL_CA_BUNDLE", std::nullopt);
    expect_failure("人声分离模型下载中断，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
  }
  {
    SCOPED_TRACE("nothing listening");
    source_.url = "https://127.0.0.1:" + std::to_string(free_port()) + "/model";
    set_model_source(source_);
    expect_failure("人声分离模型下载中断，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
  }
  EXPECT_FALSE(fs::exists(target()));
}

// A full disk is a local failure: it passes through untranslated, and no staging file stays.
TEST_F(ModelStore, FullDiskIsNotANetworkFailure) {
  testing::ScopedMount full(model_directory(), 65536);
  if (!full.mounted()) GTEST_SKIP() << "mounting a file system is not allowed here";
  // The space is used up before the download starts, so storing the model fails locally while the
  // server works normally.
  full.fill();
  try {
    ensure_model();
    ADD_FAILURE() << "ensure_model succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  // symlink_status() does not follow links, so even a dangling link left at the staging path would
  // fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace dubloom::separation
