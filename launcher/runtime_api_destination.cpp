// The start-up hook: the business service's address is in the process environment before
// anything else runs, so every child process inherits it.
#include "launcher.hpp"

#include "api/api.hpp"

#include <cstdlib>

namespace dubloom::launcher {

void runtime_api_destination() {
  if (std::getenv("DUBLOOM_API_URL") == nullptr) setenv("DUBLOOM_API_URL", api::DEFAULT_API_URL, 0);
}

}  // namespace dubloom::launcher
