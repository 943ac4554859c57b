// The bodies of the bridge's commands, one function each, referenced by the command table in
// bridge.cpp. Each receives the positional arguments, already checked for their count and
// their task and step ids, and returns the envelope's data or throws. A command lives beside
// the module it belongs to; the file is named next to each group.
#pragma once

#include "common/json.hpp"

namespace dubloom::bridge {
class Bridge;
}

namespace dubloom::bridge::commands {

// bridge.cpp: the session's start and the dashboard.
Json bootstrap(Bridge& bridge, const Json& args);
Json account_profile(Bridge& bridge, const Json& args);
Json dashboard(Bridge& bridge, const Json& args);

// step_commands.cpp: the local steps.
Json prepare(Bridge& bridge, const Json& args);
Json separate_audio(Bridge& bridge, const Json& args);
Json compose(Bridge& bridge, const Json& args);

// automation_commands.cpp: automation and manual retry.
Json toggle_auto(Bridge& bridge, const Json& args);
Json restart_step(Bridge& bridge, const Json& args);

}  // namespace dubloom::bridge::commands
