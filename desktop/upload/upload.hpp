// Writing one file to one object of Tencent COS: one PUT Object up to 8 MiB, a multipart
// upload above, aborted on any failure; and the whole upload of a step's artifact.
#pragma once

#include "api/api.hpp"
#include "common/json.hpp"
#include "upload/cos.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dubloom::upload {

// Part size of multipart uploads; files up to this size go in one PUT Object.
inline constexpr std::uint64_t PART_SIZE = 8388608;

// Writes the file to bucket/key. Holds one part in memory at a time. Fails with ClientError:
// "COS_UPLOAD_FAILED" (the service answered an error), "COS_NETWORK_ERROR" (no answer),
// "UPLOAD_FILE_ERROR" (the file cannot be read, or changed size or vanished meanwhile).
void upload_object(const CosClient& client, const std::string& bucket, const std::string& key,
                   const std::filesystem::path& path);

// The service's error code made safe for display: "Unknown" for none, then only ASCII letters,
// digits, ".", "_" and "-" kept, cut to 80 characters.
std::string display_code(const std::string& code);
// The ASCII letters, digits, ".", "_" and "-" of the text, in order.
std::string display_characters(const std::string& text);

// The result key of an artifact: "audio_key" for "source_audio", else "<artifact>_key".
std::string result_key(const std::string& artifact);

// Uploads a step's artifact: asks the service for an upload grant, writes the object to
// Tencent COS, writes the cache sidecar and sends the completion notice with the file's media
// facts (the caller's: the media info record, and for vocals their speech activity). Returns
// the notice's reply data (the step record); the sidecar stays only when its "result" names
// the object key.
Json upload_artifact(const api::API& service, const std::string& task_id, const std::string& step_id,
                     const std::string& artifact, const std::filesystem::path& path, const Json& media_info,
                     const std::optional<std::string>& run = std::nullopt);

}  // namespace dubloom::upload
