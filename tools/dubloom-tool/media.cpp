// dubloom-tool media <operation>: the tool runner and source preparation, and the dispatch of
// every media operation by its table.
#include "tool.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "media/media.hpp"

#include <cstdio>
#include <stdexcept>

namespace dubloom::tool {

namespace {

// A number argument keeps its kind: "15" is an integer, "15.0" a double.
Json number(const std::string& text) {
  // The text is read as JSON, so a quoted "15" parses as a string and is refused by the check
  // below.
  Json value = parse(text);
  if (!value.is_number()) throw std::invalid_argument("not a number: " + text);
  return value;
}

}  // namespace

// Written to standard error so that standard output carries nothing but the JSON result, and
// flushed so that a reader sees each step as it happens.
void progress_words(int percent) {
  std::fprintf(stderr, "progress %d\n", percent);
  std::fflush(stderr);
}

// Each entry holds its usage text, the least and the most number of words, and the function to
// run. The counts include the operation's own name, so 2, 2 means the name and one argument.
const WordOperations& media_operations() {
  static const WordOperations table = {
      {"probe", {"probe <file>", 2, 2, [](const Args& args) {
         const auto [document, duration] = media::probe(utf8_path(args[1]));
         Json out = Json::object();
         out["document"] = document;
         out["duration"] = duration;
         return out;
       }}},
      {"upload_info", {"upload_info <file>", 2, 2, [](const Args& args) { return media::upload_info(utf8_path(args[1])); }}},
      {"prepare", {"prepare <source video> <workspace directory>", 3, 3, [](const Args& args) {
         const auto prepared = media::prepare(utf8_path(args[1]), utf8_path(args[2]), progress_words);
         Json out = Json::object();
         out["silent"] = path_text(prepared.silent);
         out["source"] = path_text(prepared.source);
         return out;
       }}},
      {"language_samples", {"language_samples <source track> <workspace directory>", 3, 3, [](const Args& args) {
         Json out = Json::array();
         for (const auto& path : media::language_samples(utf8_path(args[1]), utf8_path(args[2]), progress_words))
           out.push_back(path_text(path));
         return out;
       }}},
      {"reference", {"reference <source> <target> [start seconds] [length seconds]", 3, 5, [](const Args& args) {
         // Each optional argument falls back by itself: `reference a.wav b.wav 2.5` has four
         // words, so the start is 2.5 and the length stays at 15.
         const Json start = args.size() > 3 ? number(args[3]) : Json(0);
         const Json length = args.size() > 4 ? number(args[4]) : Json(15);
         return Json(path_text(media::reference(utf8_path(args[1]), utf8_path(args[2]), progress_words, start, length)));
       }}},
  };
  return table;
}

int media(const Args& args) {
  // Without any word the name is empty, matches no entry and ends in the unknown operation error
  // below.
  const std::string operation = args.empty() ? "" : args.front();
  // The two tables are searched in this order, so a name present in both would run from the first.
  for (const WordOperations* table : {&media_operations(), &media_more_operations()}) {
    const auto found = table->find(operation);
    if (found == table->end()) continue;
    const WordOperation& op = found->second;
    // The table's functions index their words without checking, so the count must be settled
    // before run. `prepare` with a single path has 2 words, below its least of 3, and is refused
    // here.
    if (args.size() < op.least || args.size() > op.most)
      throw std::invalid_argument(std::string("usage: dubloom-tool media ") + op.usage);
    print(op.run(args));
    return 0;
  }
  // Thrown rather than printed: main catches it and writes the failure object with status 1. The
  // list of names is written by hand and has to follow the two tables.
  throw std::invalid_argument("unknown media operation '" + operation +
                              "'; operations: probe, upload_info, prepare, language_samples, "
                              "reference, recover, read_report, analyze, detect, extract, "
                              "tracks, parse_srt");
}

}  // namespace dubloom::tool
