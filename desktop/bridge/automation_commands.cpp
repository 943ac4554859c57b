// The page's automation switch and the manual retry of a step.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

#include "common/identifier.hpp"

namespace dubloom::bridge::commands {

namespace {

// Becomes the automation entry's message once a manual retry has switched automation off.
const char* const RETRIED = "已手动重试未完成部分，自动执行已暂停";

}  // namespace

Json toggle_auto(Context& context, const Json& args) { return context.automation.toggle(identifier(args[0])); }

// Each check throws before anything has changed, so a refused retry leaves automation as it was.
// The row's bridge lock is held throughout, which keeps another serialised command from slipping
// in between the check for a running job and the start below.
Json restart_step(Context& context, const Json& args) {
  const Json record = task_step(context, args[0], args[1]).step;
  const api::Step step(record);
  const Json handle = args.size() > 2 ? args[2] : Json();
  // Omitting the fourth argument counts as not confirmed.
  const bool confirmed = args.size() > 3 && args[3] == Json(true);
  const auto id = identifier(args[0]);
  const auto child = identifier(args[1]);
  if (context.jobs.running(id)) throw ClientError("当前本地操作仍在执行，请等待结束");
  const bool local = step.runs_locally();
  const auto status = step.status();
  if (status == api::StepStatus::completed) throw ClientError("当前步骤已完成，无需重试");
  if (local) {
    if (status == api::StepStatus::in_progress || !step.flag("can_start"))
      throw ClientError("当前本地步骤仍在执行或暂时不能重试，请刷新状态");
  } else {
    const Json execution = step.execution();
    if (!api::flag(execution, "retry_allowed"))
      throw ClientError("仍有执行中的请求或当前没有可重试内容，请刷新状态");
    if (api::flag(execution, "retry_requires_confirmation") && !confirmed)
      throw ClientError("请确认仅重试未完成部分；重试不额外扣积分", "RETRY_CONFIRMATION_REQUIRED");
  }
  // Comes before the retry so that the loop does not start the same step as well; automation stays
  // off when the call below throws.
  context.automation.switch_off(id, RETRIED);
  // A local step runs again through its own command; a cloud step is retried in the cloud.
  if (local && std::string(step_command(step)) != "start_step") return context.run_step(id, step, handle);
  Json body;
  body["confirm_unknown"] = confirmed;
  return context.user.api()->retry(id, child, body);
}

}  // namespace dubloom::bridge::commands
