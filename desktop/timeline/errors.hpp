// Failures of the planning operations.
//
// PlanningError is the planners' own refusal (a code and the affected timing segments); the
// other two are the plain failures of reading records: a required field that is absent, and a
// value that breaks a stated rule (not a number, not finite, out of range). None of them is a
// ClientError: the planning entry points translate them for the user.
#pragma once

#include "common/json.hpp"

#include <stdexcept>
#include <string>

namespace dubloom::timeline {

class PlanningError : public std::runtime_error {
 public:
  // code: "INVALID_TIMELINE", "SPEECH_TOO_LONG" or "SPEECH_TOO_SHORT"; segments: a JSON array.
  PlanningError(std::string code, Json segments)
      : std::runtime_error(code), code_(std::move(code)), segments_(std::move(segments)) {
    if (!segments_.is_array()) segments_ = Json::array();
  }

  const std::string& code() const noexcept { return code_; }
  const Json& segments() const noexcept { return segments_; }

  // The plan inspection report, attached by the version-6 planner only; null otherwise.
  const Json& report() const noexcept { return report_; }
  bool has_report() const noexcept { return !report_.is_null(); }
  void set_report(Json report) { report_ = std::move(report); }

 private:
  std::string code_;
  Json segments_;
  Json report_;
};

// A value that breaks a rule: its message is the reason ("invalid finite number", …).
class InvalidValue : public std::runtime_error {
 public:
  explicit InvalidValue(const std::string& message) : std::runtime_error(message) {}
};

// A required field that is absent. The message names the field.
class MissingField : public std::runtime_error {
 public:
  explicit MissingField(const std::string& field)
      : std::runtime_error("missing field \"" + field + "\""), field_(field) {}
  const std::string& field() const noexcept { return field_; }

 private:
  std::string field_;
};

}  // namespace dubloom::timeline
