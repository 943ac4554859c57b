// Planning entry points, the fitted-plan check, subtitle timing and the reference stretch.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dubloom::timing {
namespace {

// Returns the code and message of a ClientError, or an empty code with "accepted" when the call
// returns normally. Other exception types pass through, so a test that expects one must use
// EXPECT_THROW instead.
std::pair<std::string, std::string> client_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ClientError& e) {
    return {e.code(), e.message()};
  }
  return {"", "accepted"};
}

TEST(EntryPoints, PlanningErrorsBecomeUserMessages) {
  // Together the clips last 3.0 s, and 3.0 / 1.4 = 2.14 s is more than the 2.0 s passed to
  // schedule.
  const Json too_long = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 2.0},
      {"id": 2, "start": 1.1, "end": 2, "actual_duration": 1.0}])");
  // The window is sound; the zero clip length is what makes the record invalid.
  const Json invalid = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0}])");
  // At 1.4 times speed the 4.5 s clip still needs 3.21 s. Its 2 s window plus the 1 s extension
  // named in the message gives 3 s, and the 0.1 s pause before the next line does not close the
  // difference.
  const Json far_too_long = parse(R"([{"id": 1, "start": 10, "end": 12, "actual_duration": 4.5, "speaker_id": 1},
      {"id": 2, "start": 12.1, "end": 14, "actual_duration": 1.9, "speaker_id": 2}])");
  using Result = std::pair<std::string, std::string>;
  EXPECT_EQ(client_error([&] { schedule(too_long, 2.0); }),
            Result("SPEECH_TOO_LONG", "配音无法在1.4倍速内放入时间窗，请缩短配音文本后重试；未截断台词"));
  EXPECT_EQ(client_error([&] { schedule(invalid, 2.0); }), Result("INVALID_TIMELINE", "配音时间轴或实际时长无效"));
  EXPECT_EQ(client_error([&] { video_plan(far_too_long, 100); }),
            Result("SPEECH_TOO_LONG", "局部画面延长1秒并调整语速后仍放不下配音，请缩短文案后重试"));
  EXPECT_EQ(client_error([&] { video_plan(invalid, 100); }), Result("INVALID_TIMELINE", "局部视频时间轴无效"));
  // Other failures pass unchanged.
  const Json no_task_window = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0.5, "audio_task_id": 1}])");
  // An audio_task_id without its start and end raises MissingField, which client_error would not
  // catch.
  EXPECT_THROW(schedule(no_task_window, 10), timeline::MissingField);
  EXPECT_THROW(video_plan(no_task_window, 10), timeline::MissingField);
  // Half a second of speech in a 1 s window keeps speed 1.0; it is not slowed down to fill the
  // window.
  EXPECT_EQ(schedule(parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0.5}])"), 10)[0]["speed"], 1.0);
}

// Builds one played segment: start and end are where the speech plays, source_start and source_end
// are the original range it is checked against. The id is the truncated source start, so segments
// with different whole-second source starts get different ids.
Json fitted(double start, double end, double source_start, double source_end, int group = 1) {
  return {{"id", static_cast<int>(source_start)}, {"start", start}, {"end", end}, {"timing_group", group},
          {"duration_match", {{"start", source_start}, {"end", source_end}}}};
}

// Without retiming windows a source time maps to itself, so the anchors in the cases below are the
// plain source starts.
const Json VERSION6 = {{"timing_version", 6}, {"retiming", Json::array()}};

