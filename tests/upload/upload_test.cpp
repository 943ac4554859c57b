// Writing files to the object-storage stand-in: PUT or multipart by size, aborts, the
// translation of every failure, and the whole upload with its grant and completion notice.
#include "upload/upload.hpp"

#include "bridge/local_steps.hpp"

#include "common/digest.hpp"
#include "common/wav.hpp"
#include "support/mount.hpp"
#include "transfer_fixture.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <thread>

using namespace dubloom::transfer_testing;
using dubloom::upload::upload_object;
using Op = storage::Operation;

namespace {

// Both the largest size sent as one PUT and the size of a full part: 8388608 bytes go in one
// request, 8388609 in a part of 8388608 and a part of 1.
constexpr std::uint64_t MIB8 = 8388608;

// An artifact's upload with the media facts the program sends for it.
dubloom::Json upload(const dubloom::api::API& api, const std::string& task, const std::string& step,
                     const std::string& artifact, const std::filesystem::path& file,
                     const std::optional<std::string>& run = std::nullopt) {
  // The facts depend on the artifact's name as well as the file: "vocals" gets speech_activity,
  // "source_audio" does not. The run, when given, is sent as upload_id in the grant request.
  return dubloom::upload::upload_artifact(api, task, step, artifact, file,
                                          dubloom::bridge::artifact_facts(file, artifact), run);
}

class UploadObjectTest : public TransferTest {};

TEST_F(UploadObjectTest, ChoosesOnePutOrAMultipartUploadBySizeAndStoresTheSameBytes) {
  struct Case {
    std::uint64_t size;
    std::vector<Op> expected;
  };
  const std::vector<Case> cases = {
      {0, {Op::put_object}},
      {MIB8, {Op::put_object}},
      {MIB8 + 1, {Op::initiate, Op::upload_part, Op::upload_part, Op::complete}},
      {4 * MIB8 + 100,
       {Op::initiate, Op::upload_part, Op::upload_part, Op::upload_part, Op::upload_part, Op::upload_part, Op::complete}},
  };
  // The cases write to the same key, so has_object could be true from the case before; the digest
  // comparison proves that this case's bytes arrived.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    storage_.clear_requests();
    const auto file = dir_ / "file.bin";
    make_file(file, c.size);
    upload_object(cos(), BUCKET, KEY, file);
    // The order counts too: initiate, the parts by rising number, then complete. 4 * MIB8 + 100
    // bytes make four full parts and one of 100 bytes.
    EXPECT_EQ(operations(), c.expected);
    ASSERT_TRUE(storage_.has_object(BUCKET, KEY));
    EXPECT_EQ(dubloom::sha256_file(storage_.object_path(BUCKET, KEY)), dubloom::sha256_file(file));
    const auto seen = storage_.requests();
    for (const auto& request : seen) {
      EXPECT_TRUE(request.has_security_token);
      // The MD5 is asked of the requests that carry file content; the security token is asked of
      // initiate and complete as well.
      if (request.operation == Op::put_object || request.operation == Op::upload_part) {
        EXPECT_FALSE(request.content_md5.empty());
      }
    }
    if (c.size == MIB8 + 1) {
      // Index 0 is the initiate request, so the parts start at 1.
      EXPECT_EQ(seen[1].part_number, 1);
      EXPECT_EQ(seen[1].body_size, MIB8);
      EXPECT_EQ(seen[2].part_number, 2);
      EXPECT_EQ(seen[2].body_size, 1u);
    }
  }
  // An upload left without complete or abort would still be counted here.
  EXPECT_EQ(storage_.open_uploads(), 0u);
}

