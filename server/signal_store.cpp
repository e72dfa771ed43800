#include "server/signal_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <variant>

namespace signal_store {

namespace {

using Arg = std::variant<std::string_view, std::int64_t, std::nullopt_t>;

hl::Error db_error(sqlite3* db, std::string_view what) {
  return hl::Error::other("Database error (" + std::string(what) + "): " + sqlite3_errmsg(db));
}

// One prepared statement; finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static hl::Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                       std::initializer_list<Arg> args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return db_error(db, "prepare");
    Statement statement(db, stmt);
    int index = 1;
    for (const Arg& arg : args) {
      int rc = SQLITE_OK;
      if (const auto* s = std::get_if<std::string_view>(&arg))
        rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else if (const auto* n = std::get_if<std::int64_t>(&arg))
        rc = sqlite3_bind_int64(stmt, index, *n);
      else
        rc = sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) return db_error(db, "bind");
      ++index;
    }
    return statement;
  }

  // True while a row is available.
  hl::Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_, "step");
  }

  std::string text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  std::optional<std::string> optional_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

hl::Status run(sqlite3* db, std::string_view sql, std::initializer_list<Arg> args = {}) {
  HL_TRY_ASSIGN(Statement statement, Statement::prepare(db, sql, args));
  while (true) {
    HL_TRY_ASSIGN(bool row, statement.step());
    if (!row) return {};
  }
}

hl::Result<std::int64_t> count(sqlite3* db, std::string_view sql, std::initializer_list<Arg> args) {
  HL_TRY_ASSIGN(Statement statement, Statement::prepare(db, sql, args));
  HL_TRY_ASSIGN(bool row, statement.step());
  return row ? statement.integer(0) : 0;
}

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS seats (
  id TEXT PRIMARY KEY, public_key TEXT NOT NULL, entitlement_id TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS nonces (
  seat TEXT NOT NULL, nonce TEXT NOT NULL, timestamp INTEGER NOT NULL,
  PRIMARY KEY (seat, nonce));
CREATE INDEX IF NOT EXISTS nonces_by_time ON nonces (timestamp);
CREATE TABLE IF NOT EXISTS calls (
  id TEXT PRIMARY KEY, caller TEXT NOT NULL, recipient TEXT NOT NULL, state TEXT NOT NULL,
  reason TEXT NOT NULL, offer TEXT NOT NULL, answer TEXT, created INTEGER NOT NULL,
  updated INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS calls_by_caller ON calls (caller);
CREATE INDEX IF NOT EXISTS calls_by_recipient ON calls (recipient);
CREATE INDEX IF NOT EXISTS calls_by_state ON calls (state, created);
CREATE TABLE IF NOT EXISTS missed (
  id TEXT PRIMARY KEY, recipient TEXT NOT NULL, caller TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS missed_by_recipient ON missed (recipient, created);
CREATE TABLE IF NOT EXISTS codes (
  code TEXT PRIMARY KEY, owner TEXT NOT NULL, owner_name TEXT NOT NULL,
  invitation_id TEXT NOT NULL, created INTEGER NOT NULL, expires INTEGER NOT NULL,
  state TEXT NOT NULL, accepted_by TEXT NOT NULL, accepted_name TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS codes_by_owner ON codes (owner, created);
CREATE TABLE IF NOT EXISTS contacts (
  owner TEXT NOT NULL, peer TEXT NOT NULL, name TEXT NOT NULL, updated INTEGER NOT NULL,
  PRIMARY KEY (owner, peer));
CREATE TABLE IF NOT EXISTS contact_invitations (
  owner TEXT NOT NULL, peer TEXT NOT NULL, invitation_id TEXT NOT NULL,
  PRIMARY KEY (owner, peer, invitation_id));
CREATE TABLE IF NOT EXISTS failed_lookups (seat TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS failed_lookups_by_seat ON failed_lookups (seat, at);
)sql";

constexpr std::string_view CALL_COLUMNS =
    "id, caller, recipient, state, reason, offer, answer, created, updated";

Call read_call(const Statement& s) {
  return Call{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4),
              s.text(5), s.optional_text(6), s.integer(7), s.integer(8)};
}

hl::Result<std::vector<Call>> read_calls(Statement statement) {
  std::vector<Call> calls;
  while (true) {
    HL_TRY_ASSIGN(bool row, statement.step());
    if (!row) return calls;
    calls.push_back(read_call(statement));
  }
}

Code read_code(const Statement& s) {
  return Code{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4),
              s.integer(5), s.text(6), s.text(7), s.text(8)};
}

}  // namespace

hl::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  // SQLite would create the file with the umask's mode, and its journal and
  // WAL files take the mode of the database: made private here first.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return hl::Error::os_from_errno(path);
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return hl::Error::other("Cannot open database " + path + ": " + message);
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  HL_TRY(run(db, "PRAGMA journal_mode=WAL"));
  HL_TRY(run(db, "PRAGMA synchronous=NORMAL"));
  char* message = nullptr;
  if (sqlite3_exec(db, std::string(SCHEMA).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown";
    sqlite3_free(message);
    return hl::Error::other("Cannot create database tables: " + text);
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

hl::Status Store::begin() { return run(db_, "BEGIN IMMEDIATE"); }
hl::Status Store::commit() { return run(db_, "COMMIT"); }
void Store::rollback() {
  if (!sqlite3_get_autocommit(db_)) (void)run(db_, "ROLLBACK");
}

hl::Result<std::optional<Seat>> Store::seat(const std::string& id) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_, "SELECT id, public_key, entitlement_id, created FROM seats WHERE id = ?", {id}));
  HL_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Seat>();
  return std::optional<Seat>(Seat{s.text(0), s.text(1), s.text(2), s.integer(3)});
}