TEST(ValidateFittedPlan, AnchorsAndShortfalls) {
  struct Case {
    const char* name;
    Json segments;
    std::string expected;  // the message, or "accepted"
  };
  // Values come in pairs around a limit: a 2 s anchor shift passes with 0.005 to spare and fails
  // with 0.02, and a 0.5 s shortfall behaves the same way. The row starting at 7.98 also ends 3 s
  // before its source end, yet expects the anchor message, so the anchor failure takes precedence
  // over the shortfall.
  const Case cases[] = {
      {"start 2.005 after its anchor", Json::array({fitted(12.005, 13, 10, 12)}), "accepted"},
      {"start 2.02 after its anchor", Json::array({fitted(12.02, 13, 10, 12)}), "实际配音起点偏离原声时间范围，请重新获取配音结果"},
      {"start 2.02 before its anchor", Json::array({fitted(7.98, 9, 10, 12)}), "实际配音起点偏离原声时间范围，请重新获取配音结果"},
      {"shortfall 0.505", Json::array({fitted(10, 11.495, 10, 12)}), "accepted"},
      {"shortfall 0.52", Json::array({fitted(10, 11.48, 10, 12)}), "实际配音播放后比原声时间范围短超过0.5秒，请重新优化配音后重试"},
      {"the source pause inside a group is no shortfall",
       Json::array({fitted(10, 11.4, 10, 12), fitted(12.9, 14.9, 13, 15)}), "accepted"},
      {"across groups the slot ends at the source end",
       Json::array({fitted(10, 11.4, 10, 12, 1), fitted(12.9, 14.9, 13, 15, 2)}), "实际配音播放后比原声时间范围短超过0.5秒，请重新优化配音后重试"},
      {"overlap beyond 0.01", Json::array({fitted(10, 12, 10, 12), fitted(11.98, 14, 12, 14)}), "实际配音时间轴无效，请重新获取配音结果"},
  };
  for (const auto& c : cases) {
    const auto [code, message] = client_error([&] { validate_fitted_plan(c.segments, VERSION6); });
    EXPECT_EQ(message, c.expected) << c.name;
    if (message != "accepted") {
      // The expected code is derived from the message: the shortfall wording contains this phrase
      // and the other refusals here do not.
      EXPECT_EQ(code, message.find("短超过") != std::string::npos ? "SPEECH_TOO_SHORT" : "INVALID_TIMELINE") << c.name;
    }
  }

  // Inside one group the slot of the first segment ends at the next played start minus the source
  // pause: 12.9 - (13 - 12) = 11.9. Speech ending at 11.4 is therefore 0.5 s short, which passes;
  // measured to the source end 12 it would be 0.6 s, as in the case with two groups.
  Json report = *validate_fitted_plan(Json::array({fitted(10, 11.4, 10, 12), fitted(12.9, 14.9, 13, 15)}), VERSION6);
  EXPECT_EQ(report["units"].size(), 2u);
  EXPECT_EQ(shortest(report["units"][0]["shortfall_seconds"].get<double>()), shortest(11.9 - 11.4));
  // A negative shift means the speech starts before its anchor, here by 0.1 s.
  EXPECT_EQ(report["units"][1]["anchor_shift_seconds"].get<double>(), 12.9 - 13);
  // The second unit ends 0.1 s before its source end, so the first one supplies the maximum.
  EXPECT_EQ(report["max_shortfall_seconds"], report["units"][0]["shortfall_seconds"]);
  EXPECT_EQ(dump(*validate_fitted_plan(Json::array(), VERSION6)), R"({"units":[],"max_shortfall_seconds":0.0})");

  // Anchors are mapped over the manifest's windows.
  const Json extended = {{"timing_version", 6}, {"retiming", parse(R"([{"start": 5, "end": 6, "extra_seconds": 0.5}])")}};
  // The window from 5 to 6 lies before the segment and adds 0.5 s, so source time 10 maps to 10.5
  // and the shift is zero.
  EXPECT_EQ((*validate_fitted_plan(Json::array({fitted(10.5, 12.5, 10, 12)}), extended))["units"][0]["anchor_shift_seconds"], 0.0);

  // Other versions are not checked.
  EXPECT_FALSE(validate_fitted_plan(Json::array({fitted(20, 21, 10, 12)}), {{"timing_version", 4}}).has_value());
  EXPECT_FALSE(validate_fitted_plan(Json::array({fitted(20, 21, 10, 12)}), {{"timing_version", 7}}).has_value());
}

TEST(ValidateFittedPlan, MalformedSegments) {
  const char* const invalid = "实际配音时间轴无效，请重新获取配音结果";
  std::vector<Json> broken;
  // An intact pair of adjoining segments; each broken entry is a copy with one field altered, so a
  // refusal can be traced to that field.
  Json segments = Json::array({fitted(10, 12, 10, 12), fitted(12, 14, 12, 14)});
  // A JSON boolean must not pass as the number 1.
  broken.push_back(segments), broken.back()[0]["end"] = true;
  broken.push_back(segments), broken.back()[1].erase("timing_group");
  broken.push_back(segments), broken.back()[1].erase("duration_match");
  broken.push_back(segments), broken.back()[0]["duration_match"]["start"] = "10";
  broken.push_back(segments), broken.back()[0]["start"] = 12.5;  // start after end
  // The source range now ends at 9, before its start at 10.
  broken.push_back(segments), broken.back()[0]["duration_match"]["end"] = 9;
  for (const Json& b : broken) EXPECT_EQ(client_error([&] { validate_fitted_plan(b, VERSION6); }).second, invalid) << dump(b);
}

