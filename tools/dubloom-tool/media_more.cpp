#include "tool.hpp"

namespace dubloom::tool {
int media_more(const Args&) { return fail_message("NotImplemented", "media operations are not built yet"); }
}  // namespace dubloom::tool
