// Mapping source time onto output time, and the retiming sections.
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace dubloom::timeline {
namespace {

// Checks how extra seconds granted inside time windows push later moments back, and how a timeline
// is cut into sections around those windows. Window lists are written as JSON text, parsed by this
// helper and handed to the function under test. The retiming tests compare doubles with exact
// equality, because the plain sum in retime_time and the lookup in WindowMap must agree to the
// last bit. The section tests then fix which window lists are accepted, how the gaps between them
// are filled, and which exception type each kind of bad input raises.
Json windows(const char* text) { return parse(text); }

TEST(RetimeTime, WorkedExamples) {
  struct Case {
    const char* windows;
    double value, expected;
  };
  const Case cases[] = {
      {"[]", 1.2345678901234567, 1.2345678901234567},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])", 1.0, 1.0},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])", 2.5, 2.75},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])", 3.0, 3.5},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])", 10.0, 10.5},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}, {"start": 3, "end": 4, "extra_seconds": 0.5}])", 3.0, 3.5},
      {R"([{"start": 2, "end": 3, "extra_seconds": 0.5}, {"start": 3, "end": 4, "extra_seconds": 0.5}])", 4.0, 5.0},
  };
  // A window adds its extra time in proportion to how much of it has passed: 2.5 is halfway
  // through 2 to 3, so half of 0.5 is added and the result is 2.75. Before the window nothing is
  // added, and from its end onward the full amount is. Where two windows touch at 3.0, only the
  // first has contributed.
  for (const auto& c : cases) EXPECT_EQ(retime_time(c.value, windows(c.windows)), c.expected) << c.windows << " " << c.value;
}

// Each product and sum is rounded on its own: a fused multiply-add of the second window's
// term into the running sum gives a different last bit for this input.
TEST(RetimeTime, OperationsAreRoundedSeparately) {
  const Json overlapping = windows(
      R"([{"start": 0, "end": 3, "extra_seconds": 0.7}, {"start": 1, "end": 4, "extra_seconds": 0.7}])");
  const double value = 2.4;
  // volatile makes each intermediate a stored double, so the compiler cannot merge a product and a
  // sum into one rounding and spoil the reference value.
  volatile double first = 0.7 * (value / 3.0);
  volatile double share = (value - 1.0) / 3.0;
  volatile double second = 0.7 * share;
  volatile double sum = 0.0 + first;
  // About 0.56 from the first window plus 0.3267 from the second, both of which contain 2.4.
  sum = sum + second;
  const double separate = value + sum;
  const double fused = value + std::fma(0.7, static_cast<double>(share), 0.0 + static_cast<double>(first));
  ASSERT_NE(separate, fused);  // the case tells the two apart
  EXPECT_EQ(separate, 3.2866666666666662);
  EXPECT_EQ(retime_time(value, overlapping), 3.2866666666666662);
}

// The lookup over ordered windows gives the plain sum's double, bit for bit.
TEST(RetimeTime, WindowMapAgreesWithThePlainSum) {
  // The fixed seed repeats the same windows and probes from run to run, so a failure can be
  // reproduced.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 50; ++round) {
    WindowMap map;
    double cursor = unit(random) * 5;
    for (int k = 0; k < 1 + round % 7; ++k) {
      // In every third round the windows touch with no gap, so one window's end is the next one's
      // start.
      const double start = cursor + (round % 3 == 0 ? 0.0 : unit(random) * 3);
      // The 0.01 floor keeps each window wider than zero, since its width is a divisor.
      const double end = start + 0.01 + unit(random) * 4;
      map.add(start, end, 0.001 + unit(random));
      cursor = end;
    }
    const Json list = map.windows();
    for (int probe = 0; probe < 200; ++probe) {
      // The range runs up to 5 past the last window's end, so probes also land where all windows
      // have been passed in full.
      const double value = unit(random) * (cursor + 5);
      ASSERT_EQ(map.at(value), retime_time(value, list)) << value;
    }
    // Random probes hardly ever hit an exact boundary, so each start and end is probed on its own.
    for (std::size_t k = 0; k < map.size(); ++k) {
      ASSERT_EQ(map.at(map.start(k)), retime_time(map.start(k), list));
      ASSERT_EQ(map.at(map.end(k)), retime_time(map.end(k), list));
    }
  }
  // The second window starts at 1.0, before the first ends at 3.0. The map must still add both
  // shares here and give the same double as the plain sum above.
  WindowMap unordered;
  unordered.add(0.0, 3.0, 0.7);
  unordered.add(1.0, 4.0, 0.7);
  EXPECT_EQ(unordered.at(2.4), 3.2866666666666662);
}

TEST(RetimeSegments, ReplacesOnlyPresentTimes) {
  const Json segments = parse(
      R"([{"id": 1, "start": 2.5, "end": 3, "text": "a"},
          {"id": 2, "start": 1, "end": 2.5, "audio_task_start": 1, "audio_task_end": 3}])");
  const Json before = segments;
  const Json out = retime_segments(segments, windows(R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])"));
  EXPECT_EQ(segments, before);
  // Comparing text also fixes key order and number form: a retimed 1 comes out as 1.0 even though
  // no window moved it, while id and text pass through unchanged. The second segment has no text,
  // and none is added.
  EXPECT_EQ(dump(out), R"([{"id":1,"start":2.75,"end":3.5,"text":"a"},)"
                       R"({"id":2,"start":1.0,"end":2.75,"audio_task_start":1.0,"audio_task_end":3.5}])");
  EXPECT_EQ(retime_segments(segments, Json::array()), segments);
  // A boolean is refused as a time instead of being read as 1.
  EXPECT_THROW(retime_segments(parse(R"([{"start": true}])"), windows(R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])")),
               InvalidValue);
}

