// Regular expressions for scanning the media tools' logs: PCRE2 (with its JIT) on Linux and
// macOS, the C++ library's ECMAScript expressions on Windows, for which Debian has no PCRE2
// build. A pattern must mean the same in both: greedy and lazy quantifiers, classes, \d \s,
// groups; no look-behind, no possessive quantifiers; "." never matches a line feed.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace dubloom::platform {

class Pattern {
 public:
  // Throws std::logic_error when the expression does not compile.
  explicit Pattern(const char* expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or after `from`: the offsets [begin, end) of the whole match and of
  // each group, in groups; false when there is none. Safe to call from several threads.
  bool search(std::string_view subject, std::size_t from,
              std::vector<std::pair<std::size_t, std::size_t>>& groups) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dubloom::platform
