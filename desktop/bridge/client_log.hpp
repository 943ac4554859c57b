// The client diagnostic log: every unexpected failure that the bridge answers with its
// generic message is written to "client.log" beside the media diagnostic log, so that a
// user's report can say what happened. Rotated to "client.previous.log" like the media log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dubloom::bridge {

// "client.log" in the platform log folder.
std::filesystem::path client_log_path();

// Text as it goes into the log: the given secrets, Bearer credentials and the values of
// token, secret, key, signature and password members replaced, web addresses replaced by
// "[网络地址]" and the home directory by "[用户目录]".
std::string sanitize_client(std::string_view text, const std::vector<std::string>& secrets);

// Appends one entry "<UTC time> <where> <kind>" followed by the sanitised reason. Never
// throws: a log that cannot be written changes nothing.
void log_failure(std::string_view where, std::string_view kind, std::string_view reason,
                 const std::vector<std::string>& secrets);

}  // namespace dubloom::bridge
