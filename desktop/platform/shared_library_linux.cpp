/*
 * Wraps a dlopen handle in an object that owns it: the handle is closed on destruction, so
 * addresses obtained from symbol() must not be used after that.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace dubloom::platform {

namespace {

class DlLibrary final : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  void* symbol(const std::string& name) const override { return ::dlsym(handle_, name.c_str()); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<SharedLibrary> load_library(const std::filesystem::path& path, std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears the message as it returns it, so it is called once and kept.
    const char* text = ::dlerror();
    error = text ? text : "cannot load " + path.string();
    return nullptr;
  }
  return std::make_unique<DlLibrary>(handle);
}

}  // namespace dubloom::platform
