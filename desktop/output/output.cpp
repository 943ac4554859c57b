#include "output/output.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/failure.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/pending_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace dubloom::output {

namespace fs = std::filesystem;

namespace {

const char* const MISSING = "本机成片不存在，可能已另存为或被移动";
const char* const SAME_FILE = "请选择本地任务目录以外的保存位置";
const char* const EXISTS = "目标文件已存在，请选择其他名称，已有文件不会被覆盖";
const char* const FAILED = "另存为失败，原成片已保留，请检查磁盘空间和目录权限";
// Copies in progress in the destination folder, hidden from the user.
const char* const HIDDEN_PREFIX = ".dubloom-saving-";
const char* const SOURCE_KEPT = "成片已保存到目标位置，但原位置文件删除失败，请手动清理原成片";

// The position of a name's extension: the last "." when it is neither the first nor the last
// character, else npos.
std::size_t extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

// Fills the buffer as far as the file allows; fewer bytes only at its end.
std::size_t read_chunk(std::FILE* file, char* buffer, std::size_t size) {
  const std::size_t n = std::fread(buffer, 1, size, file);
  if (n < size && std::ferror(file)) throw std::system_error(EIO, std::generic_category(), "read");
  return n;
}

}  // namespace

std::string suggested_name(std::string_view title) {
  std::string name = title.empty() ? std::string("视频") : std::string(title);
  if (const auto slash = name.find_last_of(platform::path_separators()); slash != std::string::npos)
    name = name.substr(slash + 1);
  if (const auto dot = extension_dot(name); dot != std::string::npos) name.resize(dot);
  for (auto& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name + "_译制.mp4";
}

fs::path with_mp4_extension(const fs::path& chosen) {
  const std::string name = path_text(chosen.filename());
  const auto dot = extension_dot(name);
  if (dot != std::string::npos && ascii_lower(name.substr(dot)) == ".mp4") return chosen;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return chosen.parent_path() / utf8_path(stem + ".mp4");
}

fs::path move_result(const fs::path& source, const fs::path& destination, const StageObserver& observe) {
  std::error_code ec;
  if (fs::symlink_status(source, ec).type() != fs::file_type::regular) throw ClientError(MISSING);
  if (platform::same_path(platform::resolved_path(source), platform::resolved_path(destination)))
    throw ClientError(SAME_FILE);
  const auto at = [&](SaveStage stage) {
    if (observe) observe(stage);
  };

  try {
    // Any entry of that name, a dangling link included, is the user's and stays.
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) throw ClientError(EXISTS);
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    platform::remove_abandoned(folder, HIDDEN_PREFIX);
    const platform::File in = platform::File::open_input(source);
    // The copy has no name in the folder (or a hidden one) until it is complete and verified.
    platform::PendingFile copy(folder, HIDDEN_PREFIX);
    at(SaveStage::created);
    std::vector<char> buffer(COPY_CHUNK);
    Sha256 written;
    for (;;) {
      const auto n = read_chunk(in.stream(), buffer.data(), buffer.size());
      if (n == 0) break;
      written.update(buffer.data(), n);
      copy.write(buffer.data(), n);
      at(SaveStage::copying);
    }
    copy.sync();
    at(SaveStage::synced);
    Sha256 read_back;
    for (std::uint64_t offset = 0;;) {
      const auto n = copy.read_at(offset, buffer.data(), buffer.size());
      if (n == 0) break;
      read_back.update(buffer.data(), n);
      offset += n;
    }
    if (read_back.hex() != written.hex())
      throw std::system_error(EIO, std::generic_category(), "the copy reads back differently");
    at(SaveStage::verified);
    if (!copy.publish(destination)) throw ClientError(EXISTS);
    at(SaveStage::published);
  } catch (const ClientError& e) {
    if (e.message() == EXISTS) throw;
    throw ClientError(FAILED, "CLIENT_ERROR", failure_cause(std::current_exception()));
  } catch (...) {
    throw ClientError(FAILED, "CLIENT_ERROR", failure_cause(std::current_exception()));
  }
  if (!fs::remove(source, ec) || ec) throw ClientError(SOURCE_KEPT);
  return destination;
}

}  // namespace dubloom::output
