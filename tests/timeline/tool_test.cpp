// The command-line entry to the planning operations: its output form is what the cloud
// team's cross-check reads, so it is asserted as text.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the built command-line tool as a child process and compares its exit status and printed
// JSON with fixed text. Each test passes an operation name and a JSON argument list to run_tool,
// which feeds the list through standard input and hands back this pair. Status 0 goes with an
// answer, 1 with a JSON failure object and 2 with an unknown operation. Because answers are
// compared as text, a change in key order, spacing or number formatting fails a test even when the
// values stay equal.
struct ToolRun {
  int status;
  std::string out;
};

// Takes the input by length, so embedded zero bytes reach the tool. All of the input is written
// before any output is read.
ToolRun run_tool(const std::string& operation, const std::string& input) {
  dubloom::platform::ProcessSpec spec;
  spec.argv = {DUBLOOM_TOOL_PATH, "timeline", operation};
  spec.pipe_stdin = true;
  // Error output is not captured, so the comparisons see standard output alone.
  spec.pipe_stderr = false;
  auto process = dubloom::platform::start_process(spec);
  process->write_stdin(input.data(), input.size());
  // Closing the pipe marks the end of the input; a tool that reads to the end would otherwise wait
  // forever.
  process->close_stdin();
  std::string out;
  char buffer[4096];
  while (const std::size_t n = process->read_stdout(buffer, sizeof buffer)) out.append(buffer, n);
  // Waiting comes after standard output is drained, since a child with more output than the pipe
  // holds cannot exit until someone reads it.
  const int status = process->wait();
  // Drops a single line break, so a second one would still show up as a difference. The empty
  // check is needed because back() on an empty string is undefined.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {status, out};
}

TEST(TimelineTool, AnswersAndFailureObjects) {
  struct Case {
    const char* operation;
    const char* input;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"retime_time", R"([2.5, [{"start": 2, "end": 3, "extra_seconds": 0.5}]])", 0, "2.75"},
      {"retiming_sections", R"([10, [{"start": 2, "end": 3, "extra_seconds": 0.5}]])", 0,
       R"([{"start":0.0,"end":2.0,"extra_seconds":0.0},{"start":2.0,"end":3.0,"extra_seconds":0.5},{"start":3.0,"end":10.0,"extra_seconds":0.0}])"},
      {"schedule", R"([[{"id": 1, "start": 0, "end": 2, "actual_duration": 2.0, "x": [1]}], 10])", 0,
       R"([{"id":1,"start":0.0,"end":1.9000000000000001,"actual_duration":2.0,"x":[1],"speed":1.0526315789473684,"timing_group":0,"deadline":3.5,"gap_before":0.0}])"},
      // The optional speed limit is the third argument.
      {"schedule", R"([[{"id": 1, "start": 0, "end": 1, "actual_duration": 1.17}], 1])", 0,
       R"([{"id":1,"start":0.0,"end":0.9,"actual_duration":1.17,"speed":1.2999999999999998,"timing_group":0,"deadline":1.0,"gap_before":0.0}])"},
      {"schedule", R"([[{"id": 1, "start": 0, "end": 1, "actual_duration": 1.17}], 1, 1.2])", 1,
       R"({"error":"PlanningError","code":"SPEECH_TOO_LONG","segments":[{"id":1,"start":0,"end":1,"actual_duration":1.17}]})"},
      {"schedule", R"([[{"id": 1, "start": 0, "end": 1, "actual_duration": 1, "audio_task_id": 1}], 10])", 1,
       R"({"error":"MissingField","message":"missing field \"audio_task_start\""})"},
      {"spoken_bounds", R"([{"actual_duration": 2.0, "audio_quality": {"speech_start": 0.25}}])", 0, "[0.25,2.0,1.75]"},
      {"spoken_bounds", R"([{"actual_duration": true}])", 1, R"({"error":"InvalidValue","message":"invalid finite number"})"},
      {"deviation", R"([{"duration_match": {"target_seconds": 2.0}, "actual_duration": 2.0}])", 0, "null"},
      {"sections", R"([10, [{"start": 3, "end": 2, "extra_seconds": 0.5}]])", 1,
       R"({"error":"InvalidValue","message":"Invalid monotonic video map"})"},
      {"reference_window", R"([[{"start": 0, "end": 6}, {"start": 6.5, "end": 12}]])", 0, "[0.0,12.0]"},
      {"validate_fitted_plan", R"([[], {"timing_version": 4}])", 0, "null"},
      {"audio_quality.schedule", R"([[{"start": 0, "end": 1, "actual_duration": 0}], 10])", 1,
       R"({"error":"ClientError","code":"INVALID_TIMELINE","message":"配音时间轴或实际时长无效"})"},
      {"verified_plan", R"([[], 10, {"timing_version": 5}])", 1,
       R"({"error":"ClientError","code":"INVALID_TIMELINE","message":"配音时间清单版本不匹配，请更新客户端"})"},
      // Non-finite numbers are read and written as NaN, Infinity and -Infinity.
      {"retime_time", R"([NaN, []])", 0, "NaN"},
      {"retime_time", R"([-Infinity, []])", 0, "-Infinity"},
      {"retiming_sections", R"([10, [{"start": 0, "end": 2, "extra_seconds": NaN}]])", 1,
       R"({"error":"PlanningError","code":"INVALID_TIMELINE","segments":[]})"},
      {"schedule", R"([[{"start": 0, "end": Infinity, "actual_duration": 1, "note": "NaN \"Infinity"}], 10])", 1,
       R"({"error":"PlanningError","code":"INVALID_TIMELINE","segments":[{"start":0,"end":Infinity,"actual_duration":1,"note":"NaN \"Infinity"}]})"},
      {"retime_time", R"([true, []])", 1, R"({"error":"InvalidValue","message":"value is not a number"})"},
      {"retime_time", R"({"value": 1})", 1, R"({"error":"InvalidValue","message":"arguments must be a JSON array"})"},
      {"mapped", "[1]", 1, R"({"error":"InvalidValue","message":"timeline mapped takes [value, windows]"})"},
  };
  // The table pairs related outcomes. The 1.17 second segment ends at 0.9 and so needs a speed of
  // 1.17 / 0.9, about 1.3; with 1.2 as the third argument the same segment is SPEECH_TOO_LONG.
  // Answers print recomputed times as 0.0, while a failure object repeats the segment as it was
  // given, with a plain 0.
  for (const auto& c : cases) {
    const ToolRun run = run_tool(c.operation, c.input);
    EXPECT_EQ(run.status, c.status) << c.operation << " " << c.input;
    EXPECT_EQ(run.out, c.output) << c.operation << " " << c.input;
  }
}

