// Translation stand-in: a fixed numbered line per unit in the target language's own script,
// so that the dubbed speech is real speech of that language, and a subtitle that says plainly
// that it is no translation.
#include "steps.hpp"

#include <map>

namespace dubloom::cloud {

namespace {

constexpr double SECONDS_PER_LINE = 2.2;  // a longer unit repeats its line to fill its time

// "{n}" is replaced by the unit's number.
const std::map<std::string, std::string>& lines() {
  static const std::map<std::string, std::string> table = {
      {"en", "This is dubbed line {n}."},
      {"ja", "これは吹き替えの{n}番目のせりふです。"},
      {"ko", "이것은 {n}번째 더빙 대사입니다."},
      {"fr", "Voici la réplique doublée numéro {n}."},
      {"de", "Das ist die synchronisierte Zeile {n}."},
      {"es", "Esta es la línea doblada número {n}."},
      {"ru", "Это дублированная реплика номер {n}."},
      {"zh", "这是第{n}句配音。"},
  };
  return table;
}

}  // namespace

Json translate(const Json& units, const std::string& language) {
  auto found = lines().find(language);
  if (found == lines().end()) throw StepFailure("不支持的目标语言：" + language);
  Json out = Json::array();
  for (const auto& unit : units) {
    std::string line = found->second;
    line.replace(line.find("{n}"), 3, std::to_string(unit["id"].get<long long>()));
    double seconds = unit["end"].get<double>() - unit["start"].get<double>();
    std::string spoken = line;
    for (int i = 1; i < static_cast<int>(seconds / SECONDS_PER_LINE); ++i) spoken += " " + line;
    line = spoken;
    Json translated = unit;
    translated["text"] = line;
    translated["translated_text"] = "[示例译文] " + line;
    out.push_back(std::move(translated));
  }
  return out;
}

}  // namespace dubloom::cloud
