#include "tool.hpp"

namespace dubloom::tool {
int separation_separate(const Args&) { return fail_message("NotImplemented", "separate is not built yet"); }
}  // namespace dubloom::tool
