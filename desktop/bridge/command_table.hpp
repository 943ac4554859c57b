// The command table: every command the page may call, one row each. To add a command, write
// its handler beside the module it belongs to, declare it in commands.hpp and give it its row
// in command_table.cpp.
#pragma once

#include "api/task_record.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace dubloom::bridge {

struct Context;

// A command's body: receives the positional arguments, already checked for their count and
// their ids, and returns the envelope's data or throws.
using Handler = std::function<Json(Context& context, const Json& args)>;

// How many positional arguments a command takes, and which of them are task or step ids
// (passed through `identifier` before the handler runs).
struct Arguments {
  std::size_t least;
  std::size_t most;
  std::vector<std::size_t> ids = {};
};

// Whether the command runs entirely under the bridge lock.
enum class LockRule { none, bridge_lock };

// How the command runs: it answers when its work is done, or it claims the local job and
// answers {"accepted": true} while the job goes on.
enum class Runs { at_once, local_job };

struct CommandRow {
  const char* name;
  Arguments arguments;
  LockRule lock;
  Runs runs;
  Handler handler;
};

const std::vector<CommandRow>& command_table();

// The command that starts the step, as the page and automation call it: "prepare" for a
// client-run audio preparation, "separate_audio", "compose", else "start_step".
const char* step_command(const api::Step& step);

}  // namespace dubloom::bridge
