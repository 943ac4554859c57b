// A full disk, named the same wherever it happens: an FFmpeg run, a download, a file the
// client writes itself.
#pragma once

#include "common/error.hpp"

#include <system_error>

namespace dubloom {

inline constexpr const char* NO_SPACE_MESSAGE = "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试";
inline constexpr const char* NO_SPACE_CODE = "MEDIA_NO_SPACE";

inline ClientError no_space_error() { return ClientError(NO_SPACE_MESSAGE, NO_SPACE_CODE); }

// True for a system error (a file system error included) that says the disk or the user's
// quota is full.
bool is_no_space(const std::system_error& error);

// Runs work; a full disk inside it becomes no_space_error(), any other failure passes
// unchanged.
template <class Work>
decltype(auto) naming_full_disk(Work&& work) {
  try {
    return work();
  } catch (const std::system_error& error) {
    if (is_no_space(error)) throw no_space_error();
    throw;
  }
}

}  // namespace dubloom
