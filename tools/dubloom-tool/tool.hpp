// dubloom-tool: scripted access to the client's libraries, JSON in and out.
// Each subsystem provides one entry point; args are the words after the subsystem's name.
#pragma once

#include "common/json.hpp"

#include <exception>
#include <string>
#include <vector>

namespace dubloom::tool {

using Args = std::vector<std::string>;

int timeline(const Args& args);
int media(const Args& args);
int media_more(const Args& args);  // media operations of the recovery/activity/subtitle modules
int separation(const Args& args);
int composition(const Args& args);  // composition filters, subtitle files and the final encode
int separation_separate(const Args& args);

// Reads all of standard input.
std::string read_stdin();
// Reads standard input as a JSON value.
Json read_json_stdin();
// Writes the value to standard output (shortest numbers, key order kept) and a line feed.
void print(const Json& value);
// Writes the failure object for the current exception to standard output; returns 1.
// ClientError gives {"error": "ClientError", "code", "message"}; other exceptions give
// {"error": <kind>, "message"}.
int fail(std::exception_ptr failure);
int fail_message(const std::string& kind, const std::string& message);

}  // namespace dubloom::tool
