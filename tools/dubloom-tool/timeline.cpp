#include "tool.hpp"

namespace dubloom::tool {
int timeline(const Args&) { return fail_message("NotImplemented", "timeline operations are not built yet"); }
}  // namespace dubloom::tool
