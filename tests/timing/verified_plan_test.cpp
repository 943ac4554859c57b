// Verification of timing manifests against the downloaded clips.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace dubloom::timing {
namespace {

// A downloaded unit: the speech step's fields, the clip's path and its measured length.
Json unit(int id, double start, double end, double clip) {
  // Key, digest and path are derived from the id, so units with different ids never match each
  // other by accident. The target length is the source window, end - start, while clip is the
  // measured length and may differ from it.
  const std::string name = std::to_string(id);
  Json match = {{"start", start}, {"end", end}, {"target_seconds", end - start}};
  return {{"id", id},           {"text", "line " + name}, {"start", start},
          {"end", end},         {"duration_match", match}, {"audio_key", "speech/" + name + ".wav"},
          {"input_digest", "digest-" + name}, {"path", "/clips/" + name + ".wav"}, {"actual_duration", clip}};
}

// A single unit still gives an array of one, which the planners and verified_plan expect.
Json units(std::initializer_list<Json> list) { return Json(list); }

// The manifest the cloud sends for a plan.
Json manifest_of(const Json& plan, int version) {
  // The planners name their list differently: some results carry planned_segments, others
  // segments. The manifest uses planned_segments for both.
  return {{"timing_version", version},
          {"planned_segments", plan.contains("planned_segments") ? plan["planned_segments"] : plan["segments"]},
          {"retiming", plan["retiming"]},
          {"output_duration", plan["output_duration"]}};
}

// Gives the refusal's message, or "accepted". It also checks the code of each refusal, so the
// tests below need to compare just the text. Exceptions other than ClientError pass through and
// fail the test.
std::string refusal(const Json& downloaded, double total, const Json& manifest) {
  try {
    verified_plan(downloaded, total, manifest);
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "INVALID_TIMELINE");
    return e.message();
  }
  return "accepted";
}

void expect_paths(const Json& verified, const Json& downloaded) {
  // ASSERT leaves this helper alone, not the calling test; it keeps the loop from indexing past a
  // shorter result.
  ASSERT_EQ(verified["segments"].size(), downloaded.size());
  for (std::size_t i = 0; i < downloaded.size(); ++i) EXPECT_EQ(verified["segments"][i]["path"], downloaded[i]["path"]);
}

// Three units where the middle one needs a local extension in version 4.
Json long_middle() {
  // At 1.4 times speed the 3.6 s clip needs 2.5714 s, 0.5714 s more than its 2 s window, and the
  // next line starts just 0.1 s after it. The other two clips fit as they are.
  Json a = unit(1, 2, 4, 1.5), b = unit(2, 10, 12, 3.6), c = unit(3, 12.1, 14, 1.9);
  a["speaker_id"] = 1, b["speaker_id"] = 1, c["speaker_id"] = 2;
  return units({a, b, c});
}

