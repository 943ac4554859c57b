// The stand-in's state: JSON records by kind and id in one SQLite file, so that a restart of
// the stand-in loses nothing. Every read and write runs under one lock; update() reads,
// changes and writes a record in one transaction.
#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace dubloom::cloud {

class Store {
 public:
  // Opens (creating when absent) the database file; throws std::runtime_error on failure.
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<Json> get(const std::string& kind, const std::string& id) const;
  // Inserts or replaces; a new record is listed after the older ones of its kind.
  void put(const std::string& kind, const std::string& id, const Json& record);
  bool remove(const std::string& kind, const std::string& id);
  // Records of a kind in order of first insertion (id, record).
  std::vector<std::pair<std::string, Json>> list(const std::string& kind) const;

  // Reads the record (nullopt when absent), lets change edit it and writes it back when change
  // returns true, all in one transaction under the lock. Returns the record as left.
  std::optional<Json> update(const std::string& kind, const std::string& id,
                             const std::function<bool(std::optional<Json>&)>& change);

  // Runs work under the store's lock (for several records changed together).
  template <class Work>
  auto locked(Work&& work) {
    std::lock_guard lock(mutex_);
    return work();
  }

  // Runs work (which reads and writes through get and put) under the store's lock in one
  // transaction: either every write it made is kept or, when it throws or the process ends
  // before it returns, none is.
  void transaction(const std::function<void()>& work);

 private:
  std::optional<Json> get_unlocked(const std::string& kind, const std::string& id) const;
  void put_unlocked(const std::string& kind, const std::string& id, const Json& record);
  void exec(const char* sql) const;

  sqlite3* db_ = nullptr;
  mutable std::recursive_mutex mutex_;
};

}  // namespace dubloom::cloud
