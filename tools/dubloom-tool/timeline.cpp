// dubloom-tool timeline <operation>: every planning operation, its positional arguments as a
// JSON array on standard input, its result as JSON on standard output. The cloud team runs
// it to cross-check their planner, so the output form is stable: shortest decimal numbers,
// key order kept, a pair of values as an array, "returns nothing" as null.
#include "tool.hpp"

#include "common/error.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"
#include "timing/verification.hpp"

#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
#include <map>
#include <string>

namespace dubloom::tool {

namespace {

using timeline::InvalidValue;

// The positional arguments of one call.
class Arguments {
 public:
  Arguments(std::string operation, Json values) : operation_(std::move(operation)), values_(std::move(values)) {
    if (!values_.is_array()) throw InvalidValue("arguments must be a JSON array");
  }

  // Checks the count: at least `required`, at most `required + optional`.
  void expect(std::size_t required, std::size_t optional, const char* names) const {
    if (values_.size() < required || values_.size() > required + optional)
      throw InvalidValue("timeline " + operation_ + " takes [" + names + "]");
  }
  const Json& operator[](std::size_t i) const { return values_[i]; }
  bool has(std::size_t i) const { return i < values_.size(); }
  double number(std::size_t i) const { return timeline::to_double(values_[i]); }

 private:
  std::string operation_;
  Json values_;
};

Json pair(double first, double second) { return Json::array({first, second}); }

using Operation = std::function<Json(const Arguments&)>;

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      // Timing records and time mapping.
      {"retime_time", [](const Arguments& a) {
         a.expect(2, 0, "value, windows");
         return Json(timeline::retime_time(a.number(0), a[1]));
       }},
      {"retime_segments", [](const Arguments& a) {
         a.expect(2, 0, "segments, windows");
         return timeline::retime_segments(a[0], a[1]);
       }},
      {"retiming_sections", [](const Arguments& a) {
         a.expect(2, 0, "total, windows");
         return timeline::retiming_sections(a.number(0), a[1]);
       }},
      // Version 4.
      {"schedule", [](const Arguments& a) {
         a.expect(2, 1, "segments, total, speed_limit?");
         return timeline::schedule(a[0], a[1], a.has(2) ? a.number(2) : timeline::MAX_SPEED);
       }},
      {"local_video_plan", [](const Arguments& a) {
         a.expect(2, 0, "segments, total");
         return timeline::local_video_plan(a[0], a[1]);
       }},
      // Version 6.
      {"source_bounds", [](const Arguments& a) {
         a.expect(1, 1, "row, activity?");
         return duration_timeline::source_bounds(a[0], a.has(1) ? a[1] : Json());
       }},
      {"spoken_bounds", [](const Arguments& a) {
         a.expect(1, 0, "row");
         const auto [start, end, length] = duration_timeline::spoken_bounds(a[0]);
         return Json::array({start, end, length});
       }},
      {"deviation", [](const Arguments& a) {
         a.expect(1, 0, "row");
         const auto direction = duration_timeline::deviation(a[0]);
         return direction ? Json(*direction) : Json();
       }},
      {"inspect_plan", [](const Arguments& a) {
         a.expect(2, 0, "rows, total");
         return duration_timeline::inspect_plan(a[0], a[1]);
       }},
      {"matched_plan", [](const Arguments& a) {
         a.expect(2, 0, "rows, total");
         return duration_timeline::matched_plan(a[0], a[1]);
       }},
      // Version 7.
      {"sections", [](const Arguments& a) {
         a.expect(2, 0, "total, windows");
         return relaxed_timeline::sections(a.number(0), a[1]);
       }},
      {"mapped", [](const Arguments& a) {
         a.expect(2, 0, "value, windows");
         return Json(relaxed_timeline::mapped(a.number(0), a[1]));
       }},
      {"plan", [](const Arguments& a) {
         a.expect(2, 0, "units, total");
         return relaxed_timeline::plan(a[0], a[1]);
       }},
      {"subtitles", [](const Arguments& a) {
         a.expect(1, 0, "planned");
         return relaxed_timeline::subtitles(a[0]);
       }},
      // Plan verification and the planning entry points.
      {"verified_plan", [](const Arguments& a) {
         a.expect(3, 0, "units, source_duration, manifest");
         return timing::verified_plan(a[0], a[1], a[2]);
       }},
      {"video_plan", [](const Arguments& a) {
         a.expect(2, 0, "units, source_duration");
         return timing::video_plan(a[0], a[1]);
       }},
      {"audio_quality.schedule", [](const Arguments& a) {
         a.expect(2, 0, "segments, source_duration");
         return timing::schedule(a[0], a[1]);
       }},
      {"validate_fitted_plan", [](const Arguments& a) {
         a.expect(2, 0, "fitted, manifest");
         const auto report = timing::validate_fitted_plan(a[0], a[1]);
         return report ? *report : Json();
       }},
      {"subtitle_timeline", [](const Arguments& a) {
         a.expect(3, 0, "fitted, subtitles, output_duration");
         return timing::subtitle_timeline(a[0], a[1], a[2]);
       }},
      {"reference_window", [](const Arguments& a) {
         a.expect(1, 0, "segments");
         const auto [start, length] = timing::reference_window(a[0]);
         return pair(start, length);
       }},
  };
  return table;
}

// The failure object of the current exception, by kind.
int planning_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const timeline::PlanningError& e) {
    Json out = Json::object();
    out["error"] = "PlanningError";
    out["code"] = e.code();
    out["segments"] = e.segments();
    if (e.has_report()) out["report"] = e.report();
    print(out);
    return 1;
  } catch (const timeline::InvalidValue& e) {
    return fail_message("InvalidValue", e.what());
  } catch (const timeline::MissingField& e) {
    return fail_message("MissingField", e.what());
  } catch (...) {
    return fail(std::current_exception());
  }
}

std::string names() {
  std::string out;
  for (const auto& [name, _] : operations()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

int timeline(const Args& args) {
  if (args.size() != 1 || !operations().count(args[0])) {
    std::fprintf(stderr,
                 "usage: dubloom-tool timeline <operation>  (positional arguments as a JSON array on stdin)\n"
                 "operations: %s\n",
                 names().c_str());
    return 2;
  }
  try {
    const Arguments arguments(args[0], read_json_stdin(true));
    print(operations().at(args[0])(arguments));
    return 0;
  } catch (...) {
    return planning_failure(std::current_exception());
  }
}

}  // namespace dubloom::tool
