// Stands in for ffmpeg or ffprobe under the benchmark's application root: runs the real tool
// (real/<own name> beside this program) with the same arguments and standard streams, waits
// for it and appends one line to times.log beside this program:
//   <name> <start ns> <end ns> <user s> <system s> <peak RSS KiB> <exit status>
// (CLOCK_MONOTONIC, the benchmark's own clock). The exit status is passed on.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int, char** argv) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const std::string real = (self.parent_path() / "real" / name).string();
  const long long start = now_ns();
  const pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  const long long end = now_ns();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[256];
  const int size = std::snprintf(line, sizeof line, "%s %lld %lld %.6f %.6f %ld %d\n", name.c_str(), start, end,
                                 usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                                 usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, usage.ru_maxrss, code);
  const int log = open((self.parent_path() / "times.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    if (write(log, line, static_cast<std::size_t>(size)) < 0) {
    }
    close(log);
  }
  return code;
}