hl::Status Store::add_seat(const Seat& seat) {
  return run(db_, "INSERT INTO seats (id, public_key, entitlement_id, created) VALUES (?, ?, ?, ?)",
             {seat.id, seat.public_key_b64, seat.entitlement_id, seat.created});
}

hl::Result<bool> Store::remember_nonce(const std::string& seat, const std::string& nonce,
                                       std::int64_t timestamp) {
  HL_TRY(run(db_, "INSERT OR IGNORE INTO nonces (seat, nonce, timestamp) VALUES (?, ?, ?)",
             {seat, nonce, timestamp}));
  return sqlite3_changes(db_) == 1;
}

hl::Status Store::forget_nonces_before(std::int64_t timestamp) {
  return run(db_, "DELETE FROM nonces WHERE timestamp < ?", {timestamp});
}

hl::Status Store::add_call(const Call& c) {
  return run(db_,
             "INSERT INTO calls (id, caller, recipient, state, reason, offer, answer, created, updated) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {c.id, c.caller, c.recipient, c.state, c.reason, c.offer,
              c.answer ? Arg(std::string_view(*c.answer)) : Arg(std::nullopt), c.created, c.updated});
}

hl::Result<std::optional<Call>> Store::call(const std::string& id) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_, "SELECT " + std::string(CALL_COLUMNS) + " FROM calls WHERE id = ?", {id}));
  HL_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Call>();
  return std::optional<Call>(read_call(s));
}

hl::Status Store::update_call(const Call& c) {
  return run(db_, "UPDATE calls SET state = ?, reason = ?, answer = ?, updated = ? WHERE id = ?",
             {c.state, c.reason, c.answer ? Arg(std::string_view(*c.answer)) : Arg(std::nullopt),
              c.updated, c.id});
}

hl::Result<std::vector<Call>> Store::calls_of(const std::string& seat, std::int64_t ended_since,
                                              std::size_t limit) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_,
      "SELECT " + std::string(CALL_COLUMNS) +
          " FROM calls WHERE (caller = ?1 OR recipient = ?1) AND"
          " (state IN ('ringing', 'connecting', 'connected') OR updated >= ?2)"
          " ORDER BY created, id LIMIT ?3",
      {seat, ended_since, static_cast<std::int64_t>(limit)}));
  return read_calls(std::move(s));
}

hl::Result<std::vector<Call>> Store::ringing_before(std::int64_t created_before) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_,
      "SELECT " + std::string(CALL_COLUMNS) +
          " FROM calls WHERE state = 'ringing' AND created <= ? ORDER BY created, id",
      {created_before}));
  return read_calls(std::move(s));
}

hl::Status Store::forget_calls_ended_before(std::int64_t updated_before) {
  return run(db_,
             "DELETE FROM calls WHERE state NOT IN ('ringing', 'connecting', 'connected') AND updated < ?",
             {updated_before});
}

hl::Status Store::add_missed(const std::string& recipient, const Missed& m) {
  return run(db_, "INSERT OR IGNORE INTO missed (id, recipient, caller, created) VALUES (?, ?, ?, ?)",
             {m.id, recipient, m.caller, m.created});
}

hl::Result<std::vector<Missed>> Store::missed_of(const std::string& recipient, std::int64_t since,
                                                 std::int64_t until, std::size_t limit) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_,
      "SELECT id, caller, created FROM missed WHERE recipient = ? AND created >= ? AND created <= ?"
      " ORDER BY created DESC, id LIMIT ?",
      {recipient, since, until, static_cast<std::int64_t>(limit)}));
  std::vector<Missed> missed;
  while (true) {
    HL_TRY_ASSIGN(bool row, s.step());
    if (!row) return missed;
    missed.push_back(Missed{s.text(0), s.text(1), s.integer(2)});
  }
}

