// The store of the separation model: the htdemucs checkpoint, downloaded on first use into a
// directory of this application, verified by size and SHA-256 before every use, guarded by a
// cross-process lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dubloom::separation {

// The local job's progress callback: a message and an optional whole percentage.
using Report = std::function<void(const std::string& message, std::optional<int> percent)>;

inline constexpr const char* MODEL_FILE = "955717e8-8726e21a.th";
inline constexpr const char* MODEL_URL =
    "https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/955717e8-8726e21a.th";
inline constexpr const char* MODEL_SHA256 = "8726e21a993978c7ba086d3872e7608d7d5bfca646ca4aca459ffda844faa8b4";
inline constexpr std::uint64_t MODEL_BYTES = 84141911;

// Which checkpoint the store keeps and where it comes from. The production values are the
// constants above; tests substitute their own file and a loopback server.
struct ModelSource {
  std::string file = MODEL_FILE;
  std::string url = MODEL_URL;
  std::string sha256 = MODEL_SHA256;
  std::uint64_t bytes = MODEL_BYTES;
  // When set, this checkpoint file is used in place of the store: verified by size and
  // SHA-256 before every use, never downloaded, nothing written.
  std::filesystem::path local = {};
};

// For testing: the environment variable naming a checkpoint that the separation uses instead
// of the released model (./run.sh sets it for the local cloud stand-in when the released model
// is not installed).
inline constexpr const char* MODEL_SETTING = "DUBLOOM_SEPARATION_MODEL";

// The source in use (the production one unless a test replaced it).
ModelSource model_source();
// Replaces the source for the rest of the process (tests); nothing gives the production values back.
void set_model_source(ModelSource source);

// A source that accepts the checkpoint at path by its present size and SHA-256, under the
// released model's name in the store, and never downloads one. Throws std::system_error when
// the file cannot be read.
ModelSource checkpoint_source(const std::filesystem::path& checkpoint);

// Applies DUBLOOM_SEPARATION_MODEL when it is set and not empty: from then on the separation
// uses that checkpoint (`checkpoint_source` with `local` set) instead of the store. Returns the
// path in use, or nothing when the variable is unset. Throws std::system_error when the file
// cannot be read.
std::optional<std::filesystem::path> apply_model_setting();

// <platform data folder>/DubLoom/models/demucs/htdemucs. Creates nothing.
std::filesystem::path model_directory();

// True when path is a regular file of exactly the checkpoint's size whose SHA-256 is the
// checkpoint's. A file of another size is not read. Throws std::system_error when a file of
// the right size cannot be read.
bool valid_model(const std::filesystem::path& path);

// The path of the verified checkpoint in the store, downloaded first when it is missing or
// fails verification (with a local source: that file, verified, never downloaded). Raises ClientError ("MODEL_BUSY", "MODEL_DOWNLOAD_FAILED",
// "MODEL_INVALID"); local file-system failures pass through as std::system_error.
std::filesystem::path ensure_model(const Report& report = {});

}  // namespace dubloom::separation