TEST_F(UploadObjectTest, AFailedPartAbortsTheUploadAndAFailingAbortDoesNotChangeTheError) {
  const auto file = dir_ / "file.bin";
  make_file(file, 4 * MIB8 + 100);
  // The failing abort comes second because it leaves an upload open, which would spoil the count
  // of a pass after it.
  for (bool abort_fails : {false, true}) {
    SCOPED_TRACE(abort_fails);
    storage_.clear_requests();
    storage_.clear_faults();
    // The file has five parts. The third fails, so parts 4 and 5 are not sent, and the expected
    // list shows that the 503 is not retried.
    storage_.add_fault({.operation = Op::upload_part, .part_number = 3, .status = 503, .code = "SlowDown"});
    if (abort_fails) storage_.add_fault({.operation = Op::abort, .status = 500, .code = "InternalError"});
    const auto failure = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
    EXPECT_EQ(failure.message, "腾讯云上传失败（HTTP 503，SlowDown），请检查上传权限或重试");
    EXPECT_EQ(failure.code, "COS_UPLOAD_FAILED");
    const std::vector<Op> expected = {Op::initiate, Op::upload_part, Op::upload_part, Op::upload_part, Op::abort};
    EXPECT_EQ(operations(), expected);
    const auto seen = storage_.requests();
    // The abort has to name the upload that initiate opened, or its parts would stay in the
    // storage.
    EXPECT_EQ(seen.back().upload_id, seen.front().upload_id);
    EXPECT_FALSE(storage_.has_object(BUCKET, KEY));
    // A refused abort leaves the upload open at the storage, and the caller still sees the part's
    // 503, not the abort's 500.
    EXPECT_EQ(storage_.open_uploads(), abort_fails ? 1u : 0u);
  }
}

TEST_F(UploadObjectTest, ShowsTheServiceErrorCodeSafelyAndNamesNetworkFailures) {
  const auto file = dir_ / "small.bin";
  make_file(file, 1000);
  struct Case {
    std::optional<std::string> code;
    std::string shown;
  };
  const std::string letters(100, 'A');
  // The code comes from the service and ends up in a message for the user. Spaces, quotes, slashes
  // and angle brackets are dropped, dots, underscores and hyphens stay, and a code of 100 letters
  // is cut to 80.
  const std::vector<Case> cases = {
      {"AccessDenied", "AccessDenied"},
      {"Access Denied/\"quoted\" 'x' <y>&z", "AccessDeniedquotedxyz"},
      {letters, letters.substr(0, 80)},
      {std::nullopt, "Unknown"},
      {"", "Unknown"},
      {"汉字", ""},
      {"a.b_c-d", "a.b_c-d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    storage_.clear_faults();
    storage_.add_fault({.operation = Op::put_object, .status = 403, .code = c.code});
    const auto failure = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
    EXPECT_EQ(failure.message, "腾讯云上传失败（HTTP 403，" + c.shown + "），请检查上传权限或重试");
    EXPECT_EQ(failure.code, "COS_UPLOAD_FAILED");
  }
  storage_.clear_faults();
  // The connection is dropped without an HTTP answer, so there is no status to show and the
  // failure gets the network code instead.
  storage_.add_fault({.operation = Op::put_object, .action = storage::Fault::Action::drop});
  auto dropped = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
  EXPECT_EQ(dropped.message, "腾讯云上传连接失败，请检查网络后重试");
  EXPECT_EQ(dropped.code, "COS_NETWORK_ERROR");

  // Last in the test, since no request is answered after this.
  storage_.stop();
  auto offline = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
  EXPECT_EQ(offline.code, "COS_NETWORK_ERROR");
  for (const auto& text : {dropped.message, offline.message}) {
    EXPECT_EQ(text.find(SECRET_KEY), std::string::npos);
    EXPECT_EQ(text.find(SECURITY_TOKEN), std::string::npos);
  }
}

TEST_F(UploadObjectTest, TheStandInRefusesAWrongSignatureAndAnExpiredGrant) {
  const auto file = dir_ / "small.bin";
  make_file(file, 1000);
  auto forged = failure_of([&] { upload_object(cos("another-key"), BUCKET, KEY, file); });
  EXPECT_EQ(forged.message, "腾讯云上传失败（HTTP 403，SignatureDoesNotMatch），请检查上传权限或重试");
  // The signature is right here, but the grant covers KEY and no other object.
  auto other_key = failure_of([&] { upload_object(cos(), BUCKET, "tasks/t1/other.wav", file); });
  EXPECT_EQ(other_key.message, "腾讯云上传失败（HTTP 403，AccessDenied），请检查上传权限或重试");
  // The grant from the fixture is withdrawn first; otherwise it would still be valid beside the
  // expired one. The negative lifetime makes the new grant expired from the start.
  storage_.revoke(SECRET_ID);
  grant(KEY, -10);
  auto expired = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
  EXPECT_EQ(expired.message, "腾讯云上传失败（HTTP 400，ExpiredToken），请检查上传权限或重试");
  EXPECT_FALSE(storage_.has_object(BUCKET, KEY));
}

TEST_F(UploadObjectTest, AnUnreadableMissingOrChangingFileFailsWithoutCompleting) {
  const auto failure = failure_of([&] { upload_object(cos(), BUCKET, KEY, dir_ / "missing.bin"); });
  EXPECT_EQ(failure.message, "无法读取上传文件，请检查文件是否存在及读取权限");
  EXPECT_EQ(failure.code, "UPLOAD_FILE_ERROR");
  // A directory exists and can be opened on Linux, so checking for existence is not enough.
  EXPECT_EQ(failure_of([&] { upload_object(cos(), BUCKET, KEY, dir_.path()); }).code, "UPLOAD_FILE_ERROR");
  // A pipe (it would hold the upload) or a link planted in the workspace is not read.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  make_file(dir_ / "elsewhere.bin", 100);
  std::filesystem::create_symlink(dir_ / "elsewhere.bin", dir_ / "link.wav");
  for (const char* name : {"pipe.wav", "link.wav"})
    EXPECT_EQ(failure_of([&] { upload_object(cos(), BUCKET, KEY, dir_ / name); }).code, "UPLOAD_FILE_ERROR") << name;
  // The file is checked before the first request, so none of these leaves an open upload behind.
  EXPECT_TRUE(storage_.requests().empty());

  // The file grows, shrinks or vanishes while part 2 is on its way.
  const auto file = dir_ / "changing.bin";
  for (int change = 0; change < 3; ++change) {
    SCOPED_TRACE(change);
    // Written anew in each round, because the round before has changed or removed it. Three full
    // parts leave part 3 to come after the stalled one.
    make_file(file, 3 * MIB8);
    storage_.clear_requests();
    storage_.clear_faults();
    // Part 2 is held for 300 ms and the changer acts after 100 ms, so the change falls while the
    // upload is under way.
    storage_.add_fault({.operation = Op::upload_part,
                        .part_number = 2,
                        .action = storage::Fault::Action::stall,
                        .stall = std::chrono::milliseconds(300)});
    std::thread changer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Growth leaves the original three parts fully readable, so a failed read alone cannot
      // reveal it; the file has to be compared with its state at the start.
      if (change == 0) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
      // 2 * MIB8 + 5 leaves five bytes where part 3 should have 8388608.
      if (change == 1) std::filesystem::resize_file(file, MIB8 * 2 + 5);
      if (change == 2) std::filesystem::remove(file);
    });
    const auto changed = failure_of([&] { upload_object(cos(), BUCKET, KEY, file); });
    // failure_of takes the exception, so the join is reached; destroying a thread that was not
    // joined would end the program.
    changer.join();
    EXPECT_EQ(changed.code, "UPLOAD_FILE_ERROR");
    const auto ops = operations();
    // Completing would publish an object mixed from two states of the file, so the upload has to
    // end with an abort.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::complete), 0);
    EXPECT_EQ(ops.back(), Op::abort);
  }
}

