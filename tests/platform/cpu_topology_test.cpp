// The threads for compute-bound work, read from trees laid out as Linux shows its processors and
// cgroups.
#include "platform/cpu_topology.hpp"
#include "platform/cpu_topology_linux.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <string>
#include <vector>

namespace dubloom::platform {
namespace {

using dubloom::testing::TempDir;
using dubloom::testing::write_file;

// In a mountinfo line the fourth field is the part of the filesystem that is mounted, the fifth is
// the mount point, and the filesystem type follows the lone dash.
const std::string V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Version 1 mounts controllers separately. The memory mount comes first, so taking the first
// cgroup line would miss the quota; the one listing cpu has to be found.
const std::string V1_MOUNTS =
    "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";

struct Case {
  const char* name;
  int cpus;                         // CPUs 0..cpus-1 exist in the tree
  std::vector<std::string> cores;   // each CPU's core_cpus_list; empty: no topology files
  std::vector<int> allowed;         // the affinity; empty: every CPU
  // An empty string means the file is not created at all, which is how a system without cgroup
  // information is laid out.
  std::string mountinfo, cgroup;    // proc/self/…
  std::map<std::string, std::string> files;  // further files under the root
  // Cores are counted from topology and affinity alone; the quota lowers only the threads. A quota
  // of 1.5 CPUs on eight cores therefore expects 8 and 2.
  int expected_cores;
  int expected_threads;
};

// The expected threads are the smaller of the cores and the quota divided by its period, rounded
// up, and at least one. 150000/100000 gives 2, 20000/100000 gives 1, and 1600000/100000 would be
// 16 but four cores leave 4. The period varies as well: 200000/50000 is 4.
TEST(CpuTopology, ThreadsFollowCoresAffinityAndQuota) {
  const std::vector<std::string> one_each = {"0", "1", "2", "3", "4", "5", "6", "7"};
  // CPUs n and n+4 share a core and carry the same list, so eight CPUs make four cores. Affinity
  // {0, 4} then covers one core and {0, 1} two.
  const std::vector<std::string> pairs = {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"};
  // The cgroup path is taken relative to the mounted part: with "/docker/abc" in both places
  // nothing remains, and cpu.max is read at the mount point itself. In mountinfo "\040" is the
  // octal escape for a space, so the folder on disk is "cgroup x".
  const Case cases[] = {
      {"one hardware thread per core, no limit", 8, one_each, {}, V2_MOUNT, "0::/\n",
       {{"sys/fs/cgroup/cpu.max", "max 100000\n"}}, 8, 8},
      {"two hardware threads per core count once", 8, pairs, {}, V2_MOUNT, "0::/\n", {}, 4, 4},
      {"affinity on both threads of one core", 8, pairs, {0, 4}, "", "", {}, 1, 1},
      {"affinity on two cores", 8, pairs, {0, 1}, "", "", {}, 2, 2},
      {"older kernels: thread_siblings_list", 4, {}, {}, "", "",
       {{"sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0-1\n"},
        {"sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "0-1\n"},
        {"sys/devices/system/cpu/cpu2/topology/thread_siblings_list", "2-3\n"},
        {"sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "2-3\n"}},
       2, 2},
      {"no topology: every CPU a core", 6, {}, {}, "", "", {}, 6, 6},
      {"cgroup v2 quota of 1.5 CPUs rounds up", 8, one_each, {}, V2_MOUNT, "0::/app.slice/job\n",
       {{"sys/fs/cgroup/app.slice/job/cpu.max", "150000 100000\n"}}, 8, 2},
      {"cgroup v2 quota on a parent holds for its children", 8, one_each, {}, V2_MOUNT, "0::/app.slice/job\n",
       {{"sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}, {"sys/fs/cgroup/app.slice/job/cpu.max", "max 100000\n"}},
       8, 3},
      {"the smallest quota along the path", 8, one_each, {}, V2_MOUNT, "0::/a/b\n",
       {{"sys/fs/cgroup/a/cpu.max", "500000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}}, 8, 2},
      {"quota below one CPU still gives one thread", 8, one_each, {}, V2_MOUNT, "0::/\n",
       {{"sys/fs/cgroup/cpu.max", "20000 100000\n"}}, 8, 1},
      {"quota above the cores leaves the cores", 4, one_each, {}, V2_MOUNT, "0::/\n",
       {{"sys/fs/cgroup/cpu.max", "1600000 100000\n"}}, 4, 4},
      {"container's own view: its cgroup is the mount", 8, one_each, {},
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/docker/abc\n",
       {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 8, 4},
      {"cgroup path outside the mount: the mount", 8, one_each, {}, V2_MOUNT, "0::/../elsewhere\n",
       {{"sys/fs/cgroup/cpu.max", "200000 50000\n"}}, 8, 4},
      {"malformed cpu.max is no limit", 8, one_each, {}, V2_MOUNT, "0::/\n",
       {{"sys/fs/cgroup/cpu.max", "lots\n"}}, 8, 8},
      {"cgroup v1 cfs quota", 8, one_each, {}, V1_MOUNTS, "5:memory:/svc\n4:cpu,cpuacct:/svc\n",
       {{"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
       8, 3},
      {"cgroup v1 quota -1 is no limit", 8, one_each, {}, V1_MOUNTS, "4:cpu,cpuacct:/\n",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8, 8},
      {"a mount point with an escaped space", 8, one_each, {},
       "30 23 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n", "0::/\n",
       {{"sys/fs/cgroup x/cpu.max", "100000 100000\n"}}, 8, 1},
      {"a quota and an affinity: the smaller", 8, pairs, {0, 1, 2, 3}, V2_MOUNT, "0::/\n",
       {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so a quota or topology file of one row cannot reach the next.
    TempDir root;
    std::vector<int> allowed = c.allowed;
    for (int cpu = 0; cpu < c.cpus; ++cpu) {
      // The test is on the case's own list, not on the growing copy, which would stop being empty
      // after CPU 0 and leave the others out.
      if (c.allowed.empty()) allowed.push_back(cpu);
      const auto topology = root.path() / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
      // The topology folder is made even when the row has no core lists, so those rows show a
      // folder lacking core_cpus_list, and thread_siblings_list can be added to it below.
      std::filesystem::create_directories(topology);
      if (!c.cores.empty()) write_file(topology / "core_cpus_list", c.cores[std::size_t(cpu)] + "\n");
    }
    std::filesystem::create_directories(root.path() / "proc/self");
    if (!c.mountinfo.empty()) write_file(root / "proc/self/mountinfo", c.mountinfo);
    if (!c.cgroup.empty()) write_file(root / "proc/self/cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((root.path() / path).parent_path());
      write_file(root.path() / path, text);
    }
    // The affinity is handed in beside the root, since it is not among the files of the tree.
    const CpuLimits limits = read_cpu_limits(root.path(), allowed);
    // This is the size of the affinity, before threads are folded into cores and before any quota.
    EXPECT_EQ(limits.cpus, int(allowed.size()));
    EXPECT_EQ(limits.cores, c.expected_cores);
    EXPECT_EQ(threads_for(limits), c.expected_threads);
  }
}

// The running process: never more threads than CPUs it may use, at least one.
TEST(CpuTopology, TheMachinesOwnCountIsWithinItsCpus) {
  cpu_set_t set;
  // The mask is uninitialised until this call succeeds, so a failure has to end the test before
  // the bits are counted.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int threads = compute_threads();
  EXPECT_GE(threads, 1);
  // The exact number depends on the machine, so only bounds are checked. The upper one is this
  // thread's affinity, which may be smaller than the number of processors installed.
  EXPECT_LE(threads, CPU_COUNT(&set));
}

}  // namespace
}  // namespace dubloom::platform
