/*
 * Tests the path's own status without following it; a lookup error gives false.
 */
#include "platform/links.hpp"

namespace dubloom::platform {

bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink;
}

}  // namespace dubloom::platform
