// Loads the separation engine module on first use. The program itself never links the tensor
// runtime: only this loader, when a separation runs, brings the module and the runtime in.
#pragma once

#include "separation/engine_api.hpp"

#include <filesystem>
#include <memory>

namespace dubloom::separation {

struct EngineDeleter {
  dubloom_separation_engine_destroy_fn destroy = nullptr;
  void operator()(SeparationEngine* engine) const {
    if (engine && destroy) destroy(engine);
  }
};
using EnginePtr = std::unique_ptr<SeparationEngine, EngineDeleter>;

// A new engine from the module (loaded on the first call and kept for the rest of the
// process). Raises ClientError "MISSING_SEPARATION_RUNTIME" when the module, the tensor
// runtime it needs, its factory or a matching interface version is missing.
EnginePtr create_engine();

// The module file in use: the one set by set_engine_library, else ENGINE_MODULE_FILE beside
// the program when installed, or in <executable dir>/../lib in a build of the source tree;
// empty when it is not there.
std::filesystem::path engine_library();

// Uses this module file instead of the normal lookup (tests); an empty path restores it.
void set_engine_library(std::filesystem::path path);

}  // namespace dubloom::separation