// The whole upload: grant, object, notice, sidecar.
class UploadTest : public TransferTest {
 protected:
  std::filesystem::path wav(const std::string& name) {
    const auto path = dir_ / name;
    // 32000 samples at a rate of 32000 make one second. The loop below puts a tone from about 0.25
    // s to 0.5 s and silence around it, which gives the speech detection one span to find.
    dubloom::wav::Writer writer(path, {1, 32000, 2});
    std::vector<std::int16_t> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = i > 8000 && i < 16000 ? static_cast<std::int16_t>(8000 * std::sin(i * 0.05)) : 0;
    writer.write_samples(samples.data(), samples.size());
    // Closed before the path is returned, so that callers hash and upload the finished file.
    writer.close();
    return path;
  }

  // Gives copies of the matching requests in the order of the service's log. The size test comes
  // first because the subtraction would wrap around for a path shorter than the suffix. Callers
  // use at(0), which throws when the call was not made.
  std::vector<dubloom::testing::CapturedRequest> calls(const std::string& suffix) const {
    std::vector<dubloom::testing::CapturedRequest> out;
    for (const auto& request : service_.requests()) {
      if (request.path.size() >= suffix.size() &&
          request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(request);
    }
    return out;
  }

  const std::string child = std::string("/v1/tasks/") + TASK + "/children/" + STEP + "/";
};

TEST_F(UploadTest, SendsTheGrantRequestTheObjectAndThenTheNoticeAndWritesTheSidecar) {
  service_.reply("POST", child + "upload-credentials", 200, ok(grant_reply()));
  service_.reply("POST", child + "upload-complete", 200,
                 ok({{"child_id", STEP}, {"result", {{"audio_key", KEY}}}}));
  auto api = client();
  const auto file = wav("source.wav");
  const Json record = upload(*api, TASK, STEP, "source_audio", file, "run-7");
  // The value returned is the service's answer to the notice, not something built on the client's
  // side.
  EXPECT_EQ(record["result"]["audio_key"], KEY);

  const auto grant_request = calls("upload-credentials").at(0);
  // The body is compared as text, so the field order and the lack of spaces count.
  EXPECT_EQ(grant_request.body, R"({"artifact":"source_audio","upload_id":"run-7"})");
  const Json notice = Json::parse(calls("upload-complete").at(0).body);
  EXPECT_EQ(notice["artifact"], "source_audio");
  // The notice names the upload "up-1", not the "run-7" that the grant was asked with.
  EXPECT_EQ(notice["upload_id"], "up-1");
  EXPECT_EQ(notice["media_info"]["has_audio"], true);
  EXPECT_FALSE(notice["media_info"].contains("speech_activity"));
  EXPECT_EQ(dubloom::sha256_file(storage_.object_path(BUCKET, KEY)), dubloom::sha256_file(file));

  const std::string sidecar = dubloom::testing::read_file(dir_ / "source.wav.cache.json");
  EXPECT_EQ(sidecar, R"({"key": "tasks/t1/source.wav", "sha256": ")" + dubloom::sha256_file(file) +
                         R"(", "size": )" + std::to_string(std::filesystem::file_size(file)) + "}");
}