TEST(RetimingSections, CoverTheTimeline) {
  struct Case {
    double total;
    const char* windows;
    const char* sections;
  };
  const Case cases[] = {
      {10, "[]", R"([{"start":0.0,"end":10.0,"extra_seconds":0.0}])"},
      {0, "[]", "[]"},
      {-1, "[]", "[]"},
      {10, R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])",
       R"([{"start":0.0,"end":2.0,"extra_seconds":0.0},{"start":2.0,"end":3.0,"extra_seconds":0.5},)"
       R"({"start":3.0,"end":10.0,"extra_seconds":0.0}])"},
      {10, R"([{"start": 8, "end": 10, "extra_seconds": 1}])",
       R"([{"start":0.0,"end":8.0,"extra_seconds":0.0},{"start":8.0,"end":10.0,"extra_seconds":1.0}])"},
      {10, R"([{"start": 0, "end": 2, "extra_seconds": 0.25}, {"start": 2, "end": 3, "extra_seconds": 0.5}])",
       R"([{"start":0.0,"end":2.0,"extra_seconds":0.25},{"start":2.0,"end":3.0,"extra_seconds":0.5},)"
       R"({"start":3.0,"end":10.0,"extra_seconds":0.0}])"},
  };
  // Sections run from 0 to the total without holes, and stretches outside a window carry 0.0
  // extra. With total 10 and a window from 2 to 3 the cuts are 0 to 2, 2 to 3 and 3 to 10. No
  // empty section appears where windows touch or where one reaches the start or the end, and a
  // total of zero or less gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(dump(retiming_sections(c.total, windows(c.windows))), c.sections) << c.windows;
}

TEST(RetimingSections, RefusesInvalidWindows) {
  const char* refused[] = {
      R"([{"start": 2, "end": 3, "extra_seconds": 1.001}])",
      R"([{"start": 2, "end": 3, "extra_seconds": 0}])",
      R"([{"start": 2, "end": 3, "extra_seconds": -0.5}])",
      R"([{"start": 5, "end": 6, "extra_seconds": 0.5}, {"start": 2, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": 2, "end": 4, "extra_seconds": 0.5}, {"start": 3, "end": 5, "extra_seconds": 0.5}])",
      R"([{"start": -1, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": 3, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": 9, "end": 10.5, "extra_seconds": 0.5}])",
  };
  for (const char* text : refused) {
    try {
      retiming_sections(10, windows(text));
      // Reached only when nothing was thrown; without it an accepted list would pass unnoticed.
      ADD_FAILURE() << "accepted " << text;
    } catch (const PlanningError& e) {
      EXPECT_EQ(e.code(), "INVALID_TIMELINE");
      // The fault lies in the window list, so the error names no segment.
      EXPECT_TRUE(e.segments().empty());
    }
  }
  Json infinite = windows(R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])");
  infinite[0]["end"] = std::numeric_limits<double>::infinity();
  // With the total infinite as well, the window's end does not exceed it, so a range comparison
  // alone would let this window through.
  EXPECT_THROW(retiming_sections(std::numeric_limits<double>::infinity(), infinite), PlanningError);
  // Malformed input raises different types from a well-formed but impossible window: an absent
  // field is MissingField, a value of the wrong type InvalidValue. The text "3" is not converted
  // to a number.
  EXPECT_THROW(retiming_sections(10, windows(R"([{"start": 2, "end": 3}])")), MissingField);
  EXPECT_THROW(retiming_sections(10, windows(R"([{"start": 2, "end": "3", "extra_seconds": 0.5}])")), InvalidValue);
  EXPECT_THROW(retiming_sections(10, windows(R"([{"start": 2, "end": 3, "extra_seconds": true}])")), InvalidValue);
  EXPECT_THROW(retiming_sections(10, windows(R"({"start": 2})")), InvalidValue);
}

TEST(BuildSections, UpperBoundIsAParameter) {
  const Json big = windows(R"([{"start": 2, "end": 3, "extra_seconds": 4.5}])");
  // Too large an extension is reported as an empty optional here, not as an exception.
  EXPECT_FALSE(build_sections(10, big, MAX_LOCAL_EXTENSION).has_value());
  const auto sections = build_sections(10, big, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(sections.has_value());
  // The sections are 0 to 2, 2 to 3 and 3 to 10.
  EXPECT_EQ(sections->size(), 3u);
}

TEST(TotalExtensionCap, OnePercentBetweenOneAndTenSeconds) {
  // One percent of 50 is 0.5, raised to 1; of 200 it is 2, used as is; of 5000 it is 50, lowered
  // to 10.
  EXPECT_EQ(total_extension_cap(50), 1.0);
  EXPECT_EQ(total_extension_cap(200), 2.0);
  EXPECT_EQ(total_extension_cap(5000), 10.0);
}

}  // namespace
}  // namespace dubloom::timeline