TEST(SubtitleTimeline, PlayedTimesTextsAndGaps) {
  // Rows are matched by id. The planned times replace the subtitle's own, and a planned
  // translation wins over the subtitle's; ids 2 and 3 have none, which exercises the fallbacks.
  const Json planned = parse(R"([{"id": 1, "start": 10.2, "end": 11.5, "translated_text": "played"},
      {"id": 2, "start": 12.0, "end": 13.0}, {"id": 3, "start": 14.0, "end": 15.0}])");
  const Json subtitles = parse(R"([
      {"id": 1, "start": 10, "end": 12, "text": "t1", "translated_text": "own", "style": "kept"},
      {"id": 2, "start": 12, "end": 13, "text": "t2", "translated_text": ""},
      {"id": 3, "start": 14, "end": 15},
      {"id": "stage", "start": 16, "end": 20.0005, "text": "[music]"}])");
  const Json rows = subtitle_timeline(planned, subtitles, 20.0);
  // The whole text is compared so that key order counts as well: existing keys keep their place, a
  // translated_text that was absent goes last, and row 3 gains no text key. Row 2 falls back from
  // its empty translation to its text, while row 3 has neither and gets an empty string.
  EXPECT_EQ(dump(rows),
            R"([{"id":1,"start":10.2,"end":12.0,"text":"t1","translated_text":"played","style":"kept"},)"
            R"({"id":2,"start":12.0,"end":13.0,"text":"t2","translated_text":"t2"},)"
            R"({"id":3,"start":14.0,"end":15.0,"translated_text":""},)"
            R"({"id":"stage","start":16.0,"end":20.0,"text":"[music]","translated_text":"[music]"}])");
  EXPECT_EQ(rows[0]["end"].get<double>(), 12.0);  // a 0.5 s gap is closed
  EXPECT_EQ(rows[1]["end"].get<double>(), 13.0);  // a gap of exactly 1.0 stays
  EXPECT_EQ(rows[1]["translated_text"], "t2");
  EXPECT_EQ(rows[2]["translated_text"], "");
  EXPECT_EQ(rows[3]["end"].get<double>(), 20.0);  // cut to the output duration
  EXPECT_EQ(rows[3]["translated_text"], "[music]");
  EXPECT_EQ(rows[0]["style"], "kept");

  using Result = std::pair<std::string, std::string>;
  // An end 0.002 s past the output duration is refused, whereas the 0.0005 s overrun above was
  // cut.
  EXPECT_EQ(client_error([&] { subtitle_timeline(planned, parse(R"([{"id": 9, "start": 19, "end": 20.002}])"), 20.0); }),
            Result("INVALID_TIMELINE", "字幕时间轴无效"));
  // A row must have a positive length; 5 to 5 is refused.
  EXPECT_EQ(client_error([&] { subtitle_timeline(planned, parse(R"([{"id": 9, "start": 5, "end": 5}])"), 20.0); }),
            Result("INVALID_TIMELINE", "字幕时间轴无效"));
  // The span lacks its other fields, and this is refused even with an empty subtitle list. An
  // empty span list, as in the next check, is accepted.
  EXPECT_EQ(client_error([&] { subtitle_timeline(parse(R"([{"id": 1, "start": 1, "end": 2, "subtitle_spans": [{"start": 1}]}])"),
                                                 Json::array(), 20.0); }),
            Result("INVALID_TIMELINE", "配音产物缺少逐字幕音频，请使用新版客户端创建新任务"));
  EXPECT_EQ(subtitle_timeline(parse(R"([{"id": 1, "start": 1, "end": 2, "subtitle_spans": []}])"), Json::array(), 20.0),
            Json::array());
  EXPECT_THROW(subtitle_timeline(Json::array(), parse(R"([{"id": 9, "start": 5}])"), 20.0), timeline::MissingField);
}

TEST(ReferenceWindow, DensestLongestLatestStretch) {
  const Json segments = parse(R"([{"start": 0, "end": 6, "speaker_id": 1}, {"start": 6.5, "end": 12, "speaker_id": 1},
      {"start": 20, "end": 35, "speaker_id": 2}, {"start": 40, "end": 58, "speaker_id": 2}])");
  // Both lines of speaker 2 last at least 15 s, and the result is limited to 15 s. With equal
  // length and density the later one, starting at 40, is chosen over the one at 20.
  EXPECT_EQ(reference_window(segments), std::make_pair(40.0, 15.0));
  // Alone, the first speaker's two lines give their 12 s stretch.
  EXPECT_EQ(reference_window(Json::array({segments[0], segments[1]})), std::make_pair(0.0, 12.0));
  // Words count only their own time: 4 × 1 s of words in 12 s is too sparse.
  const Json sparse = parse(R"([{"start": 0, "end": 12, "words": [{"start": 0, "end": 1}, {"start": 1.5, "end": 2.5},
      {"start": 3, "end": 4}, {"start": 11, "end": 12}]}])");
  // By its own start and end this line would be 12 s long and clear the 10 s named in the message;
  // the word times are what disqualify it.
  const auto [code, message] = client_error([&] { reference_window(sparse); });
  EXPECT_EQ(code, "REFERENCE_TOO_SHORT");
  EXPECT_EQ(message, "找不到至少10秒的连续单人参考语音，请选择独立参考音频");
  EXPECT_EQ(client_error([&] { reference_window(Json::array()); }).first, "REFERENCE_TOO_SHORT");
  // A speaker change or a pause above 1.5 s ends a stretch.
  EXPECT_EQ(client_error([&] { reference_window(parse(R"([{"start": 0, "end": 6}, {"start": 7.6, "end": 14}])")); }).first,
            "REFERENCE_TOO_SHORT");
}

}  // namespace
}  // namespace dubloom::timing
