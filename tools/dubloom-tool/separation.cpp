#include "tool.hpp"

namespace dubloom::tool {
int separation(const Args& args) {
  if (!args.empty() && args[0] == "separate") return separation_separate(args);
  return fail_message("NotImplemented", "separation operations are not built yet");
}
}  // namespace dubloom::tool
