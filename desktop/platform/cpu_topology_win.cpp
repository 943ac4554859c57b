#include "platform/cpu_topology.hpp"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace dubloom::platform {
namespace {

// The processor groups the process may run on, with its affinity in each: the process's
// affinity mask when it lives in one group (or the system cannot say), every processor of its
// groups otherwise.
std::vector<GROUP_AFFINITY> process_affinity() {
  USHORT groups[64] = {};
  USHORT count = 64;
  if (!GetProcessGroupAffinity(GetCurrentProcess(), &count, groups) || count == 0) {
    groups[0] = 0;
    count = 1;
  }
  DWORD_PTR process_mask = 0, system_mask = 0;
  const bool masked = count == 1 && GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
                      process_mask != 0;
  std::vector<GROUP_AFFINITY> result;
  for (USHORT i = 0; i < count; ++i) {
    GROUP_AFFINITY affinity{};
    affinity.Group = groups[i];
    affinity.Mask = masked ? KAFFINITY(process_mask) : ~KAFFINITY(0);
    result.push_back(affinity);
  }
  return result;
}

// Cores with at least one logical processor the process may run on.
int usable_cores(const std::vector<GROUP_AFFINITY>& allowed) {
  DWORD length = 0;
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
  if (length == 0) return 0;
  std::vector<unsigned char> buffer(length);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, first, &length)) return 0;
  int cores = 0;
  for (DWORD offset = 0; offset < length;) {
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
    if (info->Size == 0) break;
    if (info->Relationship == RelationProcessorCore) {
      bool usable = false;
      for (WORD g = 0; g < info->Processor.GroupCount && !usable; ++g)
        for (const auto& a : allowed)
          if (a.Group == info->Processor.GroupMask[g].Group && (a.Mask & info->Processor.GroupMask[g].Mask)) usable = true;
      if (usable) ++cores;
    }
    offset += info->Size;
  }
  return cores;
}

// A job's cap on CPU time as CPUs' worth of time; 0 when there is none. Its rates are in
// hundredths of a percent of all the machine's processors.
double job_quota() {
  constexpr DWORD MIN_MAX_RATE = 0x10;  // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE: MinRate, MaxRate words
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) return 0;
  const DWORD flags = rate.ControlFlags;
  if (!(flags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) || (flags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED)) return 0;
  DWORD cap = 0;
  if (flags & MIN_MAX_RATE) cap = HIWORD(rate.CpuRate);
  else if (flags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) cap = rate.CpuRate;
  if (cap == 0) return 0;
  return double(cap) / 10000.0 * double(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace

int compute_threads() {
  int threads = usable_cores(process_affinity());
  if (threads < 1) threads = int(std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
  if (double quota = job_quota(); quota > 0) threads = std::min(threads, int(std::ceil(quota)));
  return std::max(1, threads);
}

}  // namespace dubloom::platform
