/*
 * Maps a timing version to one of three stateless objects, through which composition gets its
 * plan, fitted check, subtitles and sections. The base class holds the common behaviour and passes
 * the work to the verification and timeline functions; the derived classes override only where
 * their version differs. The plan comes first, since its windows are what the later calls for
 * subtitles and sections work from.
 */
#include "timing/timing.hpp"

#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/records.hpp"
#include "timeline/timeline.hpp"
#include "timing/verification.hpp"

namespace dubloom::timing {

VerifiedPlan TimingVersion::plan(const Json& clips, const Json& source_duration,
                                 const std::optional<Json>& manifest) const {
  // Both branches return the same kind of record, so the rest does not depend on where the plan
  // came from.
  Json plan = manifest ? verified_plan(clips, source_duration, *manifest) : video_plan(clips, source_duration);
  VerifiedPlan out;
  // Missing windows mean no retiming and become an empty list, whereas a missing duration or
  // segment list throws from at().
  out.windows = plan.value("retiming", Json::array());
  out.output_duration = plan.at("output_duration");
  out.segments = std::move(plan.at("segments"));
  return out;
}

Json TimingVersion::subtitle_segments(const Json& subtitles, const VerifiedPlan& plan, bool from_manifest) const {
  // Without a manifest the subtitles still carry source times, so they are moved by the plan's
  // windows. With one they are returned unchanged, as is an empty or missing list.
  if (subtitles.is_array() && !subtitles.empty() && !from_manifest)
    return timeline::retime_segments(subtitles, plan.windows);
  return subtitles;
}

void TimingVersion::check_fitted(const Json&, const Json&) const {}

Json TimingVersion::subtitles(const Json& fitted, const Json& subtitle_segments, const Json& output_duration) const {
  // With no subtitles to time, the fitted segments serve as their own subtitles, each finding its
  // timing by its own id.
  return subtitle_timeline(fitted, subtitle_segments.is_array() && !subtitle_segments.empty() ? subtitle_segments : fitted,
                           output_duration);
}

Json TimingVersion::sections(double source_duration, const Json& windows) const {
  return timeline::retiming_sections(source_duration, windows);
}

namespace {

// Grouped lines at one speed each, the picture extended locally where a group does not fit.
class GroupedTiming : public TimingVersion {
 public:
  int number() const override { return timeline::TIMING_VERSION; }
};

// Fixed groups near their source anchors; clips may slow down, the fitted plan must still
// match the source speech, and the extended picture is interpolated to a steady rate.
class DurationMatchedTiming : public TimingVersion {
 public:
  int number() const override { return duration_timeline::VERSION; }
  bool slows_down() const override { return true; }
  // The report is dropped; the check acts only through the ClientError it throws.
  void check_fitted(const Json& fitted, const Json& manifest) const override { validate_fitted_plan(fitted, manifest); }
  PictureRetiming picture() const override { return PictureRetiming::interpolated_offsets; }
};

// Every unit on its own window; the picture is extended section by section.
class RelaxedTiming : public TimingVersion {
 public:
  int number() const override { return relaxed_timeline::VERSION; }
  // Rows are built from the fitted clips alone; the separate subtitle list and the output duration
  // are not used.
  Json subtitles(const Json& fitted, const Json&, const Json&) const override { return relaxed_timeline::subtitles(fitted); }
  Json sections(double source_duration, const Json& windows) const override {
    return relaxed_timeline::sections(source_duration, windows);
  }
  PictureRetiming picture() const override { return PictureRetiming::sections; }
};

}  // namespace

const TimingVersion& timing_of_version(const Json& timing_version) {
  // Function-local statics live until the program ends, so callers may keep the returned
  // reference. The objects hold no data, so sharing them is harmless.
  static const GroupedTiming grouped;
  static const DurationMatchedTiming matched;
  static const RelaxedTiming relaxed;
  static const TimingVersion* const versions[] = {&grouped, &matched, &relaxed};
  // A value that is missing, null or a string skips the search and falls back to the grouped
  // version, like an unknown number.
  if (timing_version.is_number())
    for (const TimingVersion* version : versions)
      if (timeline::same_value(timing_version, version->number())) return *version;
  return grouped;
}

const TimingVersion& timing_of(const std::optional<Json>& manifest) {
  const Json* value = manifest && manifest->is_object() ? timeline::find_field(*manifest, "timing_version") : nullptr;
  return timing_of_version(value ? *value : Json());
}

}  // namespace dubloom::timing
