// The timing layer: what composition needs of a plan's timing version, one implementation
// each for versions 4, 6 and 7. Composition asks `timing_of(manifest)` and never tests a
// version number itself. To add a version: a planner module of its own below this one, a
// class in versions.cpp, its row in `timing_of`, and its checks in verified_plan.cpp.
#pragma once

#include "common/json.hpp"

#include <optional>

namespace dubloom::timing {

// A plan composition can follow: the timing manifest verified against the dubbed clips
// actually downloaded, or the version-4 plan made here when there is no manifest.
struct VerifiedPlan {
  Json segments;         // in plan order, each with the clip's "path"
  Json windows;          // the retiming windows, [] without
  Json output_duration;  // a JSON number: its kind is kept in the filter texts
};

// How the picture follows the retiming windows.
enum class PictureRetiming {
  offsets,              // timestamp offsets per window
  interpolated_offsets, // the offsets, then motion interpolation to a steady frame rate
  sections,             // each section cut and stretched on its own, then joined
};

class TimingVersion {
 public:
  virtual ~TimingVersion() = default;

  // The "timing_version" this implements.
  virtual int number() const = 0;
  // The plan for the measured clips (the speech step's segments with "path" and
  // "actual_duration"): the manifest verified against them, or, without a manifest, one
  // made here. Refusals: ClientError "INVALID_TIMELINE".
  virtual VerifiedPlan plan(const Json& clips, const Json& source_duration, const std::optional<Json>& manifest) const;
  // The subtitles to time when the manifest brings none of its own timing (the version-4 plan
  // made here retimes them by its windows).
  virtual Json subtitle_segments(const Json& subtitles, const VerifiedPlan& plan, bool from_manifest) const;
  // Whether a clip may play slower than written to fill its slot.
  virtual bool slows_down() const { return false; }
  // The check of the fitted clips against the manifest once they are fitted.
  virtual void check_fitted(const Json& fitted, const Json& manifest) const;
  // The timed subtitle rows on the output timeline.
  virtual Json subtitles(const Json& fitted, const Json& subtitle_segments, const Json& output_duration) const;
  // The retiming sections of the windows over the source: the background mix cuts by them.
  virtual Json sections(double source_duration, const Json& windows) const;
  // How the picture follows the windows (there are windows).
  virtual PictureRetiming picture() const { return PictureRetiming::offsets; }
};

// The implementation of the manifest's "timing_version" (a number); version 4 without a
// manifest, and for any other version (whose plan verification then refuses it).
const TimingVersion& timing_of(const std::optional<Json>& manifest);
// The same for a "timing_version" value on its own.
const TimingVersion& timing_of_version(const Json& timing_version);

}  // namespace dubloom::timing
