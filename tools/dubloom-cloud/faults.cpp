#include "faults.hpp"

#include <set>
#include <stdexcept>

namespace dubloom::cloud {

namespace {

const std::set<std::string> ACTIONS = {"error", "not_json", "malformed", "slow", "stall",
                                       "drop",  "expired",  "fail",      "uncertain", "crash"};

}  // namespace

Json Faults::set(const Json& spec) {
  if (!spec.is_object() || !spec.contains("kind") || !spec["kind"].is_string() ||
      spec["kind"].get<std::string>().empty()) {
    throw std::invalid_argument("a fault needs a request kind");
  }
  // Fields absent from the spec keep the defaults of a new Fault.
  Fault fault;
  fault.action = spec.value("action", fault.action);
  if (!ACTIONS.count(fault.action)) throw std::invalid_argument("unknown fault action " + fault.action);
  fault.status = spec.value("status", fault.status);
  fault.code = spec.value("code", fault.code);
  fault.message = spec.value("message", fault.message);
  fault.delay_seconds = spec.value("delay_seconds", fault.delay_seconds);
  fault.remaining = spec.value("count", fault.remaining);
  if (fault.status < 100 || fault.status > 599) throw std::invalid_argument("status out of range");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(fault.delay_seconds >= 0.0 && fault.delay_seconds <= 600.0)) {
    throw std::invalid_argument("delay_seconds out of range");
  }
  {
    // The lock ends with this block because list() locks the same mutex. A second fault for a kind
    // replaces the first, remaining count included.
    std::lock_guard lock(mutex_);
    faults_[spec["kind"].get<std::string>()] = fault;
  }
  return list();
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> Faults::take(const std::string& kind) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(kind);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  // With count 2, the first take leaves 1 and the second erases the entry; a count of 0 or below
  // never runs out.
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  return fault;
}

Json Faults::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (const auto& [kind, fault] : faults_) {
    out[kind] = {{"action", fault.action},   {"status", fault.status},
                 {"code", fault.code},       {"message", fault.message},
                 {"delay_seconds", fault.delay_seconds}, {"count", fault.remaining}};
  }
  return out;
}

}  // namespace dubloom::cloud
