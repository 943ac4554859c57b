// The handlers of the command table, one free function each over the handler's context. Each
// receives the positional arguments, already checked for their count and their task and step
// ids, and returns the envelope's data or throws. A command lives beside the module it
// belongs to; the file is named next to each group.
#pragma once

#include "api/task_record.hpp"
#include "common/json.hpp"

namespace dubloom::bridge {
struct Context;
}

namespace dubloom::bridge::commands {

// account_commands.cpp: the session's start and the dashboard.
Json bootstrap(Context& context, const Json& args);
Json account_profile(Context& context, const Json& args);
Json dashboard(Context& context, const Json& args);

// sign_in_commands.cpp: sign-in by QR code or SMS code, and sign-out.
Json qr_login(Context& context, const Json& args);
Json poll_login(Context& context, const Json& args);
Json send_sms(Context& context, const Json& args);
Json sms_login(Context& context, const Json& args);
Json logout(Context& context, const Json& args);

// task_commands.cpp: choosing the video, creating the task, its status and cloud steps.
Json select_video(Context& context, const Json& args);
Json create_task(Context& context, const Json& args);
Json task(Context& context, const Json& args);
Json set_language(Context& context, const Json& args);
Json start_step(Context& context, const Json& args);
Json reserve(Context& context, const Json& args);
Json fail_local(Context& context, const Json& args);

// result_commands.cpp (beside the output and cleanup modules): save-as, the result's
// folder, task deletion.
Json save_result(Context& context, const Json& args);
Json open_output(Context& context, const Json& args);
Json play_result(Context& context, const Json& args);
Json delete_task(Context& context, const Json& args);

// payment_commands.cpp: points purchase.
Json payment_catalog(Context& context, const Json& args);
Json create_payment(Context& context, const Json& args);
Json payment_status(Context& context, const Json& args);

// step_commands.cpp: the local steps.
Json prepare(Context& context, const Json& args);
Json separate_audio(Context& context, const Json& args);
Json compose(Context& context, const Json& args);

// automation_commands.cpp: automation and manual retry.
Json toggle_auto(Context& context, const Json& args);
Json restart_step(Context& context, const Json& args);

// Step lookup (task_commands.cpp): reads the task and returns it with the step of this id;
// fails with "任务已删除" for a deleted task and "子任务不存在" when it has no such step.
struct TaskStep {
  api::TaskRecord task;
  Json step;
};
TaskStep task_step(Context& context, const Json& task_id, const Json& step_id);

}  // namespace dubloom::bridge::commands
