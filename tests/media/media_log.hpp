// The media diagnostic log as the tests read it: a log folder of the test's own and the
// entries found in "media.log".
#pragma once

#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::media {

class Logged : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv local_{"LOCALAPPDATA", dir_.path().string()};
  std::filesystem::path log() const { return dir_ / "DubLoom" / "media.log"; }
  // The entries of the log: (first line, body).
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = std::filesystem::exists(log()) ? testing::read_file(log()) : "";
    static const std::regex head(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00 [A-Z_]+ exit=-?\d+)\n)");
    std::vector<std::pair<std::size_t, std::size_t>> heads;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it)
      heads.emplace_back(it->position(), it->length());
    for (std::size_t i = 0; i < heads.size(); ++i) {
      const auto body_from = heads[i].first + heads[i].second;
      const auto body_to = i + 1 < heads.size() ? heads[i + 1].first : text.size();
      out.emplace_back(text.substr(heads[i].first, heads[i].second - 1),
                       text.substr(body_from, body_to - body_from));
    }
    return out;
  }
};

}  // namespace dubloom::media
