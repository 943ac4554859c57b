// Downloads through signed links of the object-storage stand-in: the cache check, the link
// rules, the one manifest refresh, verification and what a failure leaves behind.
#include "common/digest.hpp"
#include "support/mount.hpp"
#include "transfer_fixture.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>

using namespace dubloom::transfer_testing;
using Op = storage::Operation;
namespace fs = std::filesystem;

namespace {

// Fixture with one object stored under KEY and a service whose artifacts calls answer from
// manifests_. A test fills manifests_ before the first download that fetches a manifest, since the
// handler needs at least one entry to choose from. The target does not exist at the start, so the
// first download has no cached copy to answer from.
class DownloadTest : public TransferTest {
 protected:
  void SetUp() override {
    source_ = dir_ / "object.bin";
    // 3 * 1048576 + 17 is 3145745 bytes, the size that the sidecar texts below spell out; a change
    // here must be made there too.
    make_file(source_, 3 * 1048576 + 17);
    fs::create_directories(storage_.object_path(BUCKET, KEY).parent_path());
    fs::copy_file(source_, storage_.object_path(BUCKET, KEY));
    digest_ = dubloom::sha256_file(source_);
    // Each artifacts call answers with the next manifest (the last one repeats).
    service_.on("GET", ".*/artifacts", [this](const httplib::Request&, httplib::Response& response) {
      // The index stops at the last manifest but the counter goes on: with two manifests, three
      // calls answer 0, 1, 1 and leave the counter at 3. That is why the tests can read it as the
      // number of manifest fetches.
      const std::size_t n = std::min(artifacts_calls_++, manifests_.size() - 1);
      response.set_content(ok(manifests_.at(n)), "application/json");
    });
    api_ = client();
    target_ = dir_ / "out" / "source.wav";
    fs::create_directories(target_.parent_path());
  }

  // Without a digest the "sha256" field is left out, not set to null; the null form is built by
  // hand in the test that needs it.
  Json entry(const std::string& key = KEY, std::optional<std::string> sha = std::nullopt) {
    Json e = {{"key", key}, {"url", storage_.download_link(BUCKET, REGION, key)}};
    if (sha) e["sha256"] = *sha;
    return e;
  }
  static Json manifest(std::vector<Json> files) { return {{"files", files}, {"result", {{"x", 1}}}}; }

  // With no manifest given the client asks the service for one, which raises artifacts_calls_;
  // with one given, that call happens after a refused link.
  fs::path download(const Json* given = nullptr) { return api_->download(TASK, STEP, KEY, target_, given); }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : storage_.requests()) n += r.operation == Op::get_object;
    return n;
  }
  fs::path sidecar() const { return fs::path(target_.string() + ".cache.json"); }
  fs::path staging() const { return fs::path(target_.string() + ".part"); }

  fs::path source_, target_;
  std::string digest_;
  std::vector<Json> manifests_;
  // Atomic because the HTTP server's handler raises it while the test's own thread reads it.
  std::atomic<std::size_t> artifacts_calls_{0};
  std::unique_ptr<dubloom::api::API> api_;
};

TEST_F(DownloadTest, FetchesVerifiesPublishesAndThenAnswersFromTheCacheWithoutARequest) {
  // The wanted key comes second, so taking the first entry of the list would fetch the wrong
  // object.
  manifests_ = {manifest({entry("other"), entry(KEY, digest_)})};
  EXPECT_EQ(download(), target_);
  EXPECT_EQ(dubloom::sha256_file(target_), digest_);
  EXPECT_FALSE(fs::exists(staging()));
  // Compared byte for byte, including the order of the fields and the space after each colon and
  // comma.
  EXPECT_EQ(dubloom::testing::read_file(sidecar()),
            R"({"key": "tasks/t1/source.wav", "sha256": ")" + digest_ + R"(", "size": 3145745})");
  EXPECT_EQ(gets(), 1u);

  // A cache hit needs no link at all: an http link is never looked at.
  Json cached = manifest({{{"key", KEY}, {"url", "http://insecure.example/x"}, {"sha256", digest_}}});
  EXPECT_EQ(download(&cached), target_);
  EXPECT_EQ(gets(), 1u);
  EXPECT_EQ(artifacts_calls_, 1u);  // the given manifest was used
}

