// What a system error code means where the systems name it differently. Part of the small
// library below dubloom_common.
#pragma once

#include <system_error>

namespace dubloom::platform {

// A full disk or a full quota: ENOSPC or EDQUOT, and on Windows also its own codes for them.
bool is_no_space(const std::error_code& code);

}  // namespace dubloom::platform
