// Malformed input of every kind reaches the caller as one of the planning failure kinds,
// never as a crash or a JSON library exception.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "timeline/timeline.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dubloom::timing {
namespace {

// Collects values that go wrong at different depths: bare scalars, empty or wrongly nested
// containers, records with a field of the wrong type, overlapping or incomplete retiming windows,
// and manifests of versions 4, 6 and 7 with broken contents. The deeper ones matter because they
// get past the first shape checks and reach the arithmetic.
std::vector<Json> junk() {
  std::vector<Json> values;
  for (const char* text : {
           "null", "true", "0", "-1", "2.5", "\"x\"", "[]", "{}", "[null]", "[1]", "[{}]", "[[]]",
           R"([{"start": "a", "end": 1, "actual_duration": 1}])",
           R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1, "speaker_id": [1], "dub_group": {"a": 1}}])",
           R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1, "audio_task_id": 1, "audio_task_start": null,
               "audio_task_end": 1, "dub_group": 1}, {"id": 2, "start": 0.5, "end": 1, "actual_duration": 1,
               "audio_task_id": 1, "audio_task_start": "z"}])",
           R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 3, "audio_task_start": true}])",
           R"([{"start": 2, "end": 3, "extra_seconds": 0.5}, {"start": 1, "end": 4, "extra_seconds": 0.5}])",
           R"([{"start": 2, "end": 3, "extra_seconds": "0.5"}])",
           R"({"timing_version": 4, "planned_segments": [{}], "retiming": []})",
           R"({"timing_version": 6, "planned_segments": [{"id": 1}], "retiming": [{}]})",
           R"({"timing_version": 7, "planned_segments": [], "retiming": null, "output_duration": "1"})",
           R"([{"id": 1, "start": 0, "end": 1, "timing_group": 1, "duration_match": 3, "subtitle_spans": 0,
               "words": [{"start": "0"}]}])",
       })
    values.push_back(parse(text));
  // JSON text has no literal for NaN or infinity, so these two values are set in memory. The
  // record is otherwise valid, which lets the NaN travel as far as a real end time would.
  Json nan_record = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1}])");
  nan_record[0]["end"] = std::numeric_limits<double>::quiet_NaN();
  values.push_back(nan_record);
  values.push_back(Json(std::numeric_limits<double>::infinity()));
  return values;
}

// Calls the operation and reports a failure of an unexpected kind.
void expect_known_failure(const std::string& name, const std::function<void()>& call, const std::string& input) {
  // Returning normally is fine too: some combinations are acceptable input, and the test restricts
  // just the kind of failure. The named handlers must stay ahead of std::exception, which would
  // otherwise take the expected kinds as well.
  try {
    call();
  } catch (const ClientError&) {
  } catch (const timeline::PlanningError&) {
  } catch (const timeline::InvalidValue&) {
  } catch (const timeline::MissingField&) {
  } catch (const std::exception& e) {
    // ADD_FAILURE does not stop the test, so one run lists every offending operation together with
    // its input.
    ADD_FAILURE() << name << " " << input << ": " << typeid(e).name() << " " << e.what();
  }
}

// Tries each pair of the 24 junk values, 576 in total, on the operations taking one or two
// arguments, and each of the 13,824 triples on the two that take three. The triple part grows with
// the cube of the list, so a new junk value adds noticeably to the running time.
TEST(MalformedInput, OnlyPlanningFailureKinds) {
  const std::vector<Json> values = junk();
  for (const Json& a : values) {
    for (const Json& b : values) {
      // Built before the calls so that a failure can name the values that caused it.
      const std::string input = dump(a) + " | " + dump(b);
      expect_known_failure("schedule", [&] { timeline::schedule(a, b); }, input);
      expect_known_failure("local_video_plan", [&] { timeline::local_video_plan(a, b); }, input);
      expect_known_failure("retime_segments", [&] { timeline::retime_segments(a, b); }, input);
      // The leading time is a fixed valid number here and in the two section calls, so what is
      // tested is the junk in the second argument.
      expect_known_failure("retime_time", [&] { timeline::retime_time(1.0, b); }, input);
      expect_known_failure("retiming_sections", [&] { timeline::retiming_sections(10.0, b); }, input);
      expect_known_failure("validate_fitted_plan", [&] { validate_fitted_plan(a, b); }, input);
      expect_known_failure("inspect_plan", [&] { duration_timeline::inspect_plan(a, b); }, input);
      expect_known_failure("matched_plan", [&] { duration_timeline::matched_plan(a, b); }, input);
      expect_known_failure("source_bounds", [&] { duration_timeline::source_bounds(a, b); }, input);
      expect_known_failure("spoken_bounds", [&] { duration_timeline::spoken_bounds(a); }, input);
      expect_known_failure("deviation", [&] { duration_timeline::deviation(a); }, input);
      expect_known_failure("plan", [&] { relaxed_timeline::plan(a, b); }, input);
      expect_known_failure("subtitles", [&] { relaxed_timeline::subtitles(a); }, input);
      expect_known_failure("sections", [&] { relaxed_timeline::sections(10.0, b); }, input);
      expect_known_failure("reference_window", [&] { reference_window(a); }, input);
      for (const Json& c : values) {
        const std::string three = input + " | " + dump(c);
        // Every position is junk at once, including the total duration in the middle.
        expect_known_failure("verified_plan", [&] { verified_plan(a, b, c); }, three);
        expect_known_failure("subtitle_timeline", [&] { subtitle_timeline(a, b, c); }, three);
      }
    }
  }
}

}  // namespace
}  // namespace dubloom::timing
