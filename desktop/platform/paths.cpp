/*
 * Compares two paths component by component; they match only when both end together, so "/a"
 * differs from "/a/b".
 */
#include "platform/paths.hpp"

namespace dubloom::platform {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (!same_path_component(*i, *j)) return false;
  return i == a.end() && j == b.end();
}

}  // namespace dubloom::platform
