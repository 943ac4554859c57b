/*
 * Polls the loaded page until it looks usable or the attempts run out, then writes a JSON verdict
 * and closes the window. check_window drives it: each probe is an object built by a script in the
 * page, page_ready judges it, and report combines the last one with the credential backend's name.
 * Exceptions from probing or from the backend become an error report, so the window is destroyed
 * in those cases too.
 */
#include "bundle_check/check.hpp"

#include "common/error.hpp"
#include "common/failure.hpp"

#include <fstream>
#include <thread>

namespace dubloom::bundle_check {

// A sheet that is present but refuses access to its rules throws, and that counts as styled; a
// missing or empty sheet does not. The members must keep the names that page_ready and report look
// up.
const char* const PROBE_EXPRESSION = R"JS((() => {
  const app = document.getElementById("app");
  const link = document.querySelector('link[rel~="stylesheet" i]');
  let styled = false;
  if (link && link.sheet) {
    try { styled = link.sheet.cssRules.length > 0; } catch (e) { styled = true; }
  }
  const api = window.dubloom && window.dubloom.api;
  return {
    title: String(document.title),
    text: app ? String(app.innerText) : "",
    bridge: !!api && typeof api.bootstrap === "function",
    styled,
  };
})())JS";

namespace {

bool contains(const Json& probe, const char* key, const char* needle) {
  const auto found = probe.find(key);
  return found != probe.end() && found->is_string() &&
         found->get_ref<const std::string&>().find(needle) != std::string::npos;
}

bool is_true(const Json& probe, const char* key) {
  const auto found = probe.find(key);
  return found != probe.end() && found->is_boolean() && found->get<bool>();
}

// "<kind>: <message>" for the report of a failed check.
std::string describe(const std::exception& failure) {
  // current_exception is null outside a handler, so this may be called only from within a catch
  // block, as check_window does.
  const std::string kind =
      dynamic_cast<const ClientError*>(&failure) ? "ClientError" : failure_kind(std::current_exception());
  return kind + ": " + failure.what();
}

}  // namespace

bool page_ready(const Json& probe) {
  return probe.is_object() && is_true(probe, "bridge") && is_true(probe, "styled") &&
         contains(probe, "title", "DubLoom") && contains(probe, "text", "视频译制工作台");
}

Json report(const Json& probe, const std::string& credential_backend) {
  Json result = Json::object();
  // The values are copied unchecked, so a failed report still shows what the page contained.
  if (probe.is_object())
    for (const char* key : {"title", "text", "bridge", "styled"})
      if (probe.contains(key)) result[key] = probe[key];
  result["credential_backend"] = credential_backend;
  result["ok"] = page_ready(probe);
  return result;
}

std::string report_text(const Json& report) { return dump(report, JsonStyle::indented); }

void check_window(platform::Window& window, const std::filesystem::path& report_path,
                  const std::function<std::string()>& credential_backend) {
  Json result = {{"ok", false}};
  try {
    Json probe = Json::object();
    for (int attempt = 1; attempt <= PROBES; ++attempt) {
      probe = window.evaluate(PROBE_EXPRESSION);
      // A page that is not ready may evaluate to something else; an empty object simply fails
      // page_ready and is tried again.
      if (!probe.is_object()) probe = Json::object();
      // Leaving on the last attempt avoids a useless wait: 60 probes have at most 59 pauses
      // between them.
      if (page_ready(probe) || attempt == PROBES) break;
      std::this_thread::sleep_for(PROBE_INTERVAL);
    }
    // If the backend lookup throws, the error report replaces this one and the probe's members are
    // not included.
    result = report(probe, credential_backend());
  } catch (const std::exception& failure) {
    result = {{"ok", false}, {"error", describe(failure)}};
  } catch (...) {
    result = {{"ok", false}, {"error", failure_kind(std::current_exception()) + ": 未知错误"}};
  }
  try {
    std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
    out << report_text(result);
  } catch (...) {
    // No report: whoever runs the check treats that as a failure.
  }
  window.destroy();
}

}  // namespace dubloom::bundle_check
