// Loading a shared module (a plug-in library) at run time and finding its symbols.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace dubloom::platform {

class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;  // unloads the module
  // The address of an exported symbol, or nullptr when the module has none of that name.
  virtual void* symbol(const std::string& name) const = 0;
};

// Loads the module with every symbol resolved now and kept local to it. Returns nullptr and
// sets error (the loader's own text) when it or a library it needs cannot be loaded.
std::unique_ptr<SharedLibrary> load_library(const std::filesystem::path& path, std::string& error);

}  // namespace dubloom::platform
