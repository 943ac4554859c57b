// Downloads of artifacts and the cache sidecars beside local artifact files.
#include "api/api.hpp"
#include "api/http.hpp"
#include "common/digest.hpp"
#include "common/full_disk.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace dubloom::api {

namespace {

constexpr std::size_t BLOCK = 1048576;
// A sidecar is a short record: anything larger is not one of ours.
constexpr std::uintmax_t LARGEST_SIDECAR = 4096;

fs::path with_suffix(const fs::path& path, const char* suffix) {
  // The suffix is added to the whole name and replaces no extension: "a.wav" becomes
  // "a.wav.cache.json".
  fs::path out = path;
  out += suffix;
  return out;
}

fs::path sidecar_of(const fs::path& path) { return with_suffix(path, ".cache.json"); }

// Writes {"key", "sha256", "size"} to the sidecar's staging name and renames it into place.
void write_sidecar(const fs::path& path, const std::string& key, const std::string& sha256, std::uintmax_t size) {
  const Json record = {{"key", key}, {"sha256", sha256}, {"size", size}};
  const fs::path sidecar = sidecar_of(path);
  const fs::path staging = with_suffix(sidecar, ".part");
  try {
    platform::write_new_file(staging, dump(record, JsonStyle::spaced, true));
  } catch (...) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    throw;
  }
  fs::rename(staging, sidecar);
}

// The expected digest of a manifest entry: "" when absent, null or empty.
std::string expected_digest(const Json& entry) {
  auto it = entry.find("sha256");
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);  // never a digest: the download fails its check
}

// Returns the first entry with this key, or null if the manifest is malformed or lacks it. The
// pointer refers into the manifest, which must outlive its use.
const Json* entry_for(const Json& manifest, const std::string& key) {
  if (!manifest.is_object()) return nullptr;
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return nullptr;
  for (const Json& entry : *files) {
    if (!entry.is_object()) continue;
    auto k = entry.find("key");
    if (k != entry.end() && k->is_string() && k->get_ref<const std::string&>() == key) return &entry;
  }
  return nullptr;
}

