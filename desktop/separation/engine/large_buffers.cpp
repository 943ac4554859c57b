// A forward pass allocates and frees a few hundred activations of up to tens of MB, about 6.5 GB
// in all per segment of the real network, while no more than about 230 MB of them are live at
// once. Left to the C library they were either unmapped and faulted in afresh by every pass
// (millions of page faults, a quarter of the CPU time in the kernel at 7 threads) or, kept in its
// heap, left holes that later requests could not fill: the heap grew to 600-800 MB above what was
// live, by a different amount from run to run. Here each is a mapping of whole huge pages
// (a fault per 2 MiB instead of per 4 KiB) and a freed one waits for the next request it can
// hold, which every pass after the first makes again; what waits is bounded, so the peak is the
// live buffers plus at most KEPT_BYTES.
#include "separation/engine/large_buffers.hpp"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <map>
#include <unordered_map>
#include <vector>

namespace dubloom::separation::engine {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;
constexpr std::size_t LARGE_BYTES = HUGE_PAGE_BYTES;
// Replayed from a trace of the real network's requests: with 320 MiB waiting at most and each
// request taking the smallest waiting buffer large enough, the passes after the first map almost
// nothing afresh and live + waiting peaks at about 430 MB (the largest ever live at once about
// 230 MB). Kept by exact length instead, 320 MiB still mapped about 1.5 GB afresh per segment.
constexpr std::size_t KEPT_BYTES = std::size_t(320) << 20;

struct State {
  std::mutex mutex;
  int scopes = 0;
  c10::Allocator* runtime = nullptr;  // the runtime's allocator, for small buffers
  c10::DeleterFnPtr runtime_deleter = nullptr;
  std::unordered_map<void*, std::size_t> mapped;  // every large buffer: its length
  std::multimap<std::size_t, void*> kept;         // freed ones waiting, by length
  std::size_t kept_bytes = 0;
};

// Never destroyed: buffers may still be freed while the program exits.
State& state() {
  static State* s = new State;
  return *s;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// A mapping of `length` bytes (whole huge pages) that starts on a huge page.
void* map_large(std::size_t length) {
  const std::size_t reserve = length + HUGE_PAGE_BYTES;
  void* base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = round_up(start, HUGE_PAGE_BYTES), end = start + reserve, used = aligned + length;
  if (aligned > start) munmap(base, aligned - start);
  if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
  void* data = reinterpret_cast<void*>(aligned);
  madvise(data, length, MADV_HUGEPAGE);  // a hint: without huge pages the mapping works as well
  return data;
}

// Frees a buffer handed out here: a large one waits or is unmapped, anything else goes back to
// the runtime's allocator.
void release(void* data) {
  State& s = state();
  std::size_t unmap = 0;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.mapped.find(data);
    if (it != s.mapped.end()) {
      const std::size_t length = it->second;
      if (s.scopes > 0 && s.kept_bytes + length <= KEPT_BYTES) {
        s.kept.emplace(length, data);
        s.kept_bytes += length;
        return;
      }
      s.mapped.erase(it);
      unmap = length;
    }
  }
  if (unmap) munmap(data, unmap);
  else if (s.runtime_deleter) s.runtime_deleter(data);
  else c10::free_cpu(data);
}

class LargeBufferAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t bytes) const override {
    State& s = state();
    const c10::Device cpu(c10::DeviceType::CPU);
    if (bytes < LARGE_BYTES) {
      // The runtime's own buffer, handed out with this allocator's deleter so that raw frees
      // through this allocator (the convolution library's scratch space) find their way back.
      c10::DataPtr small = s.runtime->allocate(bytes);
      void* data = small.get();
      if (small.get_context() == data && small.get_deleter() == s.runtime_deleter) {
        small.release_context();
        return {data, data, &release, cpu};
      }
      return small;
    }
    const std::size_t length = round_up(bytes, HUGE_PAGE_BYTES);
    {
      // The smallest waiting buffer that is large enough: its pages are in place already.
      std::lock_guard lock(s.mutex);
      auto it = s.kept.lower_bound(length);
      if (it != s.kept.end()) {
        void* data = it->second;
        s.kept_bytes -= it->first;
        s.kept.erase(it);
        return {data, data, &release, cpu};
      }
    }
    void* data = map_large(length);
    std::lock_guard lock(s.mutex);
    s.mapped.emplace(data, length);
    return {data, data, &release, cpu};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release; }
};

LargeBufferAllocator& allocator() {
  static LargeBufferAllocator a;
  return a;
}

}  // namespace

LargeBufferScope::LargeBufferScope() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.scopes++ > 0) return;
  s.runtime = c10::GetCPUAllocator();
  s.runtime_deleter = s.runtime->raw_deleter();
  c10::SetCPUAllocator(&allocator());
}

LargeBufferScope::~LargeBufferScope() {
  State& s = state();
  std::vector<std::pair<void*, std::size_t>> unmap;
  {
    std::lock_guard lock(s.mutex);
    if (--s.scopes > 0) return;
    c10::SetCPUAllocator(s.runtime);
    for (auto [length, data] : s.kept) {
      unmap.emplace_back(data, length);
      s.mapped.erase(data);
    }
    s.kept.clear();
    s.kept_bytes = 0;
  }
  for (auto [data, length] : unmap) munmap(data, length);
}

}  // namespace dubloom::separation::engine
