// Tasks and their steps as the business service keeps them: the workflow, the record a task
// starts with, what completes each step, and the views handed to the client.
#pragma once

#include "common/json.hpp"

#include <string>
#include <vector>

namespace dubloom::cloud {

struct StepKind {
  const char* endpoint;
  const char* name;
  const char* executor;  // "client" or "cloud"
  bool requires_target_language;
};

// The steps of every task, in workflow order.
const std::vector<StepKind>& workflow();

// Languages a task may be dubbed into: {"code", "name", "voice"} (the synthesiser's voice).
const Json& languages();
bool known_language(const Json& code);

// A new task record with fresh step ids, every step not started.
Json new_task(const std::string& task_id, const std::string& title, const Json& target_language,
              int timing_version, double created_at);

// The step with this id (nullptr when none).
Json* find_step(Json& task, const std::string& child_id);
Json* find_endpoint(Json& task, const std::string& endpoint);

// Object key names of the result: "audio_key" for "source_audio", else artifact + "_key".
std::string result_key(const std::string& artifact);
// Artifacts a step may upload.
bool uploads_to(const std::string& endpoint, const std::string& artifact);

// Marks a client step completed when its result holds everything the service needs.
void settle_client_step(Json& step);
// The task's overall "status" text from its steps.
void settle_task(Json& task);

// The task as the client reads it: "can_start" of each step computed now.
Json task_view(const Json& task);
Json step_view(const Json& task, const Json& step);

}  // namespace dubloom::cloud
