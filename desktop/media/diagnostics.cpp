// Classifying failed FFmpeg runs and the media diagnostic log.
#include "media/media.hpp"

#include "common/diagnostic_log.hpp"
#include "common/full_disk.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LOGGED_CHARACTERS = 12000;

struct Rule {
  std::vector<std::string_view> phrases;
  const char* message;
  const char* code;
};

const char* const DECODE_MESSAGE =
    "原视频音视频数据无法正常解码，可能已损坏或未完整下载。请重新获取或重新导出原视频后重试；"
    "未继续上传不完整素材。";

const std::array<Rule, 3> RULES = {{
    {{"no space left on device"}, NO_SPACE_MESSAGE, NO_SPACE_CODE},
    {{"permission denied", "operation not permitted"},
     "媒体文件读写被拒绝，请检查原视频和输出目录的访问权限", "MEDIA_PERMISSION"},
    {{"error submitting packet to decoder", "decoding error", "invalid data found when processing input",
      "moov atom not found"},
     DECODE_MESSAGE, "MEDIA_DECODE_FAILED"},
}};

// Decoders whose own messages end a run under -xerror when the stream they decode is
// damaged. FFmpeg 5.1 stops on the first decoder error there without printing any of the
// phrases above, only the decoder's line ("[aac @ 0x…] channel element 1.3 is not
// allocated"). PCM is left out: its encoder shares the decoder's name and writes the
// extracted track.
const std::string_view DECODERS[] = {
    "aac", "aac_fixed", "aac_latm", "ac3", "ac3_fixed", "eac3", "mp1", "mp1float", "mp2",
    "mp2float", "mp3", "mp3float", "mp3adu", "mp3adufloat", "mp3on4", "mp3on4float", "opus",
    "libopus", "vorbis", "libvorbis", "flac", "alac", "ape", "dca", "truehd", "mlp", "wmav1",
    "wmav2", "wmapro", "wmalossless", "wmavoice", "amrnb", "amrwb", "libopencore_amrnb",
    "libopencore_amrwb", "cook", "atrac3", "atrac3plus", "ra_144", "ra_288", "sipr", "tak",
    "tta", "wavpack", "als", "qdm2", "gsm", "gsm_ms", "nellymoser", "speex", "libspeex",
    "dolby_e", "adpcm_ima_qt", "adpcm_ms", "adpcm_ima_wav",
};


bool has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// A line "[<decoder> @ 0x<hex>] <message>" of one of the decoders above.
bool decoder_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  const auto at = line.find(" @ 0x");
  if (at == std::string_view::npos) return false;
  const auto name = line.substr(1, at - 1);
  std::size_t i = at + 5;
  const std::size_t digits = i;
  while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits || i >= line.size() || line[i] != ']') return false;
  if (i + 2 > line.size() || line[i + 1] != ' ' || i + 2 == line.size()) return false;
  return std::find(std::begin(DECODERS), std::end(DECODERS), name) != std::end(DECODERS);
}

// A run stopped with status 1 at the first error (-xerror) whose error output names a
// decoder's own failure. A missing file, a bad option or a write failure never shows as a decoder's
// line, and the space and permission rules come first.
bool decoder_failure(std::string_view joined, int status, const std::vector<std::string>& args) {
  // FFmpeg leaves with status 1 when -xerror stops it.
  if (status != 1 || std::find(args.begin(), args.end(), "-xerror") == args.end()) return false;
  std::size_t from = 0;
  while (from < joined.size()) {
    auto end = joined.find('\n', from);
    if (end == std::string_view::npos) end = joined.size();
    auto line = joined.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (decoder_line(line)) return true;
    from = end + 1;
  }
  return false;
}

struct Classified {
  std::string code;
  std::string message;
};

Classified classify_tail(std::string_view joined, int status, const std::vector<std::string>& args) {
  const std::string lowered = ascii_lower(joined);
  for (const auto& rule : RULES)
    if (std::any_of(rule.phrases.begin(), rule.phrases.end(),
                    [&](std::string_view phrase) { return has(lowered, phrase); }))
      return {rule.code, rule.message};
  if (decoder_failure(joined, status, args)) return {"MEDIA_DECODE_FAILED", DECODE_MESSAGE};
  return {"MEDIA_FAILED", "本地媒体处理失败（FFmpeg退出码：" + std::to_string(status) +
                              "），请查看本机 DubLoom 媒体诊断日志"};
}

std::string join(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += line;
  return joined;
}

void write_entry(const std::string& code, int status, const std::string& sanitized) {
  // Composition fits clips with several FFmpeg runs at once: one entry at a time.
  static std::mutex writing;
  std::lock_guard<std::mutex> guard(writing);
  std::string entry = diagnostic_log::utc_now() + ' ' + code + " exit=" + std::to_string(status) + '\n';
  entry += diagnostic_log::last_characters(sanitized, LOGGED_CHARACTERS);
  entry += '\n';
  diagnostic_log::append(log_path(), "media.previous.log", entry);
}

}  // namespace

std::string sanitize(std::string_view text, const std::vector<std::string>& args) {
  std::string out = diagnostic_log::replace_addresses(text, "[媒体地址]");
  std::vector<const std::string*> paths;
  for (const auto& arg : args)
    if (!arg.empty() && utf8_path(arg).is_absolute()) paths.push_back(&arg);
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const auto* path : paths) diagnostic_log::replace_all(out, *path, "[本地文件]");
  const std::string home = path_text(platform::home_directory());  // UTF-8, as FFmpeg writes names
  if (!home.empty() && home != "/") diagnostic_log::replace_all(out, home, "[用户目录]");
  return out;
}

fs::path log_path() { return platform::log_directory() / "media.log"; }

ClientError media_error(const std::vector<std::string>& tail, int status,
                        const std::vector<std::string>& args) {
  const std::string joined = join(tail);
  auto [code, message] = classify_tail(joined, status, args);
  ClientError error(message, code);
  try {
    write_entry(code, status, sanitize(joined, args));
  } catch (...) {
    // The log is best-effort: it never changes the error.
  }
  return error;
}

ClientError media_error(const std::vector<std::string>& tail, int status, const Args& args) {
  return media_error(tail, status, texts(args));
}

}  // namespace dubloom::media
