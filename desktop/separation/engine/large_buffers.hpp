// Where the tensor runtime's large CPU buffers come from while a separation runs.
#pragma once

namespace dubloom::separation::engine {

// While one of these exists, every CPU tensor buffer of 2 MiB or more is a memory mapping of its
// own, backed by huge pages where the system allows; a freed one waits for the next request it
// can hold while the waiting ones total at most 320 MiB, and is unmapped otherwise. Smaller buffers
// come from the runtime's allocator as before. The first scope installs this, the last one takes
// it out and unmaps what was kept; nested and concurrent scopes share it.
class LargeBufferScope {
 public:
  LargeBufferScope();
  ~LargeBufferScope();
  LargeBufferScope(const LargeBufferScope&) = delete;
  LargeBufferScope& operator=(const LargeBufferScope&) = delete;
};

}  // namespace dubloom::separation::engine
