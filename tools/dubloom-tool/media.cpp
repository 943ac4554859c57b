#include "tool.hpp"

namespace dubloom::tool {
int media(const Args& args) { return media_more(args); }
}  // namespace dubloom::tool
