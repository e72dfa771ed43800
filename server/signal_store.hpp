// The server's state in one SQLite file: seats and their keys, nonces, calls,
// missed calls, pairing codes, contacts and failed code lookups. Every
// statement is prepared with bound parameters. Not thread-safe: one owner
// (the service) serialises all use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"

struct sqlite3;

namespace signal_store {

struct Seat {
  std::string id;
  std::string public_key_b64;
  std::string entitlement_id;
  std::int64_t created = 0;
};

struct Call {
  std::string id;
  std::string caller;
  std::string recipient;
  std::string state;
  std::string reason;
  std::string offer;                  // JSON text of the caller's description
  std::optional<std::string> answer;  // JSON text of the callee's description
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

struct Missed {
  std::string id;
  std::string caller;
  std::int64_t created = 0;
};

struct Code {
  std::string code;
  std::string owner;
  std::string owner_name;
  std::string invitation_id;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::string state;  // "pending", "accepted", "revoked", "replaced"
  std::string accepted_by;
  std::string accepted_name;
};

struct Contact {
  std::string peer;
  std::string name;
  std::vector<std::string> invitation_ids;
};

class Store {
 public:
  // Opens (creating when absent) the database file and its tables.
  static hl::Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // BEGIN IMMEDIATE ... COMMIT; rollback() undoes an open transaction.
  hl::Status begin();
  hl::Status commit();
  void rollback();

  hl::Result<std::optional<Seat>> seat(const std::string& id);
  hl::Status add_seat(const Seat& seat);

  // False when the seat used this nonce before.
  hl::Result<bool> remember_nonce(const std::string& seat, const std::string& nonce,
                                  std::int64_t timestamp);
  hl::Status forget_nonces_before(std::int64_t timestamp);

  hl::Status add_call(const Call& call);
  hl::Result<std::optional<Call>> call(const std::string& id);
  hl::Status update_call(const Call& call);
  // Active calls of the seat and calls that ended at or after `ended_since`,
  // oldest first, at most `limit`.
  hl::Result<std::vector<Call>> calls_of(const std::string& seat, std::int64_t ended_since,
                                         std::size_t limit);
  // Ringing calls created at or before `created_before`.
  hl::Result<std::vector<Call>> ringing_before(std::int64_t created_before);
  hl::Status forget_calls_ended_before(std::int64_t updated_before);

  hl::Status add_missed(const std::string& recipient, const Missed& missed);
  // Created within [since, until], newest first, then by id; at most `limit`.
  hl::Result<std::vector<Missed>> missed_of(const std::string& recipient, std::int64_t since,
                                            std::int64_t until, std::size_t limit);
  hl::Status clear_missed(const std::string& recipient);
  hl::Status forget_missed_before(std::int64_t created_before);

  hl::Status add_code(const Code& code);
  hl::Result<std::optional<Code>> code(const std::string& code);
  hl::Status update_code(const Code& code);
  hl::Result<std::int64_t> codes_created_since(const std::string& owner, std::int64_t since);
  hl::Status replace_pending_codes(const std::string& owner);

  hl::Result<std::vector<Contact>> contacts_of(const std::string& owner);
  hl::Result<std::optional<Contact>> contact(const std::string& owner, const std::string& peer);
  hl::Result<std::int64_t> contact_count(const std::string& owner);
  hl::Status put_contact(const std::string& owner, const Contact& contact, std::int64_t now);

  hl::Status add_failed_lookup(const std::string& seat, std::int64_t at);
  hl::Result<std::int64_t> failed_lookups_since(const std::string& seat, std::int64_t since);
  hl::Status forget_failed_lookups_before(std::int64_t at);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace signal_store
