// The final composition: the plan of the task's timing version (verified against the dubbed
// clips, or made here), the clips fitted to it, the subtitle files, the voice track, the mix
// over the retimed background and the encode of the retimed, subtitled picture into
// "final.mp4". The timing layer says what the plan's version needs; the media module runs the
// FFmpeg steps.
#pragma once

#include "common/json.hpp"
#include "media/media.hpp"

#include <filesystem>
#include <optional>

namespace dubloom::composition {

inline constexpr const char* FINAL_VIDEO = "final.mp4";
inline constexpr const char* FONT_FILE = "NotoSansCJK-Regular.ttc";

// Produces "final.mp4" in the task workspace from the silent picture, the separated
// background and the dubbed clips (the speech step's segments with "path"), following the
// timing manifest when given (else a plan made here). Every FFmpeg run reports into the one
// callback, which sees the whole composition as 0–99 percent. "final.mp4" appears only once
// the encode has completed; a failed or interrupted encode leaves none.
std::filesystem::path compose(const std::filesystem::path& workspace, const std::filesystem::path& silent,
                              const std::filesystem::path& background, const Json& clips, double source_duration,
                              const media::Progress& report, const std::optional<Json>& subtitles = std::nullopt,
                              const std::optional<Json>& manifest = std::nullopt);

}  // namespace dubloom::composition
