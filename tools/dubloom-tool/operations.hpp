// The subsystems whose operations take their positional arguments as one JSON array on
// standard input (timeline, composition): the arguments of a call, and the run of the
// operation named on the command line from its subsystem's table.
#pragma once

#include "tool.hpp"

#include "common/text.hpp"
#include "timeline/records.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace dubloom::tool {

// The positional arguments of one call; a wrong count or a value of the wrong kind is refused
// with an Error (the subsystem's own kind of failure).
template <class Error>
class ArgumentsOf {
 public:
  ArgumentsOf(std::string subsystem, std::string operation, Json values)
      : subsystem_(std::move(subsystem)), operation_(std::move(operation)), values_(std::move(values)) {
    if (!values_.is_array()) throw Error("arguments must be a JSON array");
  }

  // Checks the count: at least `required`, at most `required + optional`.
  void expect(std::size_t required, std::size_t optional, const char* names) const {
    if (values_.size() < required || values_.size() > required + optional)
      throw Error(subsystem_ + " " + operation_ + " takes [" + names + "]");
  }
  const Json& operator[](std::size_t i) const { return values_[i]; }
  // Given at all (null included).
  bool given(std::size_t i) const { return i < values_.size(); }
  // Given and not null.
  bool has(std::size_t i) const { return given(i) && !values_[i].is_null(); }
  std::optional<Json> optional(std::size_t i) const { return has(i) ? std::optional<Json>(values_[i]) : std::nullopt; }
  const Json& or_null(std::size_t i) const {
    static const Json null;
    return given(i) ? values_[i] : null;
  }
  double number(std::size_t i) const { return timeline::to_double(values_[i]); }
  std::filesystem::path path(std::size_t i) const {
    if (!values_[i].is_string()) throw Error("a path must be a text");
    return utf8_path(values_[i].get<std::string>());
  }
  std::string text(std::size_t i) const {
    if (!values_[i].is_string()) throw Error("argument " + std::to_string(i) + " must be a text");
    return values_[i].get<std::string>();
  }

 private:
  std::string subsystem_;
  std::string operation_;
  Json values_;
};

template <class Arguments>
using OperationsOf = std::map<std::string, std::function<Json(const Arguments&)>>;

// `dubloom-tool <subsystem> <operation>`: the operation's result printed, or its failure as
// `failed` writes it (status 1); a missing or unknown operation prints the usage (status 2).
template <class Arguments>
int run_operation(const char* subsystem, const OperationsOf<Arguments>& table, const Args& args, bool non_finite,
                  const std::function<int(std::exception_ptr)>& failed) {
  if (args.size() != 1 || !table.count(args[0])) {
    std::string names;
    for (const auto& [name, _] : table) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr,
                 "usage: dubloom-tool %s <operation>  (positional arguments as a JSON array on stdin)\n"
                 "operations: %s\n",
                 subsystem, names.c_str());
    return 2;
  }
  try {
    const Arguments arguments(subsystem, args[0], read_json_stdin(non_finite));
    print(table.at(args[0])(arguments));
    return 0;
  } catch (...) {
    return failed(std::current_exception());
  }
}

}  // namespace dubloom::tool