TEST(VerifiedPlan, RoundTripOfEachVersion) {
  {
    SCOPED_TRACE("version 4 from local_video_plan");
    const Json downloaded = long_middle();
    const Json plan = timeline::local_video_plan(downloaded, 100);
    // Makes sure the round trip really covers a retiming window; an empty list would pass the
    // comparisons below without testing much.
    ASSERT_EQ(plan["retiming"].size(), 1u);
    const Json verified = verified_plan(downloaded, 100, manifest_of(plan, 4));
    expect_paths(verified, downloaded);
    EXPECT_EQ(verified["retiming"], plan["retiming"]);
    // The surplus of 0.5714 s rounded up to the millisecond is 0.572, added to the 100 s total.
    // Comparing the shortest text form also catches stray binary digits.
    EXPECT_EQ(shortest(verified["output_duration"].get<double>()), "100.572");
    // Pins the result's keys and their order. The verified result calls its list segments, unlike
    // the manifest it was checked against.
    EXPECT_EQ(dump(Json(std::vector<std::string>{"segments", "retiming", "output_duration"})),
              dump([&] { Json keys = Json::array(); for (auto it = verified.begin(); it != verified.end(); ++it) keys.push_back(it.key()); return keys; }()));
  }
  {
    SCOPED_TRACE("version 6 from matched_plan");
    // The clips take 0.8, 1.5 and 1.05 times their 2 s windows, and one extension is expected for
    // the three of them.
    const Json downloaded = units({unit(1, 10, 12, 1.6), unit(2, 20, 22, 3.0), unit(3, 30, 32, 2.1)});
    const Json plan = duration_timeline::matched_plan(downloaded, 100);
    ASSERT_EQ(plan["retiming"].size(), 1u);
    expect_paths(verified_plan(downloaded, 100, manifest_of(plan, 6)), downloaded);
  }
  {
    SCOPED_TRACE("version 7 from plan");
    // The second and third clips are longer than their windows, 2.5 s in 2 s and 2.0 s in 1 s, and
    // two retiming windows are expected.
    const Json downloaded = units({unit(1, 10, 12, 1.5), unit(2, 20, 22, 2.5), unit(3, 30, 31, 2.0)});
    const Json plan = relaxed_timeline::plan(downloaded, 100);
    ASSERT_EQ(plan["retiming"].size(), 2u);
    const Json verified = verified_plan(downloaded, 100, plan);  // the manifest has the plan's shape
    expect_paths(verified, downloaded);
    EXPECT_EQ(verified["output_duration"], plan["output_duration"]);
  }
}

TEST(VerifiedPlan, VersionSixRefusesAnyDifferenceInTheDiagnostics) {
  const Json downloaded = units({unit(1, 10, 12, 1.6), unit(2, 20, 22, 3.0)});
  const Json manifest = manifest_of(duration_timeline::matched_plan(downloaded, 100), 6);
  // The untouched manifest must pass first, or the refusals below would prove nothing about the
  // single change made in each.
  ASSERT_EQ(refusal(downloaded, 100, manifest), "accepted");
  const char* const mismatch = "原声时长匹配清单无效，请重新获取配音结果";

  struct Change {
    const char* name;
    std::function<void(Json&)> apply;
  };
  const Change changes[] = {
      {"last bit of a diagnostic value", [](Json& m) {
         Json& v = m["planned_segments"][1]["timing_validation"]["maximum_duration_budget_seconds"];
         // nextafter moves the value by one representable step, far below any tolerance, so a
         // refusal shows that this field is compared exactly.
         v = std::nextafter(v.get<double>(), 10.0);
       }},
      {"diagnostic flag", [](Json& m) { m["planned_segments"][0]["timing_validation"]["accepted"] = false; }},
      {"extra diagnostic key", [](Json& m) { m["planned_segments"][0]["timing_validation"]["note"] = 1; }},
      {"window extension in the last bit", [](Json& m) {
         // Window extensions get the same exact comparison, here with a value one step nearer to
         // zero.
         Json& v = m["retiming"][0]["extra_seconds"];
         v = std::nextafter(v.get<double>(), 0.0);
       }},
      {"timing group", [](Json& m) { m["planned_segments"][1]["timing_group"] = 7; }},
      {"source window", [](Json& m) { m["planned_segments"][0]["duration_match"]["end"] = 12.0001; }},
      {"start beyond 0.001", [](Json& m) { m["planned_segments"][0]["start"] = 10.0015; }},
      {"trim as text", [](Json& m) { m["planned_segments"][0]["trim_audio_end"] = "1.6"; }},
      {"measured clip no longer fits", [](Json& m) { m["planned_segments"][1]["actual_duration"] = 4.5; }},
  };
  for (const auto& change : changes) {
    // A fresh copy per case keeps the changes from adding up.
    Json changed = manifest;
    change.apply(changed);
    EXPECT_EQ(refusal(downloaded, 100, changed), mismatch) << change.name;
  }
  // Values compared within 0.001 accept small differences, and numbers compare by value.
  Json near = manifest;
  // Half a millisecond off is accepted, while the case above with 10.0015 is 1.5 ms off and
  // refused.
  near["planned_segments"][0]["start"] = 10.0005;
  // The 1.6 s clip plays at speed 1.0, so the integer 1 equals the computed value although its
  // JSON type differs.
  near["planned_segments"][0]["timing_validation"]["speed"] = 1;
  EXPECT_EQ(refusal(downloaded, 100, near), "accepted");
}

