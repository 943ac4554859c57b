#include "upload/upload.hpp"

#include "api/api.hpp"
#include "common/error.hpp"
#include "platform/c_file.hpp"
#include "platform/files.hpp"

#include <cctype>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace dubloom::upload {

namespace {

ClientError file_error() {
  return ClientError("无法读取上传文件，请检查文件是否存在及读取权限", "UPLOAD_FILE_ERROR");
}

ClientError translated(const CosServiceError& error) {
  return ClientError("腾讯云上传失败（HTTP " + std::to_string(error.status()) + "，" + display_code(error.code()) +
                         "），请检查上传权限或重试",
                     "COS_UPLOAD_FAILED");
}

ClientError network_error() { return ClientError("腾讯云上传连接失败，请检查网络后重试", "COS_NETWORK_ERROR"); }

// Reads exactly `size` bytes; a short read means the file shrank or failed.
std::string read_piece(std::FILE* in, std::uint64_t size) {
  std::string piece(static_cast<std::size_t>(size), '\0');
  if (std::fread(piece.data(), 1, piece.size(), in) != piece.size()) throw file_error();
  return piece;
}

bool size_changed(const fs::path& path, std::uint64_t size) {
  std::error_code error;
  const auto now = fs::file_size(path, error);
  return error || now != size;
}

// The file is still there with the size it had when the upload began, and ends where it did.
void check_unchanged(std::FILE* in, const fs::path& path, std::uint64_t size) {
  if (size_changed(path, size)) throw file_error();
  if (std::fgetc(in) != EOF) throw file_error();
}

// The Content-MD5 of `length` bytes of the file from `offset`, read in 1 MiB blocks; nothing
// when they cannot all be read.
std::optional<std::string> part_md5(std::FILE* in, std::uint64_t offset, std::uint64_t length) {
  if (platform::seek_c_file(in, static_cast<std::int64_t>(offset), SEEK_SET) != 0) return std::nullopt;
  Md5 md5;
  std::vector<char> block(1 << 20);
  while (length > 0) {
    const auto got = std::fread(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length)), in);
    if (got == 0) break;
    md5.update(block.data(), got);
    length -= got;
  }
  if (length != 0) return std::nullopt;
  return md5.base64();
}

}  // namespace

std::string display_characters(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string display_code(const std::string& code) {
  return display_characters(code.empty() ? "Unknown" : code).substr(0, 80);
}

std::string result_key(const std::string& artifact) {
  return artifact == "source_audio" ? "audio_key" : artifact + "_key";
}

void upload_object(const CosClient& client, const std::string& bucket, const std::string& key, const fs::path& path) {
  // Opening a pipe would wait for a writer; a link leads out of the workspace. Everything is
  // read through handles opened and checked on the name itself: the upload's own and, for the
  // part checksums computed beside it, a second one.
  std::optional<platform::File> opened;
  try {
    opened.emplace(platform::File::open_input(path));
  } catch (const std::system_error&) {
    throw file_error();
  }
  std::FILE* const in = opened->stream();
  const std::uint64_t size = opened->size();

  if (size <= PART_SIZE) {
    std::string body = read_piece(in, size);
    check_unchanged(in, path, size);
    try {
      client.put_object(bucket, key, std::move(body));
    } catch (const CosServiceError& failure) {
      throw translated(failure);
    } catch (const CosNetworkError&) {
      throw network_error();
    }
    return;
  }

  std::string upload_id;
  try {
    upload_id = client.initiate_multipart(bucket, key);
  } catch (const CosServiceError& failure) {
    throw translated(failure);
  } catch (const CosNetworkError&) {
    throw network_error();
  }
  try {
    // The MD5 of the next part is computed from the disk while the current one is on its way,
    // so the checksum costs no time; only the part being sent is held in memory. Should the
    // file change between the two reads, the service refuses the part's checksum.
    std::optional<platform::File> digest_input;
    try {
      digest_input.emplace(platform::File::open_input(path));
    } catch (const std::system_error&) {
      throw file_error();
    }
    std::vector<CosPart> parts;
    int number = 1;
    // One checksum at a time reads the second handle: each is waited for before the next starts.
    auto digest_of = [&](std::uint64_t offset) {
      return std::async(std::launch::async, part_md5, digest_input->stream(), offset, std::min(PART_SIZE, size - offset));
    };
    std::future<std::optional<std::string>> next = digest_of(0);
    for (std::uint64_t offset = 0; offset < size; offset += PART_SIZE, ++number) {
      std::string piece = read_piece(in, std::min(PART_SIZE, size - offset));
      std::optional<std::string> md5 = next.get();
      if (!md5) throw file_error();
      if (offset + PART_SIZE < size) next = digest_of(offset + PART_SIZE);
      try {
        parts.emplace_back(number, client.upload_part(bucket, key, upload_id, number, std::move(piece), *md5));
      } catch (const CosServiceError&) {
        if (next.valid()) next.wait();
        if (size_changed(path, size)) throw file_error();  // a changed file is named as such
        throw;
      } catch (...) {
        if (next.valid()) next.wait();
        throw;
      }
    }
    check_unchanged(in, path, size);
    client.complete_multipart(bucket, key, upload_id, parts);
  } catch (...) {
    // The parts must not linger; a failing abort never hides the failure that caused it.
    try {
      client.abort_multipart(bucket, key, upload_id);
    } catch (const std::exception&) {
    }
    try {
      throw;
    } catch (const CosServiceError& failure) {
      throw translated(failure);
    } catch (const CosNetworkError&) {
      throw network_error();
    }
  }
}

}  // namespace dubloom::upload

