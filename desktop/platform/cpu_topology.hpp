// How many threads compute-bound work should use on this machine.
#pragma once

namespace dubloom::platform {

// One thread per physical core the process may run on (the hardware threads of one core count
// once: a second thread per core rarely pays for arithmetic-bound work), at most the processor
// time a container or job limit grants (rounded up), at least 1. Read from the operating system
// on every call.
int compute_threads();

}  // namespace dubloom::platform
