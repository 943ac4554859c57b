// Subtitle alignment: the timing manifest, computed with the same planners the client checks
// it with.
#include "steps.hpp"

#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"

namespace dubloom::cloud {

// Picks the planner by version: 7 returns the relaxed plan unchanged, 6 uses the matched plan, and
// any other number the local video plan. The last two are repacked under the same four keys.
// Planner exceptions leave as StepFailure.
Json align(const Json& segments, double duration, int version) {
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!(duration > 0)) throw StepFailure("任务缺少视频时长，无法对齐字幕");
  try {
    if (version == 7) return relaxed_timeline::plan(segments, duration);
    Json plan = version == 6 ? duration_timeline::matched_plan(segments, duration)
                             : timeline::local_video_plan(segments, duration);
    return {{"timing_version", version},
            {"planned_segments", plan["segments"]},
            {"retiming", plan["retiming"]},
            {"output_duration", plan["output_duration"]}};
  } catch (const timeline::PlanningError& error) {
    throw StepFailure(std::string("配音无法放入时间轴（") + error.what() + "）");
  } catch (const std::exception& error) {
    throw StepFailure(std::string("时间轴计算失败：") + error.what());
  }
}

}  // namespace dubloom::cloud
