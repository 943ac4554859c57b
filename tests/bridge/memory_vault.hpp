// An in-memory credential vault for bridge tests that are about threads and steps, not the
// system's secret store.
#pragma once

#include "session/session_store.hpp"

#include <optional>
#include <string>

namespace dubloom::testing {

class MemoryVault : public session::Vault {
 public:
  std::string name() const override { return "memory"; }
  std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
  void write(const std::string&, const std::string&, const std::string&) override {}
  void remove(const std::string&, const std::string&) override {}
};

}  // namespace dubloom::testing
