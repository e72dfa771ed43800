// Pending invitations (Voice/pending-invitations.json) created with pairing
// codes, and the store lock that serialises every read-modify-write of this
// store and of the contact names across threads and processes. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/os/lock.hpp"
#include "platform/result/result.hpp"

namespace pending_contacts {

inline constexpr std::string_view LOCK_NAME = "HearthlinePendingStore";
inline constexpr std::chrono::milliseconds LOCK_WAIT{3000};
inline constexpr std::size_t ROW_LIMIT = 200;
inline constexpr std::size_t LABEL_LIMIT = 80;
// Bytes of a store that is read: 200 rows with room for long lists of known
// peers; a larger file is refused unparsed, and never written.
inline constexpr std::size_t STORE_BYTE_LIMIT = 4 * 1024 * 1024;

inline constexpr std::string_view STORAGE_BUSY = "Invitation storage busy; retry";
inline constexpr std::string_view IDENTITY_MISMATCH = "Invitation history identity mismatch";
inline constexpr std::string_view INVALID_HISTORY = "Invalid invitation history";
inline constexpr std::string_view ENTER_NEW_CONTACT_NAME = "Enter a new contact name (1–80 characters)";
inline constexpr std::string_view HISTORY_LIMIT_REACHED = "Invitation history limit reached";
inline constexpr std::string_view SERVER_UPDATE_REQUIRED = "Server update required to finish this invitation";
inline constexpr std::string_view DELETION_NOT_CONFIRMED =
    "Server did not confirm invitation deletion; entry retained";
inline constexpr std::string_view NO_INVITATION_SELECTED = "No invitation selected";

// The named lock of the stores. A thread that holds it may take it again at
// once; each acquire is released by dropping its own value, on the thread that
// acquired it. Another thread or process waits at most LOCK_WAIT; a holder that
// dies frees it.
class StoreLock {
 public:
  static hl::Result<StoreLock> acquire();
  StoreLock(StoreLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  StoreLock() : held_(true) {}
  bool held_;
};

using Rows = std::vector<hl::json::Value>;

hl::Result<std::filesystem::path> path();
// The rows; a missing store is none. Takes no lock.
hl::Result<Rows> load();
// Writes the whole store; the caller holds the lock.
hl::Status save(const Rows& rows);
hl::Status add(std::string_view label, std::string_view code, std::int64_t expires,
               std::string_view invitation_id);
hl::Status apply(std::string_view code, const hl::json::Value& reply);
hl::Status reconcile(const hl::json::Value& contacts);
hl::Status forget_after_revoke(std::string_view code, const hl::json::Value& reply);
// One "{label} — {status}" line per open invitation, joined by CR LF.
hl::Result<std::string> summary();

}  // namespace pending_contacts
