#include "cleanup/cleanup.hpp"

#include "common/error.hpp"
#include "platform/links.hpp"

namespace dubloom::cleanup {

void check_directory(const std::filesystem::path& path) {
  if (platform::is_link(path))
    throw ClientError("本地任务目录存在链接，已停止清理，请检查目录位置", "LOCAL_CLEANUP_UNSAFE");
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw ClientError("本地任务目录位置被文件占用，请检查目录", "LOCAL_CLEANUP_UNSAFE");
}

}  // namespace dubloom::cleanup
