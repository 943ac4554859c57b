// The session's start and the dashboard.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace dubloom::bridge::commands {

namespace {

// A whole page number: numbers truncate toward zero, text must hold a whole number.
long long page_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the range of long long is undefined, so NaN, infinities and
    // magnitudes above 9e18 are refused before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::invalid_argument("page out of range");
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = strip(value.get_ref<const std::string&>());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size()) throw std::invalid_argument("page is not a whole number");
    // After one optional sign only digits may follow, so "1.5" and "12a" throw here rather than
    // being read by stoll up to the first bad character.
    for (std::size_t k = i; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') throw std::invalid_argument("page is not a whole number");
    // Eighteen digits fit long long; longer text is clamped so that stoll cannot overflow. The -1
    // only needs to be below 1, as dashboard() raises it to the first page.
    if (text.size() - i > 18) return text[0] == '-' ? -1 : 999999999999999999LL;
    return std::stoll(text);
  }
  throw std::invalid_argument("page is not a number");
}

}  // namespace

Json bootstrap(Context& context, const Json&) {
  auto client = context.user.api();
  // The stored session is loaded only when the client has no token, so a token already in use is
  // not replaced.
  if (!client->has_token()) client->set_token(context.session.load());
  Json out;
  out["authenticated"] = client->has_token();
  out["captcha_app_id"] = platform::environment("DUBLOOM_CAPTCHA_APP_ID").value_or(DEFAULT_CAPTCHA_APP_ID);
  return out;
}

Json account_profile(Context& context, const Json&) { return context.user.api()->profile(); }

Json dashboard(Context& context, const Json& args) {
  long long page = page_number(args.empty() ? Json(1) : args[0]);
  if (page < 1) page = 1;
  auto client = context.user.api();
  Json profile = client->profile();
  // Stored before the remaining requests, so the profile is kept even if one of them throws, and
  // before out takes the value by move.
  context.user.set_profile(profile);
  Json out;
  out["profile"] = std::move(profile);
  out["tasks"] = client->tasks(page);
  out["workflow"] = client->workflow();
  out["languages"] = client->languages();
  return out;
}

}  // namespace dubloom::bridge::commands
