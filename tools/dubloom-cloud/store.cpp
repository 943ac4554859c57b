#include "store.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace dubloom::cloud {

namespace {

// A prepared statement finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("state store: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive this
    // call.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("state store: ") + sqlite3_errmsg(db_));
  }
  std::string text(int column) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count keeps text with embedded zero bytes whole; SQL NULL becomes an empty string.
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

Store::Store(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is copied before that
    // handle is closed, and closing is done here because a throwing constructor never reaches the
    // destructor.
    std::string reason = db_ ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    throw std::runtime_error("state store " + file.string() + ": " + reason);
  }
  sqlite3_busy_timeout(db_, 2000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, "
       "seq INTEGER NOT NULL, PRIMARY KEY (kind, id))");
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string reason = error ? error : "failed";
    sqlite3_free(error);
    throw std::runtime_error(std::string("state store: ") + reason);
  }
}

std::optional<Json> Store::get_unlocked(const std::string& kind, const std::string& id) const {
  Statement select(db_, "SELECT body FROM records WHERE kind = ?1 AND id = ?2");
  select.bind(1, kind).bind(2, id);
  if (!select.step()) return std::nullopt;
  return parse(select.text(0));
}

// The seq of a new record is one above the highest of all kinds: after 1, 2 and 3 it gets 4. On a
// conflict only body changes.
void Store::put_unlocked(const std::string& kind, const std::string& id, const Json& record) {
  // An existing record keeps its place in the listing.
  Statement upsert(db_,
                   "INSERT INTO records (kind, id, body, seq) VALUES (?1, ?2, ?3, "
                   "(SELECT COALESCE(MAX(seq), 0) + 1 FROM records)) "
                   "ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body");
  upsert.bind(1, kind).bind(2, id).bind(3, dump(record));
  upsert.step();
}

std::optional<Json> Store::get(const std::string& kind, const std::string& id) const {
  std::lock_guard lock(mutex_);
  return get_unlocked(kind, id);
}

void Store::put(const std::string& kind, const std::string& id, const Json& record) {
  std::lock_guard lock(mutex_);
  put_unlocked(kind, id, record);
}

bool Store::remove(const std::string& kind, const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement erase(db_, "DELETE FROM records WHERE kind = ?1 AND id = ?2");
  erase.bind(1, kind).bind(2, id);
  erase.step();
  // The count belongs to the connection's latest change, so it is read before the lock is
  // released.
  return sqlite3_changes(db_) > 0;
}

std::vector<std::pair<std::string, Json>> Store::list(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  Statement select(db_, "SELECT id, body FROM records WHERE kind = ?1 ORDER BY seq");
  select.bind(1, kind);
  std::vector<std::pair<std::string, Json>> out;
  while (select.step()) out.emplace_back(select.text(0), parse(select.text(1)));
  return out;
}

void Store::transaction(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  exec("BEGIN IMMEDIATE");
  try {
    work();
    exec("COMMIT");
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

std::optional<Json> Store::update(const std::string& kind, const std::string& id,
                                  const std::function<bool(std::optional<Json>&)>& change) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes SQLite's write lock before the read, so no other connection can write between
  // the read and the put. BEGIN does not nest, so change must not call update() itself.
  exec("BEGIN IMMEDIATE");
  try {
    std::optional<Json> record = get_unlocked(kind, id);
    // Nothing is written when change returns false or leaves the record empty, yet the returned
    // record still shows its edits.
    if (change(record) && record) put_unlocked(kind, id, *record);
    exec("COMMIT");
    return record;
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

}  // namespace dubloom::cloud