TEST_F(UploadTest, VocalsCarryTheirSpeechActivityAndNoResultKeyMeansNoSidecar) {
  service_.reply("POST", child + "upload-credentials", 200, ok(grant_reply()));
  service_.reply("POST", child + "upload-complete", 200, ok({{"result", {{"audio_key", KEY}}}}));
  auto api = client();
  const auto file = wav("vocals.wav");
  upload(*api, TASK, STEP, "vocals", file);
  // With no run given the upload_id field is left out altogether.
  EXPECT_EQ(calls("upload-credentials").at(0).body, R"({"artifact":"vocals"})");
  const Json notice = Json::parse(calls("upload-complete").at(0).body);
  const Json& activity = notice["media_info"]["speech_activity"];
  // An assertion that stops the test, since the next line reads the first span and must not run on
  // an empty list.
  ASSERT_EQ(activity.size(), 1u);
  // The tone starts at sample 8001, about 0.25 s. The expected start is a little earlier, and 0.16
  // to 0.26 is accepted.
  EXPECT_NEAR(activity[0][0].get<double>(), 0.21, 0.05);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vocals.wav.cache.json"));  // "vocals_key" absent
}

TEST_F(UploadTest, AFailedObjectWriteSendsNoNoticeAndKeepsSecretsOutOfTheError) {
  service_.reply("POST", child + "upload-credentials", 200, ok(grant_reply()));
  // The service would accept the notice, so the empty list below shows that the client held it
  // back.
  service_.reply("POST", child + "upload-complete", 200, ok({{"result", Json::object()}}));
  auto api = client();
  const auto file = wav("source.wav");
  // The token is placed in the error code because that code is shown in the message.
  storage_.add_fault({.operation = Op::put_object, .status = 403, .code = std::string("AccessDenied ") + SECURITY_TOKEN});
  const auto failure = failure_of([&] { upload(*api, TASK, STEP, "source_audio", file); });
  EXPECT_EQ(failure.code, "COS_UPLOAD_FAILED");
  // Dropping the odd characters would still leave the token readable, so a code that contains it
  // is replaced as a whole, together with its harmless "AccessDenied".
  EXPECT_EQ(failure.message, "腾讯云上传失败（HTTP 403，Unknown），请检查上传权限或重试");
  EXPECT_TRUE(calls("upload-complete").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "source.wav.cache.json"));
}

