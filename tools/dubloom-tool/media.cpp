// dubloom-tool media <operation>: the tool runner and source preparation; every other
// operation belongs to media_more().
#include "tool.hpp"

#include "common/error.hpp"
#include "media/media.hpp"

#include <cstdio>
#include <stdexcept>

namespace dubloom::tool {

namespace {

// The bounds count the operation's own name: 3 to 5 for reference means two required operands and
// two optional ones.
void need(const Args& args, std::size_t least, std::size_t most, const char* usage) {
  if (args.size() < least || args.size() > most)
    throw std::invalid_argument(std::string("usage: dubloom-tool media ") + usage);
}

// Progress goes to standard error, one "progress <percent>" line per report.
void progress(int percent) {
  std::fprintf(stderr, "progress %d\n", percent);
  std::fflush(stderr);
}

// A number argument keeps its kind: "15" is an integer, "15.0" a double.
Json number(const std::string& text) {
  // parse() accepts any JSON value, so true or a quoted "15" gets this far and is refused by the
  // next check.
  Json value = parse(text);
  if (!value.is_number()) throw std::invalid_argument("not a number: " + text);
  return value;
}

}  // namespace

// Handles its own operations and passes the rest on to media_more(), which also refuses unknown
// names. Exceptions are left to main(), which prints them as JSON.
int media(const Args& args) {
  // Without arguments the name is empty, matches nothing here and ends in media_more()'s refusal.
  const std::string operation = args.empty() ? "" : args.front();
  if (operation == "probe") {
    need(args, 2, 2, "probe <file>");
    const auto [document, duration] = media::probe(args[1]);
    Json out = Json::object();
    out["document"] = document;
    out["duration"] = duration;
    print(out);
    return 0;
  }
  if (operation == "upload_info") {
    need(args, 2, 2, "upload_info <file>");
    print(media::upload_info(args[1]));
    return 0;
  }
  if (operation == "prepare") {
    need(args, 3, 3, "prepare <source video> <workspace directory>");
    const auto prepared = media::prepare(args[1], args[2], progress);
    Json out = Json::object();
    out["silent"] = prepared.silent.string();
    out["source"] = prepared.source.string();
    print(out);
    return 0;
  }
  if (operation == "language_samples") {
    need(args, 3, 3, "language_samples <source track> <workspace directory>");
    // Starts as an array so that a run without samples prints [] and not null.
    Json out = Json::array();
    for (const auto& path : media::language_samples(args[1], args[2], progress))
      out.push_back(path.string());
    print(out);
    return 0;
  }
  if (operation == "reference") {
    need(args, 3, 5, "reference <source> <target> [start seconds] [length seconds]");
    // The defaults are integers, in keeping with number(): "reference a b 2.5" passes the double
    // 2.5 as start and the integer 15 as length.
    const Json start = args.size() > 3 ? number(args[3]) : Json(0);
    const Json length = args.size() > 4 ? number(args[4]) : Json(15);
    print(media::reference(args[1], args[2], progress, start, length).string());
    return 0;
  }
  return media_more(args);
}

}  // namespace dubloom::tool