TEST_F(DownloadTest, EveryDoubtAboutTheSidecarMeansAFreshDownload) {
  // No digest in the manifest: the sidecar and the file alone decide whether the copy counts as
  // cached.
  manifests_ = {manifest({entry(KEY)})};
  download();
  const std::string good = dubloom::testing::read_file(sidecar());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::optional<std::string> manifest_sha;
  };
  // 64 hexadecimal digits, so it has the form of a real SHA-256 and fails by comparison, not by
  // its shape.
  const std::string other_digest(64, 'a');
  const std::vector<Case> cases = {
      {"size differs", [&] { std::ofstream(target_, std::ios::app) << "x"; }, std::nullopt},
      {"key differs", [&] { dubloom::testing::write_file(sidecar(), dubloom::Json::parse(good).dump()); 
                             auto j = dubloom::Json::parse(good); j["key"] = "tasks/t1/other";
                             dubloom::testing::write_file(sidecar(), j.dump()); }, std::nullopt},
      {"not JSON", [&] { dubloom::testing::write_file(sidecar(), "{\"key\":"); }, std::nullopt},
      {"size is text", [&] { auto j = dubloom::Json::parse(good); j["size"] = "3145745";
                              dubloom::testing::write_file(sidecar(), j.dump()); }, std::nullopt},
      {"content differs, same size", [&] { std::fstream f(target_, std::ios::in | std::ios::out | std::ios::binary);
                                            f.seekp(10); f.put('!'); }, std::nullopt},
      {"missing sidecar", [&] { fs::remove(sidecar()); }, std::nullopt},
      {"manifest digest differs", [] {}, other_digest},
      // Not a sidecar the client wrote: never read (a pipe would block, a device or a huge
      // file would fill the memory), never followed.
      {"sidecar is a pipe", [&] { fs::remove(sidecar()); ASSERT_EQ(::mkfifo(sidecar().c_str(), 0600), 0); },
       std::nullopt},
      {"sidecar is huge", [&] { fs::resize_file(sidecar(), std::uintmax_t{2} << 30); }, std::nullopt},
      {"sidecar links to a device", [&] { fs::remove(sidecar()); fs::create_symlink("/dev/zero", sidecar()); },
       std::nullopt},
      {"sidecar links to a good one", [&] { fs::rename(sidecar(), dir_ / "kept.json");
                                           fs::create_symlink(dir_ / "kept.json", sidecar()); }, std::nullopt},
      {"target links to a good copy", [&] { fs::rename(target_, dir_ / "kept.bin");
                                           fs::create_symlink(dir_ / "kept.bin", target_); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download();  // back to a valid copy
    dubloom::testing::write_file(sidecar(), good);
    c.spoil();
    // Taken after the restoring download() above, which may itself fetch, so that the check below
    // counts the request of this case alone.
    const std::size_t before = gets();
    Json given = manifest({entry(KEY, c.manifest_sha)});
    if (c.manifest_sha) {
      // The local copy does not match the manifest, so the object is fetched; its bytes do not
      // match either, and the download fails after that one request.
      EXPECT_EQ(failure_of([&] { download(&given); }).code, "INVALID_AUDIO");
    } else {
      download(&given);
      EXPECT_EQ(dubloom::sha256_file(target_), digest_);
    }
    EXPECT_EQ(gets(), before + 1);
    // symlink_status looks at the name itself. A planted link has to be gone, not merely lead to
    // the right bytes.
    EXPECT_EQ(fs::symlink_status(target_).type(), fs::file_type::regular);
    EXPECT_EQ(fs::symlink_status(sidecar()).type(), fs::file_type::regular);
  }
}

// Links planted at the staging names of the file and of its sidecar are replaced, and what
// they point to is left as it was.
TEST_F(DownloadTest, LinksAtTheStagingNamesAreNotWrittenThrough) {
  manifests_ = {manifest({entry(KEY, digest_)})};
  const fs::path sidecar_staging = sidecar().string() + ".part";
  for (const auto& [name, outside] : {std::pair{staging(), dir_ / "victim.bin"}, {sidecar_staging, dir_ / "victim.json"}}) {
    dubloom::testing::write_file(outside, "precious");
    fs::create_symlink(outside, name);
  }
  EXPECT_EQ(download(), target_);
  EXPECT_EQ(dubloom::sha256_file(target_), digest_);
  EXPECT_EQ(dubloom::testing::read_file(dir_ / "victim.bin"), "precious");
  EXPECT_EQ(dubloom::testing::read_file(dir_ / "victim.json"), "precious");
  for (const fs::path& name : {target_, sidecar()}) EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
  // Taking the status without following links means that even a dangling link left here would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_staging)));
}

TEST_F(DownloadTest, RefusesLinksThatAreNotHttpsAndKeysThatAreNotListed) {
  struct Case {
    Json files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json::array({{{"key", KEY}, {"url", "http://x.example/a"}}}), "产物下载地址无效"},
      {Json::array({{{"key", KEY}}}), "产物下载地址无效"},
      {Json::array({{{"key", KEY}, {"url", 5}}}), "产物下载地址无效"},
      {Json::array({{{"key", "other"}, {"url", "https://x.example/a"}}}), "产物不属于当前任务"},
  };
  for (const auto& c : cases) {
    Json given = {{"files", c.files}};
    const auto failure = failure_of([&] { download(&given); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, "INVALID_RESPONSE");
  }
  // An upper-case scheme is still https.
  Json upper = manifest({entry(KEY)});
  upper["files"][0]["url"] = "HTTPS" + upper["files"][0]["url"].get<std::string>().substr(5);
  download(&upper);
  // One request in the whole test: the refused entries above caused none at the storage.
  EXPECT_TRUE(storage_.requests().size() == 1u);
}

TEST_F(DownloadTest, RefreshesTheManifestOnceAfterA403) {
  // 403, then the refreshed link works.
  manifests_ = {manifest({entry(KEY, digest_)})};
  storage_.add_fault({.operation = Op::get_object, .status = 403, .code = "AccessDenied"});
  // Handing over a manifest makes the first artifacts call the refresh itself, so a count of 1
  // below means one refresh.
  Json given = manifest({entry(KEY, digest_)});
  download(&given);
  EXPECT_EQ(artifacts_calls_, 1u);
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(dubloom::sha256_file(target_), digest_);

  // 403 twice.
  fs::remove(sidecar());
  // Two refusals cover the given link and the refreshed one. A 401 starts the refresh just as a
  // 403 does.
  storage_.add_fault({.operation = Op::get_object, .times = 2, .status = 401, .code = "AccessDenied"});
  auto twice = failure_of([&] { download(&given); });
  EXPECT_EQ(twice.message, "下载链接已过期，请重试");
  EXPECT_EQ(twice.code, "NETWORK_ERROR");
  // One refresh from the first part and one from this: the second refusal does not ask for a third
  // link.
  EXPECT_EQ(artifacts_calls_, 2u);

  // The refreshed manifest no longer lists the key.
  manifests_ = {manifest({entry("other")})};
  artifacts_calls_ = 0;
  storage_.add_fault({.operation = Op::get_object, .status = 403});
  auto gone = failure_of([&] { download(&given); });
  // A key missing from the refreshed manifest is reported as a bad address, unlike a key missing
  // from the first manifest, which is said not to belong to the task.
  EXPECT_EQ(gone.message, "产物下载地址无效");
  EXPECT_EQ(gone.code, "INVALID_RESPONSE");
}

TEST_F(DownloadTest, OtherErrorsAndBrokenStreamsFailAtOnceAndLeaveTheOldFileAlone) {
  manifests_ = {manifest({entry(KEY, digest_)})};
  // Neither text is a valid copy or sidecar, so the downloads below go to the storage, and both
  // texts show later whether anything was overwritten.
  dubloom::testing::write_file(target_, "old content");
  dubloom::testing::write_file(sidecar(), "old sidecar");
  struct Case {
    storage::Fault fault;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{.operation = Op::get_object, .status = 500}, "下载中断，请重试；已生成配音不会重新计费", "NETWORK_ERROR"},
      {{.operation = Op::get_object, .status = 404, .code = "NoSuchKey"}, "下载中断，请重试；已生成配音不会重新计费",
       "NETWORK_ERROR"},
      {{.operation = Op::get_object, .action = storage::Fault::Action::cut_body, .cut_after = 1500000},
       "下载中断，请重试；已生成配音不会重新计费", "NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    storage_.clear_requests();
    storage_.add_fault(c.fault);
    const auto failure = failure_of([&] { download(); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(gets(), 1u);  // no second attempt
    // The counter is not reset between cases, so the expected value is the case's index plus one:
    // 1, 2, 3.
    EXPECT_EQ(artifacts_calls_, 0u + (&c - &cases[0]) + 1);  // one manifest fetch per call
  }
  // A digest that differs from the manifest's.
  Json wrong = manifest({entry(KEY, std::string(64, '0'))});
  // The body arrives whole this time; the failure comes from the comparison with the manifest,
  // before the old file is replaced.
  const auto mismatch = failure_of([&] { download(&wrong); });
  EXPECT_EQ(mismatch.message, "音频下载校验失败，请重试");
  EXPECT_EQ(mismatch.code, "INVALID_AUDIO");
  EXPECT_EQ(dubloom::testing::read_file(target_), "old content");
  EXPECT_EQ(dubloom::testing::read_file(sidecar()), "old sidecar");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(DownloadTest, AnEntryWithoutDigestIsAcceptedAndItsSidecarRecordsTheLocalDigest) {
  manifests_ = {manifest({{{"key", KEY}, {"url", storage_.download_link(BUCKET, REGION, KEY)}, {"sha256", nullptr}}})};
  download();
  const Json record = Json::parse(dubloom::testing::read_file(sidecar()));
  EXPECT_EQ(record["sha256"], digest_);
  EXPECT_EQ(dubloom::api::API::digest(target_), digest_);
}

}  // namespace

// A disk that fills during the download is named as a full disk, whichever thread wrote when
// it filled, and leaves neither a staging file nor a target.
TEST_F(DownloadTest, AFullDiskIsNamedAsSuch) {
  manifests_ = {manifest({entry(KEY, digest_)})};
  // 1048576 bytes of room for an object of 3145745, so the disk fills partway through the body.
  dubloom::testing::ScopedMount small(dir_ / "small", 1048576);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill here";
  // download() reads target_ at each call, so the staging file and the sidecar move to the small
  // disk with it.
  target_ = dir_ / "small" / "source.wav";
  const auto failure = failure_of([&] { download(); });
  EXPECT_EQ(failure.message, "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
  EXPECT_EQ(failure.code, "MEDIA_NO_SPACE");
  EXPECT_TRUE(fs::is_empty(dir_ / "small"));
}
