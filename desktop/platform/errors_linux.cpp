/*
 * Tests the portable condition first, then raw errno numbers, which count only in the generic or
 * system category.
 */
#include "platform/errors.hpp"

#include <cerrno>

namespace dubloom::platform {

bool is_no_space(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
  const bool posix = code.category() == std::generic_category() || code.category() == std::system_category();
  return posix && (code.value() == ENOSPC || code.value() == EDQUOT);
}

}  // namespace dubloom::platform
