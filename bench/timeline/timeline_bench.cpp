// Planning on large inputs, one core: prints the time per call (best and median of several
// runs) and, for the scheduler-driven planner, how the cost grows with the number of units.
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using dubloom::Json;

namespace {

struct Timing {
  double best_ms, median_ms;
};

Timing measure(const std::function<void()>& call, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

void report(const std::string& name, const Timing& t, const std::string& outcome) {
  std::printf("%-58s best %8.2f ms  median %8.2f ms  (%s)\n", name.c_str(), t.best_ms, t.median_ms, outcome.c_str());
}

Json speech(const std::string& id, double start, double end, double clip, int speaker) {
  return {{"id", id},   {"text", "line " + id}, {"start", start}, {"end", end}, {"actual_duration", clip},
          {"speaker_id", speaker}, {"audio_key", "speech/" + id + ".wav"}, {"input_digest", "digest-" + id}};
}

// Pairs A [5k, 5k + 2] and B [5k + 2.1, 5k + 4] of two speakers; `failing` of the A lines,
// spread evenly, carry a 3.6 s clip that needs a bisected extension of 0.572 s.
Json version4_units(int units, int failing) {
  Json out = Json::array();
  const int pairs = units / 2;
  for (int k = 0; k < pairs; ++k) {
    const bool long_line = failing > 0 && k % (pairs / failing) == 0 && k / (pairs / failing) < failing;
    out.push_back(speech("a" + std::to_string(k), 5.0 * k, 5.0 * k + 2, long_line ? 3.6 : 1.9, 1));
    out.push_back(speech("b" + std::to_string(k), 5.0 * k + 2.1, 5.0 * k + 4, 1.9, 2));
  }
  return out;
}

std::string local_plan_outcome(const Json& units, double total) {
  try {
    const Json plan = dubloom::timeline::local_video_plan(units, total);
    return "plan with " + std::to_string(plan["retiming"].size()) + " windows";
  } catch (const dubloom::timeline::PlanningError& e) {
    return e.code() + " naming " + std::to_string(e.segments().size()) + " unit(s)";
  }
}

// Fixed groups of five sentences: [12g + 2j, 12g + 2j + 1.8], pauses of 0.2 s, a 2.2 s pause
// after each group; every fifth group's clips are too long for their window.
Json version6_rows(int groups) {
  Json out = Json::array();
  for (int g = 0; g < groups; ++g) {
    const double window_start = 12.0 * g;
    const double window_end = window_start + 9.8;
    Json members = Json::array();
    for (int j = 0; j < 5; ++j) members.push_back("s" + std::to_string(g) + "_" + std::to_string(j));
    for (int j = 0; j < 5; ++j) {
      const double start = window_start + 2.0 * j;
      const double end = start + 1.8;
      Json row = speech("u" + std::to_string(g) + "_" + std::to_string(j), start, end, g % 5 == 0 ? 2.3 : 1.7, 1);
      row["duration_match"] = {{"start", start}, {"end", end}, {"target_seconds", end - start}};
      row["timing_plan_id"] = "plan";
      row["window_id"] = "w" + std::to_string(g);
      row["window_start"] = window_start;
      row["window_end"] = window_end;
      row["window_deadline"] = window_end;
      row["window_pause_seconds"] = 0.8;
      row["window_budget_seconds"] = (window_end - window_start) - 0.8;
      row["window_members"] = members;
      row["window_source_id"] = members[j];
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Units [5i, 5i + 2] with clips from 1.5 s to 2.9 s: about half of them need a window.
Json version7_units(int units) {
  Json out = Json::array();
  for (int i = 0; i < units; ++i) out.push_back(speech(std::to_string(i), 5.0 * i, 5.0 * i + 2, 1.5 + 0.1 * (i % 15), 1));
  return out;
}

}  // namespace

int main() {
  std::printf("timeline planning benchmarks (one core)\n");

  // The case, one that succeeds under the 10 s cap, and the growth with the units at a
  // fixed number of failing groups (the same number of scheduler runs).
  for (const auto& [units, failing] : {std::pair{2000, 60}, std::pair{2000, 17}, std::pair{1000, 8}, std::pair{2000, 8},
                                       std::pair{4000, 8}, std::pair{8000, 8}}) {
    const Json input = version4_units(units, failing);
    const double total = 2.5 * units;
    const std::string outcome = local_plan_outcome(input, total);
    report("local_video_plan: " + std::to_string(units) + " units, " + std::to_string(failing) + " failing groups",
           measure([&] { local_plan_outcome(input, total); }, 7), outcome);
  }

  {
    const Json rows = version6_rows(1000);
    const double total = 12.0 * 1000;
    const Json report_json = dubloom::duration_timeline::inspect_plan(rows, total);
    report("inspect_plan: 5000 units in 1000 fixed groups",
           measure([&] { dubloom::duration_timeline::inspect_plan(rows, total); }, 7),
           std::string(report_json["valid"].get<bool>() ? "valid" : "refused units") + ", " +
               std::to_string(report_json["plan"]["retiming"].size()) + " windows");
  }

  for (int units : {5000, 20000}) {
    const Json input = version7_units(units);
    const double total = 5.0 * units;
    const Json plan = dubloom::relaxed_timeline::plan(input, total);
    report("plan: " + std::to_string(units) + " units",
           measure([&] { dubloom::relaxed_timeline::plan(input, total); }, 7),
           std::to_string(plan["retiming"].size()) + " windows");
  }
  return 0;
}