TEST(TimelineTool, MatchedPlanFailureCarriesTheReport) {
  const ToolRun run = run_tool("matched_plan",
                           R"([[{"id": 1, "duration_match": {"start": 10, "end": 12, "target_seconds": 2}, "actual_duration": 1.2}], 100])");
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 matches only at the very start, so this is a prefix test. The speech
  // lasts 1.2 seconds against a target of 2.
  EXPECT_EQ(run.out.rfind(R"({"error":"PlanningError","code":"SPEECH_TOO_SHORT","segments":[{"id":1,)", 0), 0u) << run.out;
  // Only the opening of the report is fixed here; the contents of its units are left open.
  EXPECT_NE(run.out.find(R"(,"report":{"valid":false,"error_code":"SPEECH_TOO_SHORT","units":[)"), std::string::npos) << run.out;
}

TEST(TimelineTool, UnknownOperationIsAUsageError) {
  EXPECT_EQ(run_tool("no_such_operation", "[]").status, 2);
  // A known operation with broken JSON still answers with a failure object on standard output.
  EXPECT_EQ(run_tool("plan", "[").out.rfind(R"({"error":"InvalidJson")", 0), 0u);
}

TEST(TimelineTool, HostileArgumentsAreRefusedOrReadInLinearTime) {
  std::string deep = "[";
  // Builds 50,000 objects nested inside one another, each with a second key after the nested
  // value, so the parser has to come back to every level.
  for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 50000; ++i) deep += ",\"b\":2}";
  deep += ", []]";
  const ToolRun refused = run_tool("retime_time", deep);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.rfind(R"({"error":"InvalidJson")", 0), 0u) << refused.out.substr(0, 200);
  // The message must name the depth limit, which tells this refusal apart from an ordinary syntax
  // error.
  EXPECT_NE(refused.out.find("deeper than 512"), std::string::npos) << refused.out.substr(0, 200);
  // A word that is not one of the three non-finite names, in either spelling, is no number.
  EXPECT_EQ(run_tool("retime_time", "[Inf, []]").out.rfind(R"({"error":"InvalidJson")", 0), 0u);
  // As a quoted string this parses, so the refusal comes from the check on the value and not from
  // the parser.
  EXPECT_EQ(run_tool("retime_time", R"(["\u0001non-finite:Foo", []])").out,
            R"({"error":"InvalidValue","message":"value is not a number"})");
  // The explicit length of 10 keeps the zero byte and the bracket after it. Without it the string
  // would end at the zero byte and the tool would receive a valid list.
  EXPECT_EQ(run_tool("retime_time", std::string("[1, []]\n\0[", 10)).out.rfind(R"({"error":"InvalidJson")", 0), 0u);
  // 200,000 keys in one argument object: read in linear time.
  std::string wide = "[5, [{\"start\": 0, \"end\": 1, \"extra_seconds\": 0";
  // The keys are all distinct, so a parser that searched the earlier keys for each new one would
  // do quadratic work.
  for (int i = 0; i < 200000; ++i) wide += ",\"k" + std::to_string(i) + "\":1";
  wide += "}]]";
  const ToolRun read = run_tool("retime_time", wide);
  // retime_time accepts a window with 0 extra seconds, which retiming_sections refuses.
  EXPECT_EQ(read.status, 0) << read.out.substr(0, 200);
}

}  // namespace
