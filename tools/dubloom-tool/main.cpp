/*
 * Hands the first word of the command line to a subsystem function and supplies the input and
 * output helpers those functions share. The entry point passes on the words after the subsystem
 * name and returns the function's own status. Input is read whole from standard input up to a
 * fixed limit, and answers leave as compact JSON, one value per line. An exception that escapes a
 * subsystem is turned into one JSON failure object with status 1, while a missing or unknown
 * subsystem gives the usage text and status 2.
 */
#include "tool.hpp"

#include "common/error.hpp"
#include "common/failure.hpp"
#include "platform/c_file.hpp"
#include "platform/environment.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>

namespace dubloom::tool {

std::string read_stdin() {
  std::string text;
  char block[65536];
  // A short last block makes read fail but still sets gcount, so the second test keeps it. With
  // 70000 bytes the first pass takes 65536, the second fails with 4464 and is still appended, and
  // the third counts 0 and ends the loop.
  while (std::cin.read(block, sizeof block) || std::cin.gcount() > 0) {
    // Checked before the append, so the text never grows past the limit; input of exactly
    // MAX_INPUT_BYTES is accepted.
    if (text.size() + static_cast<std::size_t>(std::cin.gcount()) > MAX_INPUT_BYTES)
      throw std::length_error("standard input longer than " + std::to_string(MAX_INPUT_BYTES) + " bytes");
    text.append(block, static_cast<std::size_t>(std::cin.gcount()));
  }
  return text;
}

Json read_json_stdin(bool non_finite) {
  JsonLimits limits;
  limits.non_finite = non_finite;
  return dubloom::parse(read_stdin(), limits);
}

void print(const Json& value) {
  const auto text = dubloom::dump(value, JsonStyle::compact);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail_message(const std::string& kind, const std::string& message) {
  Json out;
  out["error"] = kind;
  out["message"] = message;
  print(out);
  return 1;
}

// Rethrows the exception to sort it by type, so `failure` must hold one. The parse_error handler
// has to stand before the std::exception one, its base, or malformed JSON would lose its own kind.
int fail(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    Json out;
    out["error"] = "ClientError";
    out["code"] = e.code();
    out["message"] = e.message();
    print(out);
  } catch (const Json::parse_error& e) {
    return fail_message("InvalidJson", e.what());
  } catch (const std::exception& e) {
    return fail_message(dubloom::failure_kind(std::current_exception()), e.what());
  }
  return 1;
}

}  // namespace dubloom::tool

namespace {

const char* const USAGE =
    "usage: dubloom-tool <subsystem> <operation> [arguments]\n"
    "\n"
    "Subsystems:\n"
    "  timeline <operation>     planning operations; positional arguments as a JSON array on stdin\n"
    "  media <operation> ...    probe, upload_info, prepare, language_samples, reference, recover,\n"
    "                           read_report, analyze, detect, extract, tracks, parse_srt\n"
    "  separation <operation>   inspect, forward, apply, separate\n"
    "  composition <operation>  filter texts, subtitle files, voice track, mix, compose;\n"
    "                           positional arguments as a JSON array on stdin\n"
    "  transfer <operation> ... upload, download (with the stored sign-in), digest, cache_file\n"
    "\n"
    "Results are JSON on stdout; a failure exits with status 1 and prints one JSON object\n"
    "whose \"error\" names its kind.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace dubloom::tool;
  dubloom::platform::binary_standard_streams();  // JSON out byte for byte on every system
  const std::vector<std::string> argument = dubloom::platform::program_arguments(argc, argv);
  if (argument.size() < 2 || argument[1] == "--help" || argument[1] == "-h") {
    // Help that was asked for is a result, on standard output with status 0; a missing subsystem
    // is an error, on standard error with status 2.
    std::fputs(USAGE, argument.size() < 2 ? stderr : stdout);
    return argument.size() < 2 ? 2 : 0;
  }
  const std::string subsystem = argument[1];
  // The operation comes first here: `dubloom-tool media probe a.mp4` gives {"probe", "a.mp4"}. The
  // size check above makes the offset of 2 valid.
  const Args args(argument.begin() + 2, argument.end());
  static const std::map<std::string_view, int (*)(const Args&)> subsystems = {
      {"timeline", timeline},       {"media", media},       {"separation", separation},
      {"composition", composition}, {"transfer", transfer},
  };
  const auto found = subsystems.find(subsystem);
  if (found != subsystems.end()) {
    try {
      return found->second(args);
    } catch (...) {
      return fail(std::current_exception());
    }
  }
  std::fprintf(stderr, "dubloom-tool: unknown subsystem '%s'\n\n%s", subsystem.c_str(), USAGE);
  return 2;
}
