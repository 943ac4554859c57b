// Shared by the transfer tests: the object-storage stand-in reached under its production host
// name through DUBLOOM_CONNECT_TO, a loopback business service, and a client trusting both.
#pragma once

#include "api/api.hpp"
#include "api/api_fixture.hpp"
#include "object_storage.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "upload/cos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dubloom::transfer_testing {

using dubloom::ClientError;
using dubloom::Json;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::TestServer;
namespace storage = dubloom::object_storage;

inline const char* const BUCKET = "media-1250000000";
inline const char* const REGION = "ap-guangzhou";
inline const char* const SECRET_ID = "AKIDtmpSECRETid0001";
inline const char* const SECRET_KEY = "tmpSECRETkey-9b1f";
inline const char* const SECURITY_TOKEN = "tokSECRET-security-77";
inline const char* const TOKEN = "tok-SECRET-login";
inline const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* const STEP = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

using dubloom::api_testing::Failure;
using dubloom::api_testing::failure_of;

// A file of `size` bytes whose content depends on the offset.
inline void make_file(const std::filesystem::path& path, std::uint64_t size) {
  // The block is 1 MiB and is refilled on each pass from the absolute offset. A size of 0 skips
  // the loop, but opening the stream has already created or emptied the file.
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    // The cast keeps bits 13 to 20 of the product, so a byte depends on its offset modulo 2 MiB.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((offset + i) * 2654435761u >> 13);
    // The last write is clipped to what remains: for 8388609 bytes the ninth pass starts at
    // 8388608 and writes 1 byte.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - offset)));
  }
}

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : storage_({.store = dir_.path() / "store"}) {
    storage_.start();
    grant(KEY);
    // One trust file for both servers.
    const auto bundle = dir_ / "trust.pem";
    // SSL_CERT_FILE names a single file, so both authorities are joined in one bundle; with just
    // one of them, connections to the other server would fail verification.
    dubloom::testing::write_file(bundle, dubloom::testing::read_file(storage_.ca_file()) +
                                             dubloom::testing::read_file(service_.ca_file()));
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", bundle.string()));
    env_.push_back(std::make_unique<ScopedEnv>("DUBLOOM_CONNECT_TO", storage_.connect_to(BUCKET, REGION)));
  }
  ~TransferTest() override {
    // Both servers stop before the environment entries are dropped, newest first.
    service_.stop();
    storage_.stop();
    while (!env_.empty()) env_.pop_back();
  }

  static constexpr const char* KEY = "tasks/t1/source.wav";

  // valid_for is in seconds from now, and a negative value yields a grant that has already
  // expired.
  void grant(const std::string& key, std::int64_t valid_for = 3600) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    storage_.grant({SECRET_ID, SECRET_KEY, SECURITY_TOKEN, BUCKET, key, now + valid_for});
  }

  upload::CosClient cos(const std::string& secret_key = SECRET_KEY) const {
    return upload::CosClient(REGION, {SECRET_ID, secret_key, SECURITY_TOKEN}, {5000, 5});
  }

  // The grant the business service hands out.
  static Json grant_reply(const std::string& key = KEY) {
    // The upload_id here is the service's own, distinct from the one a caller may pass to
    // upload().
    return Json{{"region", REGION},
                {"bucket", BUCKET},
                {"key", key},
                {"upload_id", "up-1"},
                {"credentials", {{"TmpSecretId", SECRET_ID}, {"TmpSecretKey", SECRET_KEY}, {"Token", SECURITY_TOKEN}}}};
  }

  static std::string ok(const Json& data) { return dump(Json{{"code", "OK"}, {"data", data}}); }

  // Starts the business service and returns a client of it.
  std::unique_ptr<api::API> client() {
    // The order matters: the service runs before its URL is read, and the variable is set before
    // the API object is built.
    service_.start();
    env_.push_back(std::make_unique<ScopedEnv>("DUBLOOM_API_URL", service_.url()));
    api::Transport transport;
    transport.storage_read_seconds = 5;
    return std::make_unique<api::API>(TOKEN, transport);
  }

  std::vector<storage::Operation> operations() const {
    std::vector<storage::Operation> out;
    for (const auto& request : storage_.requests()) out.push_back(request.operation);
    return out;
  }

  // Declared first because the initializer of storage_ uses its path, and members are built in
  // declaration order.
  TempDir dir_;
  storage::ObjectStorage storage_;
  TestServer service_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace dubloom::transfer_testing
