/*
 * Holds the fixed list of commands with their argument rules, lock rules and handlers, and maps a
 * task step to the command that starts it. The bridge copies the rows when it is built and
 * dispatches from that copy, so a handler replaced there leaves this list untouched. The names
 * returned for steps are looked up among the same rows, which ties the two functions together: a
 * name changed in one must change in the other.
 */
#include "bridge/command_table.hpp"

#include "bridge/commands.hpp"

namespace dubloom::bridge {

namespace {

// Short names that keep each row to a line or two.
constexpr auto LOCKED = LockRule::bridge_lock;
constexpr auto FREE = LockRule::none;
constexpr auto NOW = Runs::at_once;
constexpr auto JOB = Runs::local_job;

}  // namespace

// The rows are built on the first call and live until the program ends, so references to them stay
// valid. Initialisation of a function's static is thread-safe in C++.
const std::vector<CommandRow>& command_table() {
  using namespace commands;
  // The ids are zero-based positions: create_task has {1}, so its second argument is checked as an
  // id and its first is left to the handler. Each position listed here is below its row's least,
  // so a call that passes the count check has all its ids. The rows that claim the local job are
  // all LOCKED, so two of them cannot be claiming it at the same moment.
  static const std::vector<CommandRow> rows = {
      {.name = "bootstrap", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW, .handler = bootstrap},
      {.name = "qr_login", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW, .handler = qr_login},
      {.name = "poll_login", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW, .handler = poll_login},
      {.name = "send_sms", .arguments = {.least = 3, .most = 3}, .lock = FREE, .runs = NOW, .handler = send_sms},
      {.name = "sms_login", .arguments = {.least = 2, .most = 2}, .lock = LOCKED, .runs = NOW, .handler = sms_login},
      {.name = "logout", .arguments = {.least = 0, .most = 0}, .lock = LOCKED, .runs = NOW, .handler = logout},
      {.name = "payment_catalog", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW,
       .handler = payment_catalog},
      {.name = "create_payment", .arguments = {.least = 1, .most = 1}, .lock = LOCKED, .runs = NOW,
       .handler = create_payment},
      {.name = "payment_status", .arguments = {.least = 1, .most = 1}, .lock = FREE, .runs = NOW,
       .handler = payment_status},
      {.name = "account_profile", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW,
       .handler = account_profile},
      {.name = "dashboard", .arguments = {.least = 0, .most = 1}, .lock = FREE, .runs = NOW, .handler = dashboard},
      {.name = "select_video", .arguments = {.least = 0, .most = 0}, .lock = FREE, .runs = NOW,
       .handler = select_video},
      {.name = "create_task", .arguments = {.least = 2, .most = 3, .ids = {1}}, .lock = LOCKED, .runs = NOW,
       .handler = create_task},
      {.name = "task", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = LOCKED, .runs = NOW, .handler = task},
      {.name = "set_language", .arguments = {.least = 2, .most = 2, .ids = {0}}, .lock = FREE, .runs = NOW,
       .handler = set_language},
      {.name = "start_step", .arguments = {.least = 2, .most = 2, .ids = {0, 1}}, .lock = LOCKED, .runs = NOW,
       .handler = start_step},
      {.name = "reserve", .arguments = {.least = 2, .most = 2, .ids = {0, 1}}, .lock = FREE, .runs = NOW,
       .handler = reserve},
      {.name = "fail_local", .arguments = {.least = 2, .most = 2, .ids = {0, 1}}, .lock = FREE, .runs = NOW,
       .handler = fail_local},
      {.name = "prepare", .arguments = {.least = 2, .most = 3, .ids = {0, 1}}, .lock = LOCKED, .runs = JOB,
       .handler = prepare},
      {.name = "separate_audio", .arguments = {.least = 2, .most = 2, .ids = {0, 1}}, .lock = LOCKED, .runs = JOB,
       .handler = separate_audio},
      {.name = "compose", .arguments = {.least = 2, .most = 2, .ids = {0, 1}}, .lock = LOCKED, .runs = JOB,
       .handler = compose},
      {.name = "restart_step", .arguments = {.least = 2, .most = 4, .ids = {0, 1}}, .lock = LOCKED, .runs = NOW,
       .handler = restart_step},
      {.name = "toggle_auto", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = LOCKED, .runs = NOW,
       .handler = toggle_auto},
      {.name = "save_result", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = LOCKED, .runs = JOB,
       .handler = save_result},
      {.name = "open_output", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = LOCKED, .runs = NOW,
       .handler = open_output},
      {.name = "play_result", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = FREE, .runs = NOW,
       .handler = play_result},
      {.name = "delete_task", .arguments = {.least = 1, .most = 1, .ids = {0}}, .lock = LOCKED, .runs = NOW,
       .handler = delete_task},
  };
  return rows;
}

// Each name returned here must have a row, or Bridge::row throws when the step is run. The result
// is a plain C string: compare its text, as restart_step does by way of std::string, and not the
// pointer.
const char* step_command(const api::Step& step) {
  switch (step.kind()) {
    // The kind alone does not decide here: the same preparation is a local job when the client
    // executes it and a cloud start otherwise.
    case api::StepKind::audio_prepare: return step.client_executor() ? "prepare" : "start_step";
    case api::StepKind::audio_separation: return "separate_audio";
    case api::StepKind::composition: return "compose";
    // Takes in every kind without a case above, so a new kind that runs locally needs its own
    // case.
    default: return "start_step";
  }
}

}  // namespace dubloom::bridge
