// Downloads of artifacts and the cache sidecars beside local artifact files.
#include "api/api.hpp"
#include "api/http.hpp"
#include "common/digest.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace dubloom::api {

namespace {

constexpr std::size_t BLOCK = 1048576;

fs::path with_suffix(const fs::path& path, const char* suffix) {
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
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << dump(record, JsonStyle::spaced, true);
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(staging, ignored);
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + staging.string());
    }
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
    std::ifstream in(sidecar_of(target), std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json sidecar = parse(text);
    if (!sidecar.is_object() || !fs::is_regular_file(target)) return false;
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
  if (url.size() < sizeof prefix - 1) return false;
  for (std::size_t i = 0; i < sizeof prefix - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

ClientError interrupted() { return ClientError("下载中断，请重试；已生成配音不会重新计费", "NETWORK_ERROR"); }

// Removes the staging file on every way out.
struct Staging {
  fs::path path;
  ~Staging() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

std::string API::digest(const fs::path& path) { return sha256_file(path); }

void API::cache_file(const fs::path& path, const std::string& key) {
  const std::uintmax_t size = fs::file_size(path);
  write_sidecar(path, key, digest(path), size);
}

fs::path API::download(const std::string& task_id, const std::string& step_id, const std::string& key,
                       const fs::path& target, const Json* manifest) const {
  Json fetched;
  if (!manifest) {
    fetched = artifacts(task_id, step_id);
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

    std::ofstream out;
    std::string buffer;
    Sha256 sha;
    std::uintmax_t written = 0;
    bool write_failed = false;
    auto flush = [&] {
      if (buffer.empty()) return;
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (!out) write_failed = true;
      sha.update(buffer.data(), buffer.size());
      written += buffer.size();
      buffer.clear();
    };
    request.sink = [&](long status, const char* data, std::size_t size) {
      if (status >= 400 || status < 200) return false;  // an error body is not wanted
      if (!out.is_open()) {
        out.open(staging.path, std::ios::binary | std::ios::trunc);
        if (!out) {
          write_failed = true;
          return false;
        }
        buffer.reserve(BLOCK);
      }
      while (size > 0) {
        const std::size_t take = std::min(size, BLOCK - buffer.size());
        buffer.append(data, take);
        data += take;
        size -= take;
        if (buffer.size() == BLOCK) flush();
      }
      return !write_failed;
    };

    Reply reply;
    try {
      reply = perform(request);
    } catch (const TransportError&) {
      throw interrupted();
    }
    if (reply.status == 401 || reply.status == 403) {
      if (attempt == 2) throw ClientError("下载链接已过期，请重试", "NETWORK_ERROR");
      const Json refreshed = artifacts(task_id, step_id);
      const Json* again = entry_for(refreshed, key);
      entry = again ? *again : Json::object();
      continue;
    }
    if (reply.status >= 400 || reply.status < 200) throw interrupted();
    if (!out.is_open() && !write_failed) out.open(staging.path, std::ios::binary | std::ios::trunc);  // empty body
    flush();
    out.close();
    if (write_failed || !out) {
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + staging.path.string());
    }
    const std::string digest_text = sha.hex();
    const std::string expected = expected_digest(entry);
    if (!expected.empty() && digest_text != expected) throw ClientError("音频下载校验失败，请重试", "INVALID_AUDIO");
    fs::rename(staging.path, target);
    write_sidecar(target, key, digest_text, written);
    return target;
  }
}

}  // namespace dubloom::api
