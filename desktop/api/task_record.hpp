// The task record and its step records as the client reads them. The service's JSON stays
// whole (the page receives it unchanged); these views give its fields names and types.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dubloom::api {

// A step's "task_status": 1 in progress, 2 completed, 3 failed; anything else: not started.
enum class StepStatus { not_started, in_progress, completed, failed };

// The steps the client recognises by their "endpoint"; every other endpoint is `other`.
enum class StepKind { audio_prepare, audio_separation, speech, subtitle_alignment, composition, other };

StepKind step_kind(std::string_view endpoint);
// The endpoint text of a recognised kind ("" for `other`).
const char* endpoint_text(StepKind kind);

// Whether the record holds the boolean true under the key (absent or any other value: false).
bool flag(const Json& record, const char* key);

// One step record, viewed in place: it lives as long as the record it was taken from.
class Step {
 public:
  explicit Step(const Json& record) : record_(&record) {}

  const Json& json() const { return *record_; }
  // "child_id" through `identifier`; a missing one is a malformed record.
  std::string id() const;
  StepKind kind() const;
  StepStatus status() const;
  // "executor" is "client".
  bool client_executor() const;
  // Whether this client does the step's work: a client executor, or a kind that is always
  // local (the service may leave out "executor" for those).
  bool runs_locally() const;
  // "result" when it is an object, else an empty object.
  Json result() const;
  // "execution" when it is an object, else an empty object.
  Json execution() const;
  // The current run's "client_run_id" as the service sent it, or null.
  Json run_id() const;
  bool flag(const char* key) const { return api::flag(*record_, key); }

 private:
  const Json* record_;
};

class TaskRecord {
 public:
  explicit TaskRecord(Json record) : record_(std::move(record)) {}

  const Json& json() const { return record_; }
  bool deleted() const;
  // "duration" in seconds, 0 when absent.
  double duration() const;

  // The steps in the service's order; a record without "children" is malformed.
  std::vector<Step> steps() const;
  // The step whose "child_id" is this canonical id; throws std::out_of_range when the task
  // has none (a record that lost a step the client was given).
  Step step(std::string_view id) const;
  // The first step of the kind; throws std::out_of_range when the task has none.
  Step step(StepKind kind) const;
  // The same lookups for records that may lack the step: nothing when it is absent, and
  // steps that are not objects or have no text id are passed over.
  std::optional<Step> find(std::string_view id) const;
  std::optional<Step> find(StepKind kind) const;
  // The steps that are objects with a text "child_id", in the service's order; none when the
  // record has no list of steps.
  std::vector<Step> identified_steps() const;
  // The first step that is not completed, in the service's order.
  std::optional<Step> first_unfinished() const;

 private:
  Json record_;
};

}  // namespace dubloom::api
