/*
 * Runs the same searches with std::regex, turning the iterators it returns into offsets from the
 * start of the subject.
 */
#include "platform/pattern.hpp"

#include <regex>
#include <stdexcept>

namespace dubloom::platform {

struct Pattern::State {
  std::regex expression;
};

Pattern::Pattern(const char* expression) : state_(std::make_unique<State>()) {
  try {
    state_->expression = std::regex(expression, std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error&) {
    // Callers are promised std::logic_error, while std::regex_error derives from
    // std::runtime_error.
    throw std::logic_error("pattern does not compile");
  }
}

Pattern::~Pattern() = default;

bool Pattern::search(std::string_view subject, std::size_t from,
                     std::vector<std::pair<std::size_t, std::size_t>>& groups) const {
  // A start past the end would form an invalid iterator; a start equal to the size is allowed and
  // can still match empty text.
  if (from > subject.size()) return false;
  std::match_results<std::string_view::const_iterator> match;
  // match_prev_avail: the text before `from` is there (for ^ and \b), as it is for PCRE2.
  const auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
  if (!std::regex_search(subject.begin() + static_cast<std::ptrdiff_t>(from), subject.end(), match,
                         state_->expression, flags))
    return false;
  groups.clear();
  for (std::size_t i = 0; i < match.size(); ++i) {
    // Measured from the subject's start, not from the search's: finding b in "abcabc" from 3 gives
    // 4, where match.position() would say 1.
    const auto begin = static_cast<std::size_t>(match[i].first - subject.begin());
    const auto end = static_cast<std::size_t>(match[i].second - subject.begin());
    groups.emplace_back(begin, end);
  }
  return true;
}

}  // namespace dubloom::platform
