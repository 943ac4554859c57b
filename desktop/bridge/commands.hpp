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

// payment_commands.cpp: points purchase.
Json payment_catalog(Bridge& bridge, const Json& args);
Json create_payment(Bridge& bridge, const Json& args);
Json payment_status(Bridge& bridge, const Json& args);

}  // namespace dubloom::bridge::commands