TEST(VerifiedPlan, SlowedDownSpeechIsVersionSixOnly) {
  // A 1.45 s clip in a 2 s window is slowed down to just above 0.95 and accepted.
  const Json downloaded = units({unit(1, 10, 12, 1.45)});
  const Json plan = duration_timeline::matched_plan(downloaded, 100);
  const double speed = plan["segments"][0]["speed"].get<double>();
  ASSERT_LT(speed, 0.9501);
  ASSERT_GE(speed, 0.95);
  EXPECT_EQ(refusal(downloaded, 100, manifest_of(plan, 6)), "accepted");
  // The same plan under version 4 is refused for its speed: slowing down, which version 6 permits,
  // is outside that version's range.
  EXPECT_EQ(refusal(downloaded, 100, manifest_of(plan, 4)), "配音时间清单重叠或语速超限");
}

// A hand-made version-4 manifest of one unit [10, 12] at speed 1.2 with a 2.4 s clip.
struct Single {
  // Must stay declared before use in the constructor body, which copies the first unit so that id,
  // key, digest and measured length agree on both sides. The clip fills its window exactly: 2.4 /
  // 1.2 = 2.0 s.
  Json downloaded = units({unit(1, 10, 12, 2.4)});
  Json manifest;
  Single() {
    Json entry = downloaded[0];
    // The deadline equals the end and the gap is zero, so both sit right at their limits and a
    // small change in a case below crosses them.
    entry["speed"] = 1.2, entry["timing_group"] = 0, entry["deadline"] = 12.0, entry["gap_before"] = 0.0;
    manifest = {{"timing_version", 4}, {"planned_segments", Json::array({entry})}, {"retiming", Json::array()},
                {"output_duration", 100.0}};
  }
};