namespace dubloom::upload {

namespace {

const std::string& text_field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    // Names the field only: the grant holds secrets.
    throw std::runtime_error(std::string("malformed upload grant: ") + name);
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

Json upload_artifact(const api::API& service, const std::string& task_id, const std::string& step_id,
                     const std::string& artifact, const std::filesystem::path& path, const Json& media_info,
                     const std::optional<std::string>& run) {
  Json request = {{"artifact", artifact}};
  if (run) request["upload_id"] = *run;
  const Json grant = service.upload_credentials(task_id, step_id, request);
  if (!grant.is_object()) throw std::runtime_error("malformed upload grant");
  const auto credentials = grant.find("credentials");
  if (credentials == grant.end() || !credentials->is_object() || !grant.contains("upload_id") ||
      grant["upload_id"].is_null()) {
    throw std::runtime_error("malformed upload grant: credentials or upload_id");
  }
  upload::CosLimits limits;
  limits.connect_timeout_ms = service.transport().connect_timeout_ms;
  limits.stall_seconds = service.transport().storage_read_seconds;
  const upload::CosClient client(text_field(grant, "region"),
                                 {text_field(*credentials, "TmpSecretId"), text_field(*credentials, "TmpSecretKey"),
                                  text_field(*credentials, "Token")},
                                 limits);
  const std::string bucket = text_field(grant, "bucket");
  client.host(bucket);  // refuses a bucket that is not a plain name before anything is read
  upload::upload_object(client, bucket, text_field(grant, "key"), path);

  // The sidecar goes first, so that a run killed after the notice still finds the file proven;
  // the notice's reply then names the key the service recorded.
  const std::string& written = text_field(grant, "key");
  api::API::cache_file(path, written);
  const Json notice = {{"artifact", artifact}, {"upload_id", grant["upload_id"]}, {"media_info", media_info}};
  Json record = service.upload_complete(task_id, step_id, notice);
  std::string recorded;
  if (record.is_object()) {
    const auto result = record.find("result");
    if (result != record.end() && result->is_object()) {
      const auto key = result->find(result_key(artifact));
      if (key != result->end() && key->is_string()) recorded = key->get<std::string>();
    }
  }
  if (recorded.empty()) {
    std::error_code ignored;
    std::filesystem::path sidecar = path;
    sidecar += ".cache.json";
    std::filesystem::remove(sidecar, ignored);
  } else if (recorded != written) {
    api::API::cache_file(path, recorded);
  }
  return record;
}

}  // namespace dubloom::upload
