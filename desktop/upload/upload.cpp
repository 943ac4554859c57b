#include "upload/upload.hpp"

#include "api/api.hpp"
#include "audio_activity/activity.hpp"
#include "common/error.hpp"
#include "media/media.hpp"

#include <cctype>
#include <fstream>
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
std::string read_piece(std::ifstream& in, std::uint64_t size) {
  std::string piece(static_cast<std::size_t>(size), '\0');
  in.read(piece.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) throw file_error();
  return piece;
}

// The file is still there with the size it had when the upload began, and ends where it did.
void check_unchanged(std::ifstream& in, const fs::path& path, std::uint64_t size) {
  std::error_code error;
  const auto now = fs::file_size(path, error);
  if (error || now != size) throw file_error();
  if (in.peek() != std::char_traits<char>::eof()) throw file_error();
}

}  // namespace

std::string display_code(const std::string& code) {
  const std::string source = code.empty() ? "Unknown" : code;
  std::string out;
  for (unsigned char c : source) {
    if (out.size() == 80) break;
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string result_key(const std::string& artifact) {
  return artifact == "source_audio" ? "audio_key" : artifact + "_key";
}

void upload_object(const CosClient& client, const std::string& bucket, const std::string& key, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const std::uint64_t size = in ? fs::file_size(path, error) : 0;
  if (!in || error || !fs::is_regular_file(path)) throw file_error();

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
    std::vector<CosPart> parts;
    int number = 1;
    for (std::uint64_t offset = 0; offset < size; offset += PART_SIZE, ++number) {
      std::string piece = read_piece(in, std::min(PART_SIZE, size - offset));
      parts.emplace_back(number, client.upload_part(bucket, key, upload_id, number, std::move(piece)));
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

namespace dubloom::api {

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

Json API::upload(const std::string& task_id, const std::string& step_id, const std::string& artifact,
                 const std::filesystem::path& path, const std::optional<std::string>& run) const {
  Json media_info = media::upload_info(path);
  if (artifact == "vocals") {
    Json intervals = Json::array();
    for (const auto& [start, end] : audio_activity::analyze(path)) intervals.push_back(Json::array({start, end}));
    media_info["speech_activity"] = std::move(intervals);
  }

  Json request = {{"artifact", artifact}};
  if (run) request["upload_id"] = *run;
  const Json grant = child_call(task_id, step_id, "upload-credentials", &request);
  if (!grant.is_object()) throw std::runtime_error("malformed upload grant");
  const auto credentials = grant.find("credentials");
  if (credentials == grant.end() || !credentials->is_object() || !grant.contains("upload_id") ||
      grant["upload_id"].is_null()) {
    throw std::runtime_error("malformed upload grant: credentials or upload_id");
  }
  upload::CosLimits limits;
  limits.connect_timeout_ms = transport_.connect_timeout_ms;
  limits.stall_seconds = transport_.storage_read_seconds;
  const upload::CosClient client(text_field(grant, "region"),
                                 {text_field(*credentials, "TmpSecretId"), text_field(*credentials, "TmpSecretKey"),
                                  text_field(*credentials, "Token")},
                                 limits);
  const std::string bucket = text_field(grant, "bucket");
  client.host(bucket);  // refuses a bucket that is not a plain name before anything is read
  upload::upload_object(client, bucket, text_field(grant, "key"), path);

  const Json notice = {{"artifact", artifact}, {"upload_id", grant["upload_id"]}, {"media_info", media_info}};
  Json record = child_call(task_id, step_id, "upload-complete", &notice);
  if (record.is_object()) {
    const auto result = record.find("result");
    if (result != record.end() && result->is_object()) {
      const auto key = result->find(upload::result_key(artifact));
      if (key != result->end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
        cache_file(path, key->get<std::string>());
      }
    }
  }
  return record;
}

}  // namespace dubloom::api
