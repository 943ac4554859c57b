/*
 * Typed reads over a task's JSON: TaskRecord owns the record, and the Step views it hands out
 * point into its "children" instead of copying them. Two styles of lookup sit side by side.
 * steps() and step() rely on a well-formed list and throw otherwise, while find() and
 * identified_steps() test the shape first and come back empty. Kinds are matched through one
 * table, ids through one comparison that also accepts other spellings.
 */
#include "api/task_record.hpp"

#include "common/error.hpp"
#include "common/identifier.hpp"

#include <stdexcept>

namespace dubloom::api {

namespace {

struct KindName {
  StepKind kind;
  const char* endpoint;
};
// Read in both directions, by step_kind and endpoint_text. `other` has no row, so both fall
// through to their defaults for it.
constexpr KindName KINDS[] = {
    {StepKind::audio_prepare, "audio-prepare"},
    {StepKind::audio_separation, "audio-separation"},
    {StepKind::speech, "speech"},
    {StepKind::subtitle_alignment, "subtitle-alignment"},
    {StepKind::composition, "composition"},
};

// Whether the step's "child_id" text names this canonical id (written in any accepted form).
bool same_id(const std::string& text, std::string_view id) {
  if (text == id) return true;
  try {
    // Only a text that differs from the canonical id is normalised. One that `identifier` rejects
    // counts as no match, so the search goes on to the next step.
    return identifier(std::string_view(text)) == id;
  } catch (const ClientError&) {
    return false;
  }
}

Json object_member(const Json& record, const char* key) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end() && it->is_object()) return *it;
  }
  return Json::object();
}

}  // namespace

StepKind step_kind(std::string_view endpoint) {
  for (const auto& k : KINDS)
    if (endpoint == k.endpoint) return k.kind;
  return StepKind::other;
}

const char* endpoint_text(StepKind kind) {
  for (const auto& k : KINDS)
    if (kind == k.kind) return k.endpoint;
  return "";
}

bool flag(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key] == Json(true);
}

std::string Step::id() const { return identifier(record_->at("child_id")); }

StepKind Step::kind() const {
  if (!record_->is_object()) return StepKind::other;
  auto it = record_->find("endpoint");
  return it != record_->end() && it->is_string() ? step_kind(it->get_ref<const std::string&>()) : StepKind::other;
}

StepStatus Step::status() const {
  const auto status = record_->value("task_status", Json());
  // A text "2" or a floating 2.0 is not an integer here and reads as not started, just as a
  // missing status does.
  if (!status.is_number_integer()) return StepStatus::not_started;
  switch (status.get<int>()) {
    case 1: return StepStatus::in_progress;
    case 2: return StepStatus::completed;
    case 3: return StepStatus::failed;
    default: return StepStatus::not_started;
  }
}

bool Step::client_executor() const {
  return record_->is_object() && record_->value("executor", Json()) == Json("client");
}

// A speech step counts only when its executor is "client"; a composition step counts without one.
bool Step::runs_locally() const {
  const auto k = kind();
  return client_executor() || k == StepKind::audio_separation || k == StepKind::composition;
}

Json Step::result() const { return object_member(*record_, "result"); }

Json Step::execution() const { return object_member(*record_, "execution"); }

Json Step::run_id() const {
  const Json result = record_->is_object() ? record_->value("result", Json()) : Json();
  return result.is_object() ? result.value("client_run_id", Json()) : Json();
}

bool TaskRecord::deleted() const {
  return record_.is_object() && record_.value("deleted", Json(false)) == Json(true);
}

double TaskRecord::duration() const {
  // Text is not converted: "12.5" gives 0.
  const auto value = record_.value("duration", Json());
  return value.is_number() ? value.get<double>() : 0.0;
}

std::vector<Step> TaskRecord::steps() const {
  std::vector<Step> out;
  // The loop variable must stay a reference: Step keeps the address of what it is given, and a
  // copy would be gone after each round.
  for (const auto& child : record_.at("children")) out.emplace_back(child);
  return out;
}

Step TaskRecord::step(std::string_view id) const {
  for (const auto& child : record_.at("children"))
    if (same_id(child.at("child_id").get_ref<const std::string&>(), id)) return Step(child);
  throw std::out_of_range("the task has no step " + std::string(id));
}

Step TaskRecord::step(StepKind kind) const {
  for (const auto& child : record_.at("children"))
    if (Step(child).kind() == kind) return Step(child);
  throw std::out_of_range(std::string("the task has no step ") + endpoint_text(kind));
}

std::vector<Step> TaskRecord::identified_steps() const {
  std::vector<Step> out;
  // These tests come before operator[], which on a const record requires the key to exist.
  if (!record_.is_object() || !record_.contains("children") || !record_["children"].is_array()) return out;
  for (const auto& child : record_["children"])
    if (child.is_object() && child.contains("child_id") && child["child_id"].is_string()) out.emplace_back(child);
  return out;
}

std::optional<Step> TaskRecord::find(std::string_view id) const {
  // The returned Step outlives this temporary list because it points into the record, not into the
  // list.
  for (const Step& step : identified_steps())
    if (same_id(step.json()["child_id"].get_ref<const std::string&>(), id)) return step;
  return std::nullopt;
}

std::optional<Step> TaskRecord::find(StepKind kind) const {
  if (!record_.is_object() || !record_.contains("children") || !record_["children"].is_array()) return std::nullopt;
  // No "child_id" is needed here, so a step can be found by kind though identified_steps() leaves
  // it out.
  for (const auto& child : record_["children"])
    if (child.is_object() && Step(child).kind() == kind) return Step(child);
  return std::nullopt;
}

std::optional<Step> TaskRecord::first_unfinished() const {
  // A failed step counts as unfinished: statuses 2, 3, 1 give the second step.
  for (const auto& step : steps())
    if (step.status() != StepStatus::completed) return step;
  return std::nullopt;
}

}  // namespace dubloom::api