hl::Status Store::clear_missed(const std::string& recipient) {
  return run(db_, "DELETE FROM missed WHERE recipient = ?", {recipient});
}

hl::Status Store::forget_missed_before(std::int64_t created_before) {
  return run(db_, "DELETE FROM missed WHERE created < ?", {created_before});
}

hl::Status Store::add_code(const Code& c) {
  return run(db_,
             "INSERT INTO codes (code, owner, owner_name, invitation_id, created, expires, state,"
             " accepted_by, accepted_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {c.code, c.owner, c.owner_name, c.invitation_id, c.created, c.expires, c.state,
              c.accepted_by, c.accepted_name});
}

hl::Result<std::optional<Code>> Store::code(const std::string& code) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_,
      "SELECT code, owner, owner_name, invitation_id, created, expires, state, accepted_by,"
      " accepted_name FROM codes WHERE code = ?",
      {code}));
  HL_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Code>();
  return std::optional<Code>(read_code(s));
}

hl::Status Store::update_code(const Code& c) {
  return run(db_, "UPDATE codes SET state = ?, accepted_by = ?, accepted_name = ? WHERE code = ?",
             {c.state, c.accepted_by, c.accepted_name, c.code});
}

hl::Result<std::int64_t> Store::codes_created_since(const std::string& owner, std::int64_t since) {
  return count(db_, "SELECT COUNT(*) FROM codes WHERE owner = ? AND created >= ?", {owner, since});
}

hl::Status Store::replace_pending_codes(const std::string& owner) {
  return run(db_, "UPDATE codes SET state = 'replaced' WHERE owner = ? AND state = 'pending'", {owner});
}

hl::Result<std::vector<Contact>> Store::contacts_of(const std::string& owner) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_, "SELECT peer, name FROM contacts WHERE owner = ? ORDER BY peer", {owner}));
  std::vector<Contact> contacts;
  while (true) {
    HL_TRY_ASSIGN(bool row, s.step());
    if (!row) break;
    contacts.push_back(Contact{s.text(0), s.text(1), {}});
  }
  HL_TRY_ASSIGN(Statement ids, Statement::prepare(
      db_, "SELECT peer, invitation_id FROM contact_invitations WHERE owner = ? ORDER BY rowid",
      {owner}));
  while (true) {
    HL_TRY_ASSIGN(bool row, ids.step());
    if (!row) break;
    std::string peer = ids.text(0);
    for (Contact& c : contacts)
      if (c.peer == peer) c.invitation_ids.push_back(ids.text(1));
  }
  return contacts;
}

hl::Result<std::optional<Contact>> Store::contact(const std::string& owner, const std::string& peer) {
  HL_TRY_ASSIGN(Statement s, Statement::prepare(
      db_, "SELECT peer, name FROM contacts WHERE owner = ? AND peer = ?", {owner, peer}));
  HL_TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Contact>();
  return std::optional<Contact>(Contact{s.text(0), s.text(1), {}});
}

hl::Result<std::int64_t> Store::contact_count(const std::string& owner) {
  return count(db_, "SELECT COUNT(*) FROM contacts WHERE owner = ?", {owner});
}

hl::Status Store::put_contact(const std::string& owner, const Contact& c, std::int64_t now) {
  HL_TRY(run(db_,
             "INSERT INTO contacts (owner, peer, name, updated) VALUES (?, ?, ?, ?)"
             " ON CONFLICT (owner, peer) DO UPDATE SET name = excluded.name, updated = excluded.updated",
             {owner, c.peer, c.name, now}));
  for (const std::string& id : c.invitation_ids)
    HL_TRY(run(db_,
               "INSERT OR IGNORE INTO contact_invitations (owner, peer, invitation_id) VALUES (?, ?, ?)",
               {owner, c.peer, id}));
  return {};
}

hl::Status Store::add_failed_lookup(const std::string& seat, std::int64_t at) {
  return run(db_, "INSERT INTO failed_lookups (seat, at) VALUES (?, ?)", {seat, at});
}

hl::Result<std::int64_t> Store::failed_lookups_since(const std::string& seat, std::int64_t since) {
  return count(db_, "SELECT COUNT(*) FROM failed_lookups WHERE seat = ? AND at >= ?", {seat, since});
}

hl::Status Store::forget_failed_lookups_before(std::int64_t at) {
  return run(db_, "DELETE FROM failed_lookups WHERE at < ?", {at});
}

}  // namespace signal_store
