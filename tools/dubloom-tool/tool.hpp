// dubloom-tool: scripted access to the client's libraries, JSON in and out.
// Each subsystem provides one entry point; args are the words after the subsystem's name.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dubloom::tool {

using Args = std::vector<std::string>;

int timeline(const Args& args);
int media(const Args& args);
int separation(const Args& args);
int composition(const Args& args);  // composition filters, subtitle files and the final encode
int separation_separate(const Args& args);
int transfer(const Args& args);

// An operation whose arguments are the words after its name (media).
struct WordOperation {
  const char* usage;        // the operation and its arguments, for the usage text
  std::size_t least, most;  // how many words, the operation's name included
  std::function<Json(const Args& args)> run;
};
using WordOperations = std::map<std::string, WordOperation>;

// The media operations of the tool runner and source preparation (media.cpp), and of the
// recovery, speech activity and subtitle modules (media_more.cpp).
const WordOperations& media_operations();
const WordOperations& media_more_operations();

// Progress of an operation: one "progress <percent>" line per report on standard error.
void progress_words(int percent);

// The most standard input an operation reads: far above the largest plan or subtitle file.
inline constexpr std::size_t MAX_INPUT_BYTES = 256u << 20;  // 256 MiB

// Reads all of standard input; throws std::length_error beyond MAX_INPUT_BYTES.
std::string read_stdin();
// Reads standard input as a JSON value (NaN, Infinity and -Infinity accepted when
// non_finite is set); malformed or oversized input throws Json::parse_error.
Json read_json_stdin(bool non_finite = false);
// Writes the value to standard output (shortest numbers, key order kept) and a line feed.
void print(const Json& value);
// Writes the failure object for the current exception to standard output; returns 1.
// ClientError gives {"error": "ClientError", "code", "message"}; other exceptions give
// {"error": <kind>, "message"}.
int fail(std::exception_ptr failure);
int fail_message(const std::string& kind, const std::string& message);

}  // namespace dubloom::tool
