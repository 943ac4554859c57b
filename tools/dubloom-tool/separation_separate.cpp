// dubloom-tool separation separate SOURCE DIRECTORY [--model CHECKPOINT]
// The whole separation of a source into DIRECTORY/vocals.wav and DIRECTORY/background.wav.
// Progress: one JSON line per report on stderr, {"message": …, "progress": <int or null>}.
// Result on stdout: {"vocals": <path>, "background": <path>}.
#include "tool.hpp"

#include "common/text.hpp"
#include "separation/separate.hpp"

#include <cstdio>

namespace dubloom::tool {

int separation_separate(const Args& args) {
  // args[0] is "separate".
  const bool with_model = args.size() == 5 && args[3] == "--model";
  if (args.size() != 3 && !with_model) {
    return fail_message("Usage", "separation separate SOURCE DIRECTORY [--model CHECKPOINT]");
  }
  separation::SeparationOptions options;
  if (with_model) options.checkpoint = utf8_path(args[4]);
  const separation::Report progress = [](const std::string& message, std::optional<int> percent) {
    Json line;
    line["message"] = message;
    line["progress"] = percent ? Json(*percent) : Json(nullptr);
    const std::string text = dump(line, JsonStyle::compact) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  const auto [vocals, background] = separation::separate(utf8_path(args[1]), utf8_path(args[2]), progress, options);
  Json result;
  result["vocals"] = path_text(vocals);
  result["background"] = path_text(background);
  print(result);
  return 0;
}

}  // namespace dubloom::tool
