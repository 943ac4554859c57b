// Another process holding the model store's lock: `lock_holder <lock file>` takes the lock
// (waiting up to 5 s), prints "y" (or "n" when it did not get it) and holds it until its
// standard input ends.
#include "platform/file_lock.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto held = dubloom::platform::lock_file(std::filesystem::path(argv[1]), std::chrono::seconds(5));
  std::fputs(held ? "y\n" : "n\n", stdout);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
