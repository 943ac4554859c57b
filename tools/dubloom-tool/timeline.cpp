// dubloom-tool timeline <operation>: every planning operation, its positional arguments as a
// JSON array on standard input, its result as JSON on standard output. The cloud team runs
// it to cross-check their planner, so the output form is stable: shortest decimal numbers,
// key order kept, a pair of values as an array, "returns nothing" as null.
#include "operations.hpp"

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

using Arguments = ArgumentsOf<InvalidValue>;

// Keeps a pair of numbers in call order as a two-element array, so 1.5 and 2 give [1.5,2].
Json pair(double first, double second) { return Json::array({first, second}); }


// The table is built on the first call and kept for the life of the process. Each handler calls
// expect before it reads an argument by index, passes a[i] on as raw JSON or takes a.number(i)
// where the library wants a number, and gives its result back as JSON.
const OperationsOf<Arguments>& operations() {
  static const OperationsOf<Arguments> table = {
      // Timing records and time mapping.
      {"retime_time", [](const Arguments& a) {
         // The two counts are the required and the optional arguments and must agree with the
         // names beside them: 2 and 0 here, but 2 and 1 for schedule, whose speed_limit? may be
         // left out.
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
         // Two arguments plan with MAX_SPEED; a third replaces it. given(2) has to be asked first,
         // since index 2 may not exist.
         return timeline::schedule(a[0], a[1], a.given(2) ? a.number(2) : timeline::MAX_SPEED);
       }},
      {"local_video_plan", [](const Arguments& a) {
         a.expect(2, 0, "segments, total");
         return timeline::local_video_plan(a[0], a[1]);
       }},
      // Version 6.
      {"source_bounds", [](const Arguments& a) {
         a.expect(1, 1, "row, activity?");
         // A missing activity reaches the library as JSON null, not as an empty list or object.
         return duration_timeline::source_bounds(a[0], a.given(1) ? a[1] : Json());
       }},
      {"spoken_bounds", [](const Arguments& a) {
         a.expect(1, 0, "row");
         // The order start, end, length is part of the output: the array carries no names, so a
         // reader knows the values by position alone.
         const auto [start, end, length] = duration_timeline::spoken_bounds(a[0]);
         return Json::array({start, end, length});
       }},
      {"deviation", [](const Arguments& a) {
         a.expect(1, 0, "row");
         const auto direction = duration_timeline::deviation(a[0]);
         // An empty optional means there is no direction to report and becomes null.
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
         // This is timing::schedule, another function than the timeline::schedule behind the plain
         // name "schedule"; the prefix keeps the two keys apart in the map.
         return timing::schedule(a[0], a[1]);
       }},
      {"validate_fitted_plan", [](const Arguments& a) {
         a.expect(2, 0, "fitted, manifest");
         const auto report = timing::validate_fitted_plan(a[0], a[1]);
         // With no report the answer is null, and the operation still counts as a success.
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
  // Rethrowing is how the stored exception gets its type back. Handlers are tried from top to
  // bottom, so the kinds with a form of their own must stay above the catch-all.
  try {
    std::rethrow_exception(failure);
  } catch (const timeline::PlanningError& e) {
    Json out = Json::object();
    out["error"] = "PlanningError";
    out["code"] = e.code();
    out["segments"] = e.segments();
    // The report key is left out when there is none, so its absence and a null report stay
    // distinct for the reader.
    if (e.has_report()) out["report"] = e.report();
    print(out);
    return 1;
  } catch (const timeline::InvalidValue& e) {
    return fail_message("InvalidValue", e.what());
  } catch (const timeline::MissingField& e) {
    return fail_message("MissingField", e.what());
  } catch (...) {
    // Inside this handler the current exception is the one just rethrown, so fail sees the
    // original failure and not a wrapper.
    return fail(std::current_exception());
  }
}

}  // namespace

// Hands the table to the shared runner together with planning_failure, which turns an exception
// from an operation into its JSON failure object.
int timeline(const Args& args) {
  return run_operation<Arguments>("timeline", operations(), args, true, planning_failure);
}

}  // namespace dubloom::tool
