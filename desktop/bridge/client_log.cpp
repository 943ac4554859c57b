/*
 * Masks a failure's text and appends it to a rotating log. Known secrets are replaced literally
 * first; then the text is cut to a bounded length, and patterns catch credentials that the caller
 * did not list, followed by addresses and the home path. A failure while writing is swallowed, so
 * callers need no handling of their own.
 */
#include "bridge/client_log.hpp"

#include "common/diagnostic_log.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <regex>

namespace dubloom::bridge {

namespace {

constexpr std::size_t LOGGED_CHARACTERS = 12000;
const char* const HIDDEN = "[已隐藏]";

// Credentials in the shapes they take in messages and replies: an Authorization value, a
// JSON member and a query or form parameter whose name speaks of a secret.
const std::regex& bearer() {
  static const std::regex pattern(R"((bearer\s+)[^\s"',;]+)", std::regex::icase);
  return pattern;
}
const std::regex& member() {
  // "access_token": "abc" becomes "access_token": "[已隐藏]", so the entry still shows which member
  // was there.
  static const std::regex pattern(
      R"re(("[^"]*(token|secret|authorization|password|signature|credential|key)[^"]*"\s*:\s*)"[^"]*")re",
      std::regex::icase);
  return pattern;
}
const std::regex& parameter() {
  // api_key=xyz&b=2 becomes api_key=[已隐藏]&b=2, since a value ends at an ampersand, white space or
  // a quote.
  static const std::regex pattern(R"(([A-Za-z0-9_.-]*(token|secret|signature|password|key)[A-Za-z0-9_.-]*=)[^&\s"']+)",
                                  std::regex::icase);
  return pattern;
}

}  // namespace

std::filesystem::path client_log_path() { return platform::log_directory() / "client.log"; }

std::string sanitize_client(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  std::vector<std::string> sorted;
  for (const auto& secret : secrets)
    if (!secret.empty()) sorted.push_back(secret);
  // Longest first: with the secrets abc and abcdef, masking abc first would leave def readable.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Done before the cut, which could split a secret so that it no longer matches.
  for (const auto& secret : sorted) diagnostic_log::replace_all(out, secret, HIDDEN);
  // The patterns below run on a bounded text only.
  out = std::string(diagnostic_log::last_characters(out, LOGGED_CHARACTERS));
  out = std::regex_replace(out, bearer(), std::string("$1") + HIDDEN);
  out = std::regex_replace(out, member(), std::string("$1\"") + HIDDEN + "\"");
  out = std::regex_replace(out, parameter(), std::string("$1") + HIDDEN);
  out = diagnostic_log::replace_addresses(out, "[网络地址]");
  const std::string home = path_text(platform::home_directory());
  // With "/" as the home, every slash in the text would be replaced.
  if (!home.empty() && home != "/") diagnostic_log::replace_all(out, home, "[用户目录]");
  return out;
}

void log_failure(std::string_view where, std::string_view kind, std::string_view reason,
                 const std::vector<std::string>& secrets) {
  try {
    std::string entry = diagnostic_log::utc_now();
    entry += ' ';
    entry += where;
    entry += ' ';
    entry += kind;
    entry += '\n';
    entry += sanitize_client(reason, secrets);
    entry += '\n';
    diagnostic_log::append(client_log_path(), "client.previous.log", entry);
  } catch (...) {
    // The log never changes what the user sees.
  }
}

}  // namespace dubloom::bridge
