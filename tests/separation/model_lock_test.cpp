// The model store's cross-process lock and the checks of a checkpoint already in the store, on
// every system (the download against a loopback HTTPS server: model_store_test.cpp). The other
// process is a small program of this build holding the lock.
#include "separation/model_store.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace dubloom::separation {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A process of its own that holds the lock file until released.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock) {
    platform::ProcessSpec spec;
    spec.argv = {DUBLOOM_LOCK_HOLDER, lock.string()};
    spec.pipe_stdin = true;
    spec.pipe_stderr = false;
    process_ = platform::start_process(spec);
    char answer = 0;
    if (process_->read_stdout(&answer, 1) != 1 || answer != 'y') throw std::runtime_error("the holder did not get the lock");
  }
  // Lets the holder end and waits for it.
  void release() {
    if (!process_) return;
    process_->close_stdin();
    process_->wait();
    process_.reset();
  }
  ~LockHolder() { release(); }

 private:
  std::unique_ptr<platform::Process> process_;
};

// A store in a data folder of its own (XDG_DATA_HOME, LOCALAPPDATA on Windows) whose source
// never answers: a test that needed a download would fail.
class ModelLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelSource source;
    source.url = "https://127.0.0.1:9/never";
    source.sha256 = sha256_hex(model_);
    source.bytes = model_.size();
    set_model_source(source);
  }
  void TearDown() override { set_model_source(ModelSource{}); }

  fs::path target() const { return model_directory() / MODEL_FILE; }
  void publish() {
    fs::create_directories(model_directory());
    testing::write_file(target(), model_);
  }

  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  ScopedEnv local_{"LOCALAPPDATA", data_.path().string()};
  const std::string model_ = std::string(3000, 'm').append("checkpoint");
  std::vector<std::string> reports_;
  Report report_ = [this](const std::string& message, std::optional<int>) { reports_.push_back(message); };
};

TEST_F(ModelLock, ValidModelChecksSizeThenDigest) {
  TempDir dir;
  EXPECT_FALSE(valid_model(dir / "absent"));
  EXPECT_FALSE(valid_model(dir.path()));
  testing::write_file(dir / "good", model_);
  EXPECT_TRUE(valid_model(dir / "good"));
  std::string changed = model_;
  changed[1000] ^= 1;
  testing::write_file(dir / "changed", changed);
  EXPECT_FALSE(valid_model(dir / "changed"));
  testing::write_file(dir / "short", model_.substr(1));
  EXPECT_FALSE(valid_model(dir / "short"));
}

TEST_F(ModelLock, IntactCheckpointIsReturnedWithoutRequest) {
  publish();
  EXPECT_EQ(ensure_model(report_), target());
  EXPECT_EQ(reports_, std::vector<std::string>{"正在校验本地人声分离模型"});
  EXPECT_NE(platform::lock_file(model_directory() / "download.lock", std::chrono::milliseconds(0)), nullptr);
}

TEST_F(ModelLock, AnotherProcessHoldingTheLockFailsAfterOneSecond) {
  publish();
  LockHolder holder(model_directory() / "download.lock");
  const auto started = std::chrono::steady_clock::now();
  try {
    ensure_model(report_);
    ADD_FAILURE() << "ensure_model succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "另一个DubLoom正在准备模型，请稍后重试");
    EXPECT_EQ(e.code(), "MODEL_BUSY");
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 3.0);
  EXPECT_TRUE(reports_.empty());  // nothing was checked while another process held the lock
  holder.release();
  EXPECT_EQ(ensure_model(), target());
}

TEST_F(ModelLock, StaleLockFileBlocksNobody) {
  publish();
  {
    LockHolder holder(model_directory() / "download.lock");
  }  // the holder has ended; its lock file stays behind
  ASSERT_TRUE(fs::exists(model_directory() / "download.lock"));
  EXPECT_EQ(ensure_model(), target());
}

TEST(FileLock, ExclusiveWithinOneProcessToo) {
  TempDir dir;
  auto first = platform::lock_file(dir / "lock", std::chrono::milliseconds(0));
  ASSERT_NE(first, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::lock_file(dir / "lock", std::chrono::milliseconds(200)), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
  first.reset();
  EXPECT_NE(platform::lock_file(dir / "lock", std::chrono::milliseconds(0)), nullptr);
  EXPECT_THROW(platform::lock_file(dir / "missing" / "lock", std::chrono::milliseconds(0)), std::system_error);
}

}  // namespace
}  // namespace dubloom::separation
