// What a checked file is once open, the same on every system: a C stream that it owns.
#include "platform/files.hpp"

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

}  // namespace dubloom::platform
