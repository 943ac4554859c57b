// What a checked file is once open, the same on every system: a C stream that it owns, and
// the small whole-file reads and writes made through it.
#include "platform/files.hpp"

#include <cerrno>
#include <utility>

namespace dubloom::platform {

File::File(File&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), size_(other.size_), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (stream_) std::fclose(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (stream_) std::fclose(stream_);
}

std::string read_small_file(const std::filesystem::path& path, std::uintmax_t max_size) {
  File file = File::open_input(path, max_size);
  std::string text(static_cast<std::size_t>(file.size()), '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.stream());
  if (got != text.size() && std::ferror(file.stream())) detail::fail_file(EIO, "cannot read", path);
  text.resize(got);  // shorter when the file shrank since it was opened; never longer
  return text;
}

void write_new_file(const std::filesystem::path& path, std::string_view text, bool sync) {
  File file = File::create(path);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size())
    detail::fail_file(errno ? errno : EIO, "cannot write", path);
  file.close(sync);
}

}  // namespace dubloom::platform
