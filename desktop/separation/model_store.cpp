/*
 * Yields the path of a separation checkpoint whose size and SHA-256 match the configured source,
 * downloading it when the stored copy doesn't match. ensure_model() works on a copy of the shared
 * source: a local checkpoint is only verified, while otherwise a lock file in the model directory
 * is held across check, download, verification and rename. The body streams through Download into
 * a ".part" file, which takes the final name only after its digest matches.
 */
#include "separation/model_store.hpp"

#include "api/http.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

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
constexpr long READ_TIMEOUT_S = 60;  // a transfer that moves no byte for this long has stalled

const char* const CHECKING = "正在校验本地人声分离模型";
const char* const DOWNLOADING = "首次下载人声分离模型（约84 MB）";

// Guards current_source, which is handed out by copy, so a later set_model_source() doesn't alter
// an ensure_model() already running.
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

// Removes the partial file on every exit; after a successful rename the path is gone and the
// removal does nothing.
struct Staging {
  fs::path path;
  ~Staging() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The body of the response as it streams in: collected into chunks of up to 1 MiB, each
// written to the staging file and reported. A failure inside the callback is kept here and
// the transfer is stopped; the caller raises it after the transfer returns.
struct Download {
  std::FILE* file = nullptr;
  const Report* report = nullptr;
  // Exact size expected, also the divisor in flush(); with zero, accept() turns away the first
  // byte, so the division is never reached.
  std::uint64_t limit = 0;
  std::uint64_t received = 0;  // bytes accepted so far: written plus pending
  std::uint64_t written = 0;
  std::vector<char> pending;
  bool oversized = false;
  std::exception_ptr local_failure;

  void flush() {
    if (pending.empty()) return;
    if (std::fwrite(pending.data(), 1, pending.size(), file) != pending.size()) {
      throw std::system_error(errno, std::generic_category(), "cannot write the model download");
    }
    written += pending.size();
    pending.clear();
    // Capped at 99 because verification still follows: one chunk of 1,048,576 bytes out of
    // 84,000,000 gives 1, and the last write would give 100.
    const auto percent = static_cast<int>(std::min<std::uint64_t>(99, written * 100 / limit));
    notify(*report, DOWNLOADING, percent);
  }

  // False stops the transfer.
  bool accept(const char* data, std::size_t size) {
    try {
      // Tested before anything is buffered, so no byte past the limit reaches the file. A body
      // that is too short passes here and is caught by valid_file().
      if (received + size > limit) {
        oversized = true;
        return false;
      }
      received += size;
      while (size > 0) {
        // With 1,000,000 bytes pending, a 100,000-byte piece first gives 48,576 to fill and flush
        // the chunk, then leaves 51,424 pending.
        const std::size_t take = std::min(size, CHUNK_BYTES - pending.size());
        pending.insert(pending.end(), data, data + take);
        data += take;
        size -= take;
        if (pending.size() == CHUNK_BYTES) flush();
      }
      return true;
    } catch (...) {
      // Holds failed writes as well as anything the report callback throws.
      local_failure = std::current_exception();
      return false;
    }
  }
};

// Streams the checkpoint into the staging file and closes it; the caller verifies it.
void download(const ModelSource& source, const fs::path& staging, const Report& report) {
  File file;
  file.handle = platform::File::create(staging).release();
  Download state;
  state.file = file.handle;
  state.report = &report;
  state.limit = source.bytes;
  state.pending.reserve(CHUNK_BYTES);

  api::HttpRequest request;
  request.url = source.url;
  request.follow_redirects = false;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;
  request.stall_seconds = READ_TIMEOUT_S;
  request.ca_file = api::ca_file_from_environment();
  // A refused request's body is never written: the transfer stops at its first byte.
  request.sink = [&state](long status, const char* data, std::size_t size) {
    return status == 200 && state.accept(data, size);
  };
  api::Reply reply;
  try {
    reply = api::perform(request);
  } catch (const api::TransportError&) {
    // The sink's own failure comes first: a full disk would otherwise be shown as a network
    // problem.
    if (state.local_failure) std::rethrow_exception(state.local_failure);
    throw ClientError("人声分离模型下载中断，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
  }
  if (state.local_failure) std::rethrow_exception(state.local_failure);
  if (reply.status != 200) throw ClientError("人声分离模型下载失败，请检查网络后重试", "MODEL_DOWNLOAD_FAILED");
  if (state.oversized) throw ClientError("模型文件大小异常，未加载此文件", "MODEL_INVALID");

  // Writes the tail shorter than one chunk, which accept() leaves pending.
  state.flush();
  std::FILE* closing = file.handle;
  // Cleared before fclose, since the handle is invalid afterwards even on failure and the
  // destructor would close it again.
  file.handle = nullptr;
  // Buffered bytes may reach the disk only now, so a failed close means an incomplete file.
  if (std::fclose(closing) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path_text(staging));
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

ModelSource checkpoint_source(const fs::path& checkpoint) {
  ModelSource source;
  source.url.clear();
  source.bytes = fs::file_size(checkpoint);
  source.sha256 = sha256_file(checkpoint);
  return source;
}

std::optional<fs::path> apply_model_setting() {
  const auto setting = platform::environment(MODEL_SETTING);
  if (!setting || setting->empty()) return std::nullopt;
  // Made absolute now, so a later change of working directory doesn't redirect it.
  const fs::path checkpoint = fs::absolute(utf8_path(*setting));
  ModelSource source = checkpoint_source(checkpoint);
  source.local = checkpoint;
  set_model_source(source);
  return checkpoint;
}

fs::path model_directory() {
  return platform::data_directory() / "DubLoom" / "models" / "demucs" / "htdemucs";
}

namespace {

bool valid_file(const fs::path& path, const ModelSource& source) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // The cheap size comparison spares hashing a file that can't match.
  const auto size = fs::file_size(path, ec);
  if (ec || size != source.bytes) return false;
  return sha256_file(path) == source.sha256;
}

}  // namespace

bool valid_model(const fs::path& path) { return valid_file(path, model_source()); }

fs::path ensure_model(const Report& report) {
  const ModelSource source = model_source();
  if (!source.local.empty()) {
    notify(report, CHECKING, std::nullopt);
    if (valid_file(source.local, source)) return source.local;
    throw ClientError("测试用人声分离模型已改变或无法读取，请检查 DUBLOOM_SEPARATION_MODEL", "MODEL_INVALID");
  }
  const fs::path directory = model_directory();
  fs::create_directories(directory);
  const fs::path target = directory / utf8_path(source.file);

  const auto lock = platform::lock_file(directory / "download.lock", LOCK_WAIT);
  if (!lock) throw ClientError("另一个DubLoom正在准备模型，请稍后重试", "MODEL_BUSY");

  notify(report, CHECKING, std::nullopt);
  // Checked with the lock held, so a process that waited finds the file another has just finished.
  if (valid_file(target, source)) return target;

  // Declared after the lock and so destroyed before it: the cleanup can't delete a later holder's
  // partial file.
  Staging staging{directory / utf8_path(source.file + ".part")};
  download(source, staging.path, report);
  if (!valid_file(staging.path, source)) {
    throw ClientError("模型下载不完整或校验失败，请重试", "MODEL_INVALID");
  }
  // Replaces any invalid file at the target; staying within one directory keeps this a plain
  // rename.
  fs::rename(staging.path, target);
  return target;
}

}  // namespace dubloom::separation
