/*
 * Tests the portable condition first, then the raw number according to its category.
 */
#include "platform/errors.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>

namespace dubloom::platform {

namespace {
constexpr int DISK_QUOTA_EXCEEDED = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, missing from mingw-w64's headers
}  // namespace

bool is_no_space(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
  // Generic codes are errno values and must not reach the switch below, whose cases are Windows
  // numbers.
  if (code.category() == std::generic_category()) return code.value() == ENOSPC;
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case DISK_QUOTA_EXCEEDED: return true;
    default: return false;
  }
}

}  // namespace dubloom::platform
