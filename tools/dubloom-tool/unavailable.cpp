// The subsystems a build leaves out (the Windows build has no separation or transfer modules
// yet, and its media operations wait for a Windows FFmpeg): each answers with a failure object
// instead of an operation.
#include "tool.hpp"

namespace dubloom::tool {

namespace {

int unavailable(const char* subsystem) {
  return fail_message("Unavailable", std::string(subsystem) + " is not part of this build");
}

}  // namespace

int media(const Args&) { return unavailable("media"); }
int separation(const Args&) { return unavailable("separation"); }
int transfer(const Args&) { return unavailable("transfer"); }

}  // namespace dubloom::tool
