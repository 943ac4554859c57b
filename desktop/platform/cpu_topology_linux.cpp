/*
 * Works out a thread count from the CPUs the scheduler allows, the cores they belong to and the
 * CPU time the cgroups grant. affinity supplies the CPU numbers, read_cpu_limits turns them into
 * cores and adds the smallest quota found by cgroup_quota, and threads_for combines the two. Files
 * that are missing or unreadable count as no information: a CPU becomes its own core, a cgroup
 * level sets no limit.
 */
#include "platform/cpu_topology.hpp"
#include "platform/cpu_topology_linux.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace dubloom::platform {
namespace {

namespace fs = std::filesystem;

// An empty or missing file gives nullopt, a blank line an empty string. Trailing blanks go, so
// that the text can be compared and parsed whole.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The whole text must be a number: "100us" stops after 3 of 5 characters and is refused, and
// stoll's exceptions for no digits or overflow also end as nullopt.
std::optional<long long> integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    long long value = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool octal(char c) { return c >= '0' && c <= '7'; }

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // All three digits must be present, otherwise the backslash is kept as it is. "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;         // the directory of the hierarchy shown at the mount point
  std::string mount_point;
};

// The cgroup v2 mount (controllers empty) or the v1 mount carrying the cpu controller.
std::optional<Mount> cgroup_mount(const fs::path& root, bool v2) {
  std::ifstream in(root / "proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // A varying number of optional fields precedes " - ", so the file system type and its options
    // can only be found by counting from there.
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto fields = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    if (v2 ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
    if (!v2) {
      // Compares whole names, since "cpuset" and "cpuacct" also begin with "cpu".
      auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    // Unescaping comes after the split, or a space within a path would break it into two fields.
    return Mount{unescaped(fields[3]), unescaped(fields[4])};
  }
  return std::nullopt;
}

// The directory of the process's cgroup under the mount: its path relative to the mount's root,
// or the mount itself when the path lies outside what is mounted (a container's own view).
fs::path cgroup_directory(const fs::path& root, const Mount& mount, const std::string& path) {
  // relative_path drops the leading slash; joining an absolute path would discard root.
  const fs::path base = root / fs::path(mount.mount_point).relative_path();
  // With a mount root of "/", "/a/b" becomes "a/b". With a mount root of "/a/b" it becomes ".",
  // and with "/x" it starts with "..", so both of these use the mount itself.
  fs::path relative = fs::path(path).lexically_relative(mount.root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return base;
  fs::path dir = base / relative;
  std::error_code error;
  return fs::is_directory(dir, error) ? dir : base;
}

// CPUs' worth of time one cgroup directory allows, none when unlimited or unreadable.
std::optional<double> level_quota(const fs::path& dir, bool v2) {
  if (v2) {
    auto line = first_line(dir / "cpu.max");
    if (!line) return std::nullopt;
    auto parts = split(*line, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    auto quota = integer(parts[0]), period = integer(parts[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // "150000 100000" allows 1.5 CPUs.
    return double(*quota) / double(*period);
  }
  auto quota_line = first_line(dir / "cpu.cfs_quota_us"), period_line = first_line(dir / "cpu.cfs_period_us");
  if (!quota_line || !period_line) return std::nullopt;
  auto quota = integer(*quota_line), period = integer(*period_line);
  // cgroup v1 writes -1 for no limit, which the sign test turns into nullopt.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return double(*quota) / double(*period);
}

std::optional<double> cgroup_quota(const fs::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  std::optional<double> smallest;
  while (std::getline(in, line)) {
    // "hierarchy-id:controllers:path"; cgroup v2 is "0::path".
    auto first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    if (!v2) {
      auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    }
    auto mount = cgroup_mount(root, v2);
    if (!mount) continue;
    const fs::path base = root / fs::path(mount->mount_point).relative_path();
    // A parent's limit also binds its children, so each level up to and including the mount is
    // read. The length test ends the climb even if dir never compares equal to base.
    for (fs::path dir = cgroup_directory(root, *mount, path);; dir = dir.parent_path()) {
      if (auto q = level_quota(dir, v2); q && (!smallest || *q < *smallest)) smallest = q;
      if (dir == base || dir == dir.parent_path() || dir.native().size() <= base.native().size()) break;
    }
  }
  return smallest;
}

std::vector<int> affinity() {
  // The kernel answers EINVAL when the set is smaller than its own CPU mask, so the size grows
  // fourfold from 1024 up to 1048576; another error ends the attempts.
  for (int count = 1024; count <= (1 << 20); count *= 4) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < count; ++cpu)
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
      CPU_FREE(set);
      return cpus;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  // Without a readable mask, CPUs are numbered from 0 up; hardware_concurrency may return 0, hence
  // the minimum of one.
  std::vector<int> cpus(std::max(1u, std::thread::hardware_concurrency()));
  for (std::size_t i = 0; i < cpus.size(); ++i) cpus[i] = int(i);
  return cpus;
}

}  // namespace

CpuLimits read_cpu_limits(const fs::path& root, const std::vector<int>& allowed_cpus) {
  CpuLimits limits;
  limits.cpus = int(allowed_cpus.size());
  std::set<std::string> cores;
  for (int cpu : allowed_cpus) {
    const fs::path topology = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    auto siblings = first_line(topology / "core_cpus_list");
    if (!siblings) siblings = first_line(topology / "thread_siblings_list");
    // CPUs 0 and 4 that both read "0,4" insert the same string and count as one core. The "cpu "
    // prefix keeps a fallback entry distinct from a sibling list such as "4".
    cores.insert(siblings && !siblings->empty() ? *siblings : "cpu " + std::to_string(cpu));
  }
  limits.cores = int(cores.size());
  limits.quota = cgroup_quota(root);
  return limits;
}

int threads_for(const CpuLimits& limits) {
  int threads = limits.cores;
  // A quota of 1.5 on 4 cores gives 2 threads. The cap of 1e6 is applied before the cast, because
  // converting a double too large for int is undefined.
  if (limits.quota) threads = std::min<int>(threads, int(std::min(1e6, std::ceil(*limits.quota))));
  return std::max(1, threads);
}

int compute_threads() { return threads_for(read_cpu_limits("/", affinity())); }

}  // namespace dubloom::platform
