// The Linux reading behind compute_threads(), on a file tree given by its root (normally "/"),
// so that tests can hand it trees of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace dubloom::platform {

struct CpuLimits {
  int cpus = 0;                  // CPUs the process may run on
  int cores = 0;                 // distinct physical cores among them
  std::optional<double> quota;   // CPUs' worth of time the cgroups allow; none when unlimited
};

// Cores from <root>/sys/devices/system/cpu/cpuN/topology (CPUs that share a core_cpus_list, or
// thread_siblings_list on older kernels, are one core; a CPU without either is a core of its
// own); the quota from the process's cgroups (<root>/proc/self/cgroup located through
// <root>/proc/self/mountinfo; cgroup v2 cpu.max or v1 cpu.cfs_quota_us / cpu.cfs_period_us), the
// smallest along the path from the process's cgroup up to the mount.
CpuLimits read_cpu_limits(const std::filesystem::path& root, const std::vector<int>& allowed_cpus);

// max(1, min(cores, ceil(quota))).
int threads_for(const CpuLimits& limits);

}  // namespace dubloom::platform