TEST_F(UploadTest, AMalformedGrantIsAnUnexpectedFailureThatNamesNoSecret) {
  Json grant = grant_reply();
  // The region is meant to be one part of the storage's host name; a dot and a slash in it could
  // send the signed request elsewhere.
  grant["region"] = "ap-guangzhou.evil.example/x";
  service_.reply("POST", child + "upload-credentials", 200, ok(grant));
  auto api = client();
  const auto file = wav("source.wav");
  try {
    upload(*api, TASK, STEP, "source_audio", file);
    ADD_FAILURE() << "accepted";
  } catch (const ClientError&) {
    ADD_FAILURE() << "translated";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).find(SECRET_KEY), std::string::npos);
  }
  // The grant is refused before anything is sent, so no file content or token leaves the program.
  EXPECT_TRUE(storage_.requests().empty());
}

}  // namespace

// The sidecar is in place before the service hears of the upload, so that a run killed after
// the notice still finds the file proven; a key the service records differently replaces it.
TEST_F(UploadTest, TheSidecarIsWrittenBeforeTheNotice) {
  service_.reply("POST", child + "upload-credentials", 200, ok(grant_reply()));
  const auto file = wav("source.wav");
  const auto sidecar = dir_ / "source.wav.cache.json";
  std::string seen_at_notice;
  // The handler holds this by reference: assigning a new key later changes what the next notice is
  // answered with.
  std::string recorded = KEY;
  service_.on("POST", child + "upload-complete", [&](const httplib::Request&, httplib::Response& response) {
    // Read while the client is still waiting for its answer, so this is what a run killed at this
    // moment would leave behind.
    seen_at_notice = std::filesystem::exists(sidecar) ? dubloom::testing::read_file(sidecar) : "";
    response.set_content(ok({{"result", {{"audio_key", recorded}}}}), "application/json");
  });
  auto api = client();
  upload(*api, TASK, STEP, "source_audio", file, "run-7");
  const std::string proof = R"({"key": "tasks/t1/source.wav", "sha256": ")" + dubloom::sha256_file(file) +
                            R"(", "size": )" + std::to_string(std::filesystem::file_size(file)) + "}";
  EXPECT_EQ(seen_at_notice, proof);
  EXPECT_EQ(dubloom::testing::read_file(sidecar), proof);

  // The grant still names KEY, so the sidecar is first written with KEY and then replaced once the
  // answer names another key.
  recorded = "tasks/t1/elsewhere.wav";
  upload(*api, TASK, STEP, "source_audio", file, "run-7");
  EXPECT_NE(dubloom::testing::read_file(sidecar).find("elsewhere"), std::string::npos);
}

// No room left for the sidecar: a full disk, and the service is not told.
TEST_F(UploadTest, AFullDiskForTheSidecarIsNamedAsSuch) {
  service_.reply("POST", child + "upload-credentials", 200, ok(grant_reply()));
  service_.reply("POST", child + "upload-complete", 200, ok({{"result", {{"audio_key", KEY}}}}));
  dubloom::testing::ScopedMount small(dir_ / "small", 1048576);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill here";
  // 32000 samples of two bytes are 64000 bytes plus a header, which fits on the small disk and
  // leaves the rest for the filler.
  std::filesystem::copy_file(wav("source.wav"), dir_ / "small" / "source.wav");
  {
    std::FILE* filler = std::fopen((dir_ / "small" / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    // Flushing after each block makes a full disk show at once; otherwise the data could wait in
    // the stream's buffer and the loop would run on. The filler file stays, so the space remains
    // taken during the upload.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  auto api = client();
  // Sending the object only reads from the full disk, so the sidecar is the first thing that needs
  // room on it.
  const auto failure = failure_of([&] { upload(*api, TASK, STEP, "source_audio", dir_ / "small" / "source.wav"); });
  EXPECT_EQ(failure.message, "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
  EXPECT_EQ(failure.code, "MEDIA_NO_SPACE");
  // The sidecar comes before the notice, so its failure stops the upload while the service still
  // knows nothing of the object.
  EXPECT_TRUE(calls("upload-complete").empty());
}
