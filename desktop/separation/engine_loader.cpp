#include "separation/engine_loader.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "media/root.hpp"
#include "platform/paths.hpp"
#include "platform/shared_library.hpp"

#include <map>
#include <mutex>
#include <string>

namespace dubloom::separation {

namespace fs = std::filesystem;

namespace {

// Guards library_override and loaded. It is not recursive, so find_library takes no lock itself
// and relies on its callers to hold this one.
std::mutex loader_lock;
fs::path library_override;
// Modules stay loaded once loaded: the tensor runtime does not survive being unloaded, and
// exceptions thrown from the module must stay valid.
std::map<fs::path, std::unique_ptr<platform::SharedLibrary>> loaded;

// The user is told the same whatever went wrong; the cause says which way loading failed.
[[noreturn]] void missing_runtime(std::string cause) {
  throw ClientError("安装包缺少本地人声分离组件，请安装新版完整客户端", "MISSING_SEPARATION_RUNTIME", std::move(cause));
}

fs::path find_library() {
  if (!library_override.empty()) return library_override;
  const fs::path executable = platform::executable_path();
  if (executable.empty()) return {};
  // An installed package keeps the module beside its programs, in the application root; a build
  // of the source tree keeps it in build/…/lib beside build/…/bin.
  const fs::path candidate = media::running_from_source_tree()
                                 ? executable.parent_path().parent_path() / "lib" / ENGINE_MODULE_FILE
                                 : executable.parent_path() / ENGINE_MODULE_FILE;
  std::error_code ec;
  return fs::is_regular_file(candidate, ec) ? candidate : fs::path();
}

}  // namespace

fs::path engine_library() {
  std::lock_guard guard(loader_lock);
  return find_library();
}

void set_engine_library(fs::path path) {
  std::lock_guard guard(loader_lock);
  library_override = std::move(path);
}

EnginePtr create_engine() {
  std::lock_guard guard(loader_lock);
  const fs::path path = find_library();
  if (path.empty()) missing_runtime(std::string("no ") + ENGINE_MODULE_FILE + " beside the program");
  auto found = loaded.find(path);
  if (found == loaded.end()) {
    std::string error;
    auto library = platform::load_library(path, error);
    if (!library) missing_runtime("loading " + path_text(path) + " failed: " + error);
    found = loaded.emplace(path, std::move(library)).first;
  }
  const auto create = reinterpret_cast<dubloom_separation_engine_create_fn>(found->second->symbol(ENGINE_CREATE_SYMBOL));
  const auto destroy = reinterpret_cast<dubloom_separation_engine_destroy_fn>(found->second->symbol(ENGINE_DESTROY_SYMBOL));
  if (!create || !destroy)
    missing_runtime(path_text(path) + " lacks " + (create ? ENGINE_DESTROY_SYMBOL : ENGINE_CREATE_SYMBOL));
  SeparationEngine* engine = create(ENGINE_API_VERSION);
  if (!engine)
    missing_runtime(path_text(path) + " refused engine interface version " + std::to_string(ENGINE_API_VERSION) +
                    " (the module is of another release)");
  return EnginePtr(engine, EngineDeleter{destroy});
}

}  // namespace dubloom::separation