// True when the sidecar of `target` proves that it holds the object; any doubt is a miss.
bool cached(const fs::path& target, const std::string& key, const Json& entry) {
  try {
    const Json sidecar = parse(platform::read_small_file(sidecar_of(target), LARGEST_SIDECAR));
    if (!sidecar.is_object()) return false;
    platform::check_regular_file(target);
    const Json& k = sidecar.at("key");
    const Json& sha = sidecar.at("sha256");
    const Json& size = sidecar.at("size");
    if (!k.is_string() || !sha.is_string() || !size.is_number_integer()) return false;
    if (k.get_ref<const std::string&>() != key) return false;
    if (size.get<long long>() < 0 || static_cast<std::uintmax_t>(size.get<long long>()) != fs::file_size(target))
      return false;
    const std::string expected = expected_digest(entry);
    if (!expected.empty() && expected != sha.get_ref<const std::string&>()) return false;
    return sha256_file(target) == sha.get_ref<const std::string&>();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_https(const std::string& url) {
  static const char prefix[] = "https://";
  // sizeof counts the terminating zero, hence the subtraction: 8 characters are compared, in
  // either case.
  if (url.size() < sizeof prefix - 1) return false;
  for (std::size_t i = 0; i < sizeof prefix - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

ClientError interrupted() { return ClientError("下载中断，请重试；已生成配音不会重新计费", "NETWORK_ERROR"); }

// Writes 1 MiB blocks to the staging file and digests them on a thread of its own, so that the
// transfer does not wait for the disk or the digest; at most two blocks wait.
class BlockWriter {
 public:
  BlockWriter(std::FILE* out, Sha256& sha) : out_(out), sha_(sha), thread_([this] { run(); }) {}
  ~BlockWriter() { finish(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  void push(std::string block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < 2 || failed_; });
    queue_.push_back(std::move(block));
    changed_.notify_all();
  }
  bool failed() const { return failed_; }
  int error() const { return error_; }  // after finish()
  // Waits until every block is written; returns the bytes written.
  std::uintmax_t finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  void run() {
    while (true) {
      std::string block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      if (!failed_) {
        if (std::fwrite(block.data(), 1, block.size(), out_) != block.size()) {
          error_ = errno ? errno : EIO;
          failed_ = true;
        }
        sha_.update(block.data(), block.size());
        written_ += block.size();
      }
    }
  }

  std::FILE* out_;
  Sha256& sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  std::uintmax_t written_ = 0;  // read after the join
  int error_ = 0;               // likewise
  std::thread thread_;          // last: starts once the rest is set up
};

// Removes the staging file on every way out.
struct Staging {
  fs::path path;
  ~Staging() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The download itself; API::download names a full disk.
fs::path fetch_artifact(const API& api, const std::string& task_id, const std::string& step_id, const std::string& key,
                        const fs::path& target, const Json* manifest) {
  Json fetched;
  if (!manifest) {
    fetched = api.artifacts(task_id, step_id);
    manifest = &fetched;
  }
  const Json* found = entry_for(*manifest, key);
  if (!found) throw ClientError("产物不属于当前任务", "INVALID_RESPONSE");
  Json entry = *found;  // a refreshed entry replaces it within this download only
  if (cached(target, key, entry)) return target;

  Staging staging{with_suffix(target, ".part")};
  for (int attempt = 1;; ++attempt) {
    auto url = entry.find("url");
    const std::string link = url != entry.end() && url->is_string() ? url->get<std::string>() : "";
    if (!is_https(link)) throw ClientError("产物下载地址无效", "INVALID_RESPONSE");

    HttpRequest request;
    request.url = link;
    request.follow_redirects = true;
    request.connect_timeout_ms = 10000;
    request.stall_seconds = 120;
    request.buffer_bytes = 512 * 1024;
    request.ca_file = ca_file_from_environment();

    std::optional<platform::File> out;
    int open_error = 0;
    std::string buffer;
    Sha256 sha;
    std::optional<BlockWriter> writer;  // destroyed (joined) before out and sha
    bool open_failed = false;
    request.sink = [&](long status, const char* data, std::size_t size) {
      if (status >= 400 || status < 200) return false;  // an error body is not wanted
      if (!writer) {
        try {
          out.emplace(platform::File::create(staging.path));
        } catch (const std::system_error& error) {
          open_error = error.code().value();
          open_failed = true;
          return false;
        }
        writer.emplace(out->stream(), sha);
        buffer.reserve(BLOCK);
      }
      while (size > 0) {
        const std::size_t take = std::min(size, BLOCK - buffer.size());
        buffer.append(data, take);
        data += take;
        size -= take;
        if (buffer.size() == BLOCK) {
          writer->push(std::move(buffer));
          buffer = std::string();
          buffer.reserve(BLOCK);
        }
      }
      return !writer->failed();
    };

    Reply reply;
    bool cut = false;
    try {
      reply = perform(request);
    } catch (const TransportError&) {
      cut = true;
    }
    // A transfer this side stopped (its file could not be made or written) is said as such.
    const bool our_side = open_failed || (writer && writer->failed());
    if (cut && !our_side) throw interrupted();
    if (!our_side && (reply.status == 401 || reply.status == 403)) {
      if (attempt == 2) throw ClientError("下载链接已过期，请重试", "NETWORK_ERROR");
      const Json refreshed = api.artifacts(task_id, step_id);
      const Json* again = entry_for(refreshed, key);
      entry = again ? *again : Json::object();
      continue;
    }
    if (!our_side && (reply.status >= 400 || reply.status < 200)) throw interrupted();
    if (!writer && !open_failed) {  // an empty body
      out.emplace(platform::File::create(staging.path));
      writer.emplace(out->stream(), sha);
    }
    if (open_failed)
      throw std::system_error(open_error ? open_error : EIO, std::generic_category(),
                              "cannot create " + path_text(staging.path));
    if (!buffer.empty()) writer->push(std::move(buffer));
    const std::uintmax_t written = writer->finish();
    if (writer->failed())
      throw std::system_error(writer->error(), std::generic_category(), "cannot write " + path_text(staging.path));
    out->close();
    const std::string digest_text = sha.hex();
    const std::string expected = expected_digest(entry);
    if (!expected.empty() && digest_text != expected) throw ClientError("音频下载校验失败，请重试", "INVALID_AUDIO");
    fs::rename(staging.path, target);
    write_sidecar(target, key, digest_text, written);
    return target;
  }
}

}  // namespace

std::string API::digest(const fs::path& path) { return sha256_file(path); }

void API::cache_file(const fs::path& path, const std::string& key) {
  naming_full_disk([&] {
    const std::uintmax_t size = fs::file_size(path);
    write_sidecar(path, key, digest(path), size);
  });
}

fs::path API::download(const std::string& task_id, const std::string& step_id, const std::string& key,
                       const fs::path& target, const Json* manifest) const {
  return naming_full_disk([&] { return fetch_artifact(*this, task_id, step_id, key, target, manifest); });
}

}  // namespace dubloom::api
