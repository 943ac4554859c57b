// The release self-check (`--check-desktop <report>`): waits for the page in the main window,
// notes the credential vault in use, writes the report and closes the window.
#pragma once

#include "bridge/bridge.hpp"
#include "common/json.hpp"
#include "platform/window.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace dubloom::bundle_check {

inline constexpr int PROBES = 60;
inline constexpr std::chrono::seconds PROBE_INTERVAL{1};

// The expression evaluated in the page: {"title", "text", "bridge", "styled"}.
extern const char* const PROBE_EXPRESSION;

// Whether a probe (or a report) shows a working page: the API offers `bootstrap`, the style
// sheet has loaded, the title contains "DubLoom" and the text of #app "视频译制工作台".
bool page_ready(const Json& probe);

// The report of a completed check: the probe's four members (those present), then
// "credential_backend", then "ok".
Json report(const Json& probe, const std::string& credential_backend);

// The report's text: two-space indentation, non-ASCII unescaped, no final line feed.
std::string report_text(const Json& report);

// Runs the check with the vault name given by credential_backend (which may throw): probes
// the page up to PROBES times, PROBE_INTERVAL apart, writes the report to report_path
// (replacing any file there) and destroys the window, whatever happened.
void check_window(platform::Window& window, const std::filesystem::path& report_path,
                  const std::function<std::string()>& credential_backend);

// The check of the running program: the vault is the bridge's SessionStore backend.
inline void check_window(platform::Window& window, const std::filesystem::path& report_path,
                         bridge::Bridge& bridge) {
  check_window(window, report_path, [&bridge] { return bridge.session().backend(); });
}

}  // namespace dubloom::bundle_check
