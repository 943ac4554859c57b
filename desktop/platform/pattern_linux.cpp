/*
 * Compiles an expression once into a PCRE2 program, which searches then share read-only while each
 * call allocates its own match data, so that concurrent searches do not disturb each other.
 */
#include "platform/pattern.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace dubloom::platform {

// Frees the program even when the constructor throws, since state_ is already built by then; a
// null code is accepted.
struct Pattern::State {
  pcre2_code* code = nullptr;
  ~State() { pcre2_code_free(code); }
};

Pattern::Pattern(const char* expression) : state_(std::make_unique<State>()) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // Fixes the newline whatever the library's build default, so that "." stops at a line feed but
  // matches a carriage return.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  state_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                               context);
  pcre2_compile_context_free(context);
  if (!state_->code) throw std::logic_error("pattern does not compile");
  pcre2_jit_compile(state_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when absent
}

Pattern::~Pattern() = default;

bool Pattern::search(std::string_view subject, std::size_t from,
                     std::vector<std::pair<std::size_t, std::size_t>>& groups) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(state_->code, nullptr), &pcre2_match_data_free);
  if (!match) throw std::bad_alloc();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int found = pcre2_match(state_->code, text, subject.size(), from, 0, match.get(), nullptr);
  if (found < 0 && found != PCRE2_ERROR_NOMATCH)  // a JIT stack too small: interpret instead
    found = pcre2_match(state_->code, text, subject.size(), from, PCRE2_NO_JIT, match.get(), nullptr);
  if (found == PCRE2_ERROR_NOMATCH) return false;
  if (found < 0) throw std::runtime_error("pattern match failed");
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  const auto count = pcre2_get_ovector_count(match.get());
  groups.clear();
  // Searching "xab" for a(b) gives (1,3) and (2,3). A group that took no part holds PCRE2_UNSET in
  // both places.
  for (std::uint32_t i = 0; i < count; ++i) groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
  return true;
}

}  // namespace dubloom::platform
