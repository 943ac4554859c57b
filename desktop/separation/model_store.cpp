#include "separation/model_store.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace dubloom::separation {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_BYTES = 1048576;
constexpr auto LOCK_WAIT = std::chrono::seconds(1);
constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long READ_TIMEOUT_S = 60;

const char* const CHECKING = "正在校验本地人声分离模型";
const char* const DOWNLOADING = "首次下载人声分离模型（约84 MB）";

std::mutex source_lock;
ModelSource current_source;

void notify(const Report& report, const std::string& message, std::optional<int> percent) {
  if (report) report(message, percent);
}

// A file handle closed on every way out.
struct File {
  std::FILE* handle = nullptr;
  ~File() {
    if (handle) std::fclose(handle);
  }
};

struct Staging {
  fs::path path;
  ~Staging() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The body of the response as it streams in: collected into chunks of up to 1 MiB, each
// written to the staging file and reported. Failures inside libcurl's callback are kept here
// and the transfer is stopped; the caller raises them after the transfer returns.
struct Download {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  const Report* report = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;  // bytes accepted so far: written plus pending
  std::uint64_t written = 0;
  std::vector<char> pending;
  bool refused_status = false;
  bool oversized = false;
  std::exception_ptr local_failure;

  void flush() {
    if (pending.empty()) return;
    if (std::fwrite(pending.data(), 1, pending.size(), file) != pending.size()) {
      throw std::system_error(errno, std::generic_category(), "cannot write the model download");
    }
    written += pending.size();
    pending.clear();
    const auto percent = static_cast<int>(std::min<std::uint64_t>(99, written * 100 / limit));
    notify(*report, DOWNLOADING, percent);
  }

  // False stops the transfer.
  bool accept(const char* data, std::size_t size) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      refused_status = true;
      return false;
    }
    if (received + size > limit) {
      oversized = true;
      return false;
    }
    received += size;
    while (size > 0) {
      const std::size_t take = std::min(size, CHUNK_BYTES - pending.size());
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      if (pending.size() == CHUNK_BYTES) flush();
    }
    return true;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const std::size_t bytes = size * count;
  try {
    return download->accept(data, bytes) ? bytes : 0;
  } catch (...) {
    download->local_failure = std::current_exception();
    return 0;
  }
}

// The trust anchors: the system's, unless a CA bundle is named by the standard environment
// variables (used by tests with their own certificate authority). Peer and host are always
// verified.
const char* ca_bundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return nullptr;
}

[[noreturn]] void fail_transport() {
  throw ClientError("人声分离模型下载中断，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
}

[[noreturn]] void fail_status() {
  throw ClientError("人声分离模型下载失败，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
}

// Streams the checkpoint into the staging file. Leaves the file closed; the caller verifies it.
void download(const ModelSource& source, const fs::path& staging, const Report& report) {
  File file;
  file.handle = std::fopen(staging.c_str(), "wb");
  if (!file.handle) throw std::system_error(errno, std::generic_category(), "cannot create " + staging.string());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) fail_transport();
  Download state;
  state.curl = curl.get();
  state.file = file.handle;
  state.report = &report;
  state.limit = source.bytes;
  state.pending.reserve(CHUNK_BYTES);

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, source.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  // libcurl has no read time-out of its own: a transfer below one byte per second for 60 s
  // is a stalled one.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_S);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = ca_bundle()) curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);

  const CURLcode result = curl_easy_perform(handle);
  if (state.local_failure) std::rethrow_exception(state.local_failure);
  if (state.oversized) throw ClientError("模型文件大小异常，未加载此文件", "MODEL_INVALID");
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (state.refused_status || (status != 0 && status != 200)) fail_status();
  if (result != CURLE_OK) fail_transport();
  if (status != 200) fail_status();

  state.flush();
  std::FILE* closing = file.handle;
  file.handle = nullptr;
  if (std::fclose(closing) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + staging.string());
  }
}

}  // namespace

ModelSource model_source() {
  std::lock_guard guard(source_lock);
  return current_source;
}

void set_model_source(ModelSource source) {
  std::lock_guard guard(source_lock);
  current_source = std::move(source);
}

fs::path model_directory() {
  return platform::data_directory() / "DubLoom" / "models" / "demucs" / "htdemucs";
}

namespace {

bool valid_file(const fs::path& path, const ModelSource& source) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size != source.bytes) return false;
  return sha256_file(path) == source.sha256;
}

}  // namespace

bool valid_model(const fs::path& path) { return valid_file(path, model_source()); }

fs::path ensure_model(const Report& report) {
  const ModelSource source = model_source();
  const fs::path directory = model_directory();
  fs::create_directories(directory);
  const fs::path target = directory / source.file;

  const auto lock = platform::lock_file(directory / "download.lock", LOCK_WAIT);
  if (!lock) throw ClientError("另一个DubLoom正在准备模型，请稍后重试", "MODEL_BUSY");

  notify(report, CHECKING, std::nullopt);
  if (valid_file(target, source)) return target;

  Staging staging{directory / (source.file + ".part")};
  download(source, staging.path, report);
  if (!valid_file(staging.path, source)) {
    throw ClientError("模型下载不完整或校验失败，请重试", "MODEL_INVALID");
  }
  fs::rename(staging.path, target);
  return target;
}

}  // namespace dubloom::separation
