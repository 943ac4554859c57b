// A small tmpfs mounted for one test: a full disk or a read-only place that is real, where
// the machine allows mounting (root); tests fall back to another way of failing otherwise.
#pragma once

#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace dubloom::testing {

class ScopedMount {
 public:
  // Mounts a tmpfs of the given size (bytes) at the directory, created when missing.
  ScopedMount(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return mounted_; }
  // Fills the mount with one file until no byte more fits: the next write fails with ENOSPC.
  void fill() const {
    std::FILE* file = std::fopen((at_ / ".filler").c_str(), "wb");
    if (!file) return;
    static const char block[4096] = {};
    std::setvbuf(file, nullptr, _IONBF, 0);
    while (std::fwrite(block, 1, sizeof block, file) == sizeof block) {
    }
    while (std::fwrite(block, 1, 1, file) == 1) {
    }
    std::fclose(file);
  }
  // Makes the mount read-only (files stay readable, nothing can be created or removed).
  bool read_only() {
    return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace dubloom::testing
