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

// sign_in_commands.cpp: sign-in by QR code or SMS code, and sign-out.
Json qr_login(Bridge& bridge, const Json& args);
Json poll_login(Bridge& bridge, const Json& args);
Json send_sms(Bridge& bridge, const Json& args);
Json sms_login(Bridge& bridge, const Json& args);
Json logout(Bridge& bridge, const Json& args);

// task_commands.cpp: choosing the video, creating the task, its status and cloud steps.
Json select_video(Bridge& bridge, const Json& args);
Json create_task(Bridge& bridge, const Json& args);
Json task(Bridge& bridge, const Json& args);
Json set_language(Bridge& bridge, const Json& args);
Json start_step(Bridge& bridge, const Json& args);
Json reserve(Bridge& bridge, const Json& args);
Json fail_local(Bridge& bridge, const Json& args);

// result_commands.cpp (beside the output and cleanup modules): save-as, the result's
// folder, task deletion.
Json save_result(Bridge& bridge, const Json& args);
Json open_output(Bridge& bridge, const Json& args);
Json delete_task(Bridge& bridge, const Json& args);

// payment_commands.cpp: points purchase.
Json payment_catalog(Bridge& bridge, const Json& args);
Json create_payment(Bridge& bridge, const Json& args);
Json payment_status(Bridge& bridge, const Json& args);

}  // namespace dubloom::bridge::commands