TEST(VerifiedPlan, VersionFourChecks) {
  struct Case {
    const char* name;
    // Both sides are passed because several checks compare the downloaded unit with the manifest
    // entry; changing one side or both decides which check fails.
    std::function<void(Json& downloaded, Json& manifest)> apply;
    std::string expected;
  };
  // Each case alters the accepted manifest in one respect and names the message it must produce,
  // which also pins how failures are told apart. The version is compared as a number, so 4.0
  // passes and the text "4" does not. A missing output duration and a null one give different
  // messages.
  const Case cases[] = {
      {"as planned", [](Json&, Json&) {}, "accepted"},
      {"version 5", [](Json&, Json& m) { m["timing_version"] = 5; }, "配音时间清单版本不匹配，请更新客户端"},
      {"version as text", [](Json&, Json& m) { m["timing_version"] = "4"; }, "配音时间清单版本不匹配，请更新客户端"},
      {"version 4.0 is version 4", [](Json&, Json& m) { m["timing_version"] = 4.0; }, "accepted"},
      {"no retiming list", [](Json&, Json& m) { m.erase("retiming"); }, "配音清单不完整"},
      {"one entry too many", [](Json&, Json& m) { m["planned_segments"].push_back(m["planned_segments"][0]); }, "配音清单不完整"},
      {"duration 0.015 off", [](Json&, Json& m) { m["output_duration"] = 100.015; }, "accepted"},
      {"duration 0.03 off", [](Json&, Json& m) { m["output_duration"] = 100.03; }, "成片时长清单不一致"},
      {"no duration", [](Json&, Json& m) { m.erase("output_duration"); }, "成片时长清单不一致"},
      {"null duration", [](Json&, Json& m) { m["output_duration"] = nullptr; }, "局部视频时间清单无效"},
      {"window above 1.0", [](Json&, Json& m) {
         m["retiming"] = Json::array({{{"start", 20}, {"end", 22}, {"extra_seconds", 1.01}}});
         // The output duration has to follow the window, 100 + 1.01; left at 100 it would itself
         // be wrong and could hide the check under test. The window cases below do the same.
         m["output_duration"] = 101.01;
       }, "局部视频时间清单无效"},
      {"windows above the cap", [](Json&, Json& m) {
         // Neither window exceeds 1.0 alone, but together they reach 1.002.
         m["retiming"] = Json::array({{{"start", 20}, {"end", 22}, {"extra_seconds", 0.6}},
                                      {{"start", 30}, {"end", 32}, {"extra_seconds", 0.402}}});
         m["output_duration"] = 101.002;
       }, "局部视频时间清单无效"},
      {"windows at the cap + 0.001", [](Json&, Json& m) {
         // The sum is 1.0005, inside the 0.001 allowance that the previous case exceeds.
         m["retiming"] = Json::array({{{"start", 20}, {"end", 22}, {"extra_seconds", 0.6}},
                                      {{"start", 30}, {"end", 32}, {"extra_seconds", 0.4005}}});
         m["output_duration"] = 101.0005;
       }, "accepted"},
      {"overlapping windows", [](Json&, Json& m) {
         // The windows share the second from 22 to 23. Their sum of 0.4 is well under the cap, so
         // the overlap is the reason for the refusal.
         m["retiming"] = Json::array({{{"start", 20}, {"end", 23}, {"extra_seconds", 0.2}},
                                      {{"start", 22}, {"end", 24}, {"extra_seconds", 0.2}}});
         m["output_duration"] = 100.4;
       }, "局部视频时间清单无效"},
      {"windows out of order", [](Json&, Json& m) {
         // These windows are disjoint and within the cap; their order alone is wrong.
         m["retiming"] = Json::array({{{"start", 30}, {"end", 32}, {"extra_seconds", 0.2}},
                                      {{"start", 20}, {"end", 22}, {"extra_seconds", 0.2}}});
         m["output_duration"] = 100.4;
       }, "局部视频时间清单无效"},
      {"not-a-number speed", [](Json&, Json& m) { m["planned_segments"][0]["speed"] = std::nan(""); }, "配音时间清单无效"},
      {"infinite measured clip", [](Json& d, Json&) { d[0]["actual_duration"] = HUGE_VAL; }, "配音时间清单无效"},
      {"window without extra", [](Json&, Json& m) {
         m["retiming"] = Json::array({{{"start", 20}, {"end", 22}}});
       }, "局部视频时间清单无效"},
      {"speed 1.4005", [](Json& d, Json& m) {
         // The speed cases change clip and speed together so that the played length stays 2.0 s:
         // 2.801 / 1.4005 here, 2.804 / 1.402 and 1.9 / 0.95 below. Otherwise the check of length
         // against speed could fail instead of the speed limit.
         m["planned_segments"][0]["speed"] = 1.4005;
         d[0]["actual_duration"] = m["planned_segments"][0]["actual_duration"] = 2.801;
       }, "accepted"},
      {"speed 1.402", [](Json& d, Json& m) {
         m["planned_segments"][0]["speed"] = 1.402;
         d[0]["actual_duration"] = m["planned_segments"][0]["actual_duration"] = 2.804;
       }, "配音时间清单重叠或语速超限"},
      {"speed 0.95 in version 4", [](Json& d, Json& m) {
         m["planned_segments"][0]["speed"] = 0.95;
         d[0]["actual_duration"] = m["planned_segments"][0]["actual_duration"] = 1.9;
       }, "配音时间清单重叠或语速超限"},
      {"clip 2.42 at speed 1.2", [](Json& d, Json&) { d[0]["actual_duration"] = 2.42; }, "accepted"},
      {"clip 2.44 at speed 1.2", [](Json& d, Json& m) {
         // Changed on both sides so that the download still matches the manifest. What fails is
         // the length: 2.44 / 1.2 = 2.033 s against a 2.0 s slot, whereas 2.42 gives 2.017 s and
         // passes. With the download alone at 2.44, the next case expects the mismatch message.
         d[0]["actual_duration"] = 2.44;
         m["planned_segments"][0]["actual_duration"] = 2.44;
       }, "配音时长与语速不一致"},
      {"clip 0.04 longer than measured", [](Json& d, Json&) { d[0]["actual_duration"] = 2.44; }, "下载音频与已验收配音不一致，请重新下载"},
      {"other input digest", [](Json& d, Json&) { d[0]["input_digest"] = "other"; }, "下载音频与已验收配音不一致，请重新下载"},
      {"empty audio key", [](Json& d, Json& m) { d[0]["audio_key"] = m["planned_segments"][0]["audio_key"] = ""; }, "下载音频与已验收配音不一致，请重新下载"},
      {"text id against integer id", [](Json&, Json& m) { m["planned_segments"][0]["id"] = "1"; }, "下载音频与已验收配音不一致，请重新下载"},
      {"double id", [](Json&, Json& m) { m["planned_segments"][0]["id"] = 1.0; }, "配音单元标识无效"},
      {"no timing group", [](Json&, Json& m) { m["planned_segments"][0].erase("timing_group"); }, "配音单元标识无效"},
      {"boolean speed", [](Json&, Json& m) { m["planned_segments"][0]["speed"] = true; }, "配音时间清单无效"},
      {"text start", [](Json&, Json& m) { m["planned_segments"][0]["start"] = "10"; }, "配音时间清单无效"},
      {"entry not a record", [](Json&, Json& m) { m["planned_segments"][0] = 5; }, "配音时间清单无效"},
      {"end past deadline", [](Json&, Json& m) { m["planned_segments"][0]["deadline"] = 11.99; }, "配音时间清单重叠或语速超限"},
      {"negative gap", [](Json&, Json& m) { m["planned_segments"][0]["gap_before"] = -0.1; }, "配音时间清单重叠或语速超限"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, since the changes edit both documents in place.
    Single single;
    c.apply(single.downloaded, single.manifest);
    EXPECT_EQ(refusal(single.downloaded, 100, single.manifest), c.expected) << c.name;
  }
  // An array has no version field at all; it is reported as a version mismatch.
  EXPECT_EQ(refusal(Single().downloaded, 100, Json::array()), "配音时间清单版本不匹配，请更新客户端");
}

TEST(VerifiedPlan, EntriesMayNotRunBackwards) {
  // Half a millisecond of overlap is tolerated, 2 ms is not.
  for (const auto& [overlap, expected] : {std::pair{0.0005, "accepted"}, std::pair{0.002, "配音时间清单重叠或语速超限"}}) {
    Single single;
    Json second = unit(2, 12, 14, 2.4);
    // The unit is added to the downloads before its times are shifted, so the shift affects just
    // the manifest entry.
    single.downloaded.push_back(second);
    // Start and end move together, which keeps the played length at 2.4 / 1.2 = 2.0 s and leaves
    // the step back over the first entry's end at 12 as the thing tested.
    second["start"] = 12.0 - overlap, second["end"] = 14.0 - overlap;
    second["speed"] = 1.2, second["timing_group"] = 1, second["deadline"] = 14.0, second["gap_before"] = 0.0;
    single.manifest["planned_segments"].push_back(second);
    EXPECT_EQ(refusal(single.downloaded, 100, single.manifest), expected) << overlap;
  }
}

TEST(VerifiedPlan, VersionSevenTolerances) {
  // The first clip overruns its window by 0.5 s, which gives the plan a retiming window for the
  // extension cases to alter; the second is shorter than its window.
  const Json downloaded = units({unit(1, 10, 12, 2.5), unit(2, 20, 22, 1.0)});
  const Json plan = relaxed_timeline::plan(downloaded, 100);
  const char* const mismatch = "完整配音时间清单无效或下载音频不匹配";
  struct Case {
    const char* name;
    std::function<void(Json&)> apply;
    std::string expected;
  };
  // Unlike version 4, where each check has its own message, every refusal here is the same text.
  // Segment values may differ by up to 0.03, but 0.02 is already too much for a window extension
  // or the output duration.
  const Case cases[] = {
      {"as planned", [](Json&) {}, "accepted"},
      {"times within 0.03", [](Json& m) {
         // Six fields are shifted at once by 0.029, so the tolerance applies to each field and not
         // to their sum.
         for (const char* key : {"start", "end", "trim_audio_start", "trim_audio_end", "deadline", "speed"})
           m["planned_segments"][1][key] = m["planned_segments"][1][key].get<double>() + 0.029;
       }, "accepted"},
      {"end 0.04 off", [](Json& m) { m["planned_segments"][1]["end"] = m["planned_segments"][1]["end"].get<double>() + 0.04; }, mismatch},
      {"extension 0.02 off", [](Json& m) { m["retiming"][0]["extra_seconds"] = m["retiming"][0]["extra_seconds"].get<double>() + 0.02; }, mismatch},
      {"missing window", [](Json& m) { m["retiming"] = Json::array(); }, mismatch},
      {"id 0", [](Json& m) { m["planned_segments"][0]["id"] = 0; }, mismatch},
      {"empty digest", [](Json& m) { m["planned_segments"][0]["input_digest"] = ""; }, mismatch},
      {"duration 0.02 off", [](Json& m) { m["output_duration"] = m["output_duration"].get<double>() + 0.02; }, mismatch},
      {"boolean start", [](Json& m) { m["planned_segments"][0]["start"] = true; }, mismatch},
  };
  for (const auto& c : cases) {
    Json manifest = plan;
    c.apply(manifest);
    EXPECT_EQ(refusal(downloaded, 100, manifest), c.expected) << c.name;
  }
  // A failure of the recomputation itself is the same refusal.
  Json broken = downloaded;
  // The second unit now starts at 11, inside the first one's 10 to 12. The manifest is untouched,
  // so the refusal comes from the downloaded side.
  broken[1]["start"] = 11.0;
  EXPECT_EQ(refusal(broken, 100, plan), mismatch);
}

// The refusal's cause says where the plans differ, for the diagnostic log.
TEST(VerifiedPlan, AMismatchCarriesWhereThePlansDiffer) {
  const Json seven_units = units({unit(1, 10, 12, 2.5), unit(2, 20, 22, 1.0)});
  Json seven = relaxed_timeline::plan(seven_units, 100);
  // An error of 0.04 is just past the 0.03 tolerance, so the end is the one field that differs.
  seven["planned_segments"][1]["end"] = seven["planned_segments"][1]["end"].get<double>() + 0.04;
  const Json six_units = units({unit(1, 10, 12, 1.6), unit(2, 20, 22, 3.0)});
  Json six = manifest_of(duration_timeline::matched_plan(six_units, 100), 6);
  six["planned_segments"][1]["timing_group"] = 7;
  // The index in the cause counts from 0, so "planned segment 1" is the second entry, the one
  // altered above in both manifests.
  const struct {
    Json units;
    Json manifest;
    const char* cause;
  } cases[] = {
      {seven_units, seven, "planned segment 1 differs in end"},
      {six_units, six, "planned segment 1 differs in timing_group"},
  };
  for (const auto& c : cases) {
    try {
      verified_plan(c.units, 100, c.manifest);
      // Reached when the altered manifest was accepted; without it that case would pass silently.
      ADD_FAILURE() << c.cause;
    } catch (const ClientError& e) {
      // A substring match leaves the rest of the cause free to change. The cause is separate from
      // the message shown to the user, which stays the general refusal.
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
    }
  }
}

}  // namespace
}  // namespace dubloom::timing
