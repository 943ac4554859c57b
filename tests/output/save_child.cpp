// A save that dies: `save_child <source> <destination> <stage>` moves the result and ends the
// process outright (as a crash or Task Manager would) when the move reaches the stage
// (0 created, 1 copying, 2 synced, 3 verified, 4 published). Exits 3 if it never got there.
#include "output/output.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <filesystem>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const int stage = std::wcstol(argv[3], nullptr, 10);
  try {
    dubloom::output::move_result(std::filesystem::path(argv[1]), std::filesystem::path(argv[2]),
                                 [stage](dubloom::output::SaveStage at) {
                                   if (static_cast<int>(at) == stage) TerminateProcess(GetCurrentProcess(), 9);
                                 });
  } catch (...) {
  }
  return 3;
}
