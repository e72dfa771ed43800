#include "contacts/contact_files.hpp"
#include "contacts/pending_contacts.hpp"

#include <algorithm>

#include "calls/callable_seats.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/pairing.hpp"
#include "contacts/reply_members.hpp"
#include "platform/os/files.hpp"
#include "platform/text/text.hpp"
#include "startup/local_settings.hpp"
#include "startup/product_data.hpp"
#include "startup/voice_identity.hpp"

namespace pending_contacts {

namespace {

hl::Error fail(std::string_view text) { return hl::Error::other(std::string(text)); }

// Re-entrancy is per thread: the thread's holds share one lock of the system.
struct ThreadHold {
  int depth = 0;
  std::optional<hl::os::NamedLock> lock;
};
thread_local ThreadHold hold;

using reply_members::is_boolean;
using reply_members::is_true;

bool code_is(const hl::json::Value& row, std::string_view code) {
  const auto value = reply_members::text(row, "code");
  return value && *value == code;
}

}  // namespace

hl::Result<StoreLock> StoreLock::acquire() {
  if (hold.depth > 0) {
    ++hold.depth;
    return StoreLock();
  }
  // A lock that cannot even be opened is as busy to the user as one held elsewhere.
  auto taken = hl::os::NamedLock::acquire(LOCK_NAME, LOCK_WAIT);
  if (!taken || !*taken) return fail(STORAGE_BUSY);
  hold.lock.emplace(std::move(**taken));
  hold.depth = 1;
  return StoreLock();
}

StoreLock::~StoreLock() {
  if (!held_) return;
  if (--hold.depth == 0) hold.lock.reset();
}

hl::Result<std::filesystem::path> path() {
  HL_TRY_ASSIGN(const auto beta, product_data::authority_directory());
  return beta.parent_path() / "Voice" / "pending-invitations.json";
}

hl::Result<Rows> load() {
  HL_TRY_ASSIGN(const auto file, path());
  // Refused by its size before it is read, and again if it grew meanwhile.
  std::error_code unknown;
  if (const auto size = std::filesystem::file_size(file, unknown); !unknown && size > STORE_BYTE_LIMIT)
    return fail(INVALID_HISTORY);
  HL_TRY_ASSIGN(const auto bytes, contact_files::read_store(file));
  if (!bytes) return Rows{};
  if (bytes->size() > STORE_BYTE_LIMIT) return fail(INVALID_HISTORY);
  HL_TRY_ASSIGN(const auto store, hl::json::parse(*bytes));
  HL_TRY_ASSIGN(const std::string own, voice_identity::load_installation_id());
  const auto owner = reply_members::text(store, "owner");
  const auto schema = store.is_object() ? store.find("schema") : store.end();
  // The integer 1, not 1.0.
  const bool schema_ok = store.is_object() && schema != store.end() && schema->is_number_integer() &&
                         schema->get<std::int64_t>() == 1;
  if (!owner || *owner != own || !schema_ok) return fail(IDENTITY_MISMATCH);
  const auto rows = store.find("rows");
  if (rows == store.end() || !rows->is_array()) return fail(INVALID_HISTORY);
  return Rows(rows->begin(), rows->end());
}

hl::Status save(const Rows& rows) {
  HL_TRY_ASSIGN(const std::string own, voice_identity::load_installation_id());
  const hl::json::Value store = {{"owner", own}, {"rows", rows}, {"schema", 1}};
  HL_TRY_ASSIGN(const auto file, path());
  const std::string bytes = hl::json::compact(store);
  // A store that load would refuse is not written.
  if (bytes.size() > STORE_BYTE_LIMIT) return fail(HISTORY_LIMIT_REACHED);
  return local_settings::write(file, bytes);
}

hl::Status add(std::string_view label, std::string_view code, std::int64_t expires,
               std::string_view invitation_id) {
  if (!contact_names::acceptable_name(label) || code.empty() || invitation_id.empty())
    return fail(ENTER_NEW_CONTACT_NAME);
  HL_TRY_ASSIGN(const auto lock, StoreLock::acquire());
  HL_TRY_ASSIGN(Rows rows, load());
  if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return code_is(row, code); })) return {};
  if (rows.size() >= ROW_LIMIT) return fail(HISTORY_LIMIT_REACHED);
  rows.push_back({{"code", std::string(code)},
                  {"expires", expires},
                  {"invitation_id", std::string(invitation_id)},
                  {"known_peers", voice_call::contacts()},
                  {"label", std::string(label)},
                  {"state", "pending"}});
  return save(rows);
}

hl::Status apply(std::string_view code, const hl::json::Value& reply) {
  HL_TRY_ASSIGN(const auto lock, StoreLock::acquire());
  HL_TRY_ASSIGN(Rows rows, load());
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return code_is(r, code); });
  if (row == rows.end()) return save(rows);
  if (reply_members::text(*row, "state") == "accepted") return {};
  if (!is_true(reply, "accepted")) {
    if (is_true(reply, "expired")) (*row)["state"] = "expired";
    return save(rows);
  }
  const auto peer = reply_members::text(reply, "peer");
  if (!peer) return fail(SERVER_UPDATE_REQUIRED);
  const auto known = row->find("known_peers");
  if (known == row->end() || !known->is_array()) return fail(INVALID_HISTORY);
  if (std::find(known->begin(), known->end(), hl::json::Value(*peer)) == known->end()) {
    HL_TRY_ASSIGN(const auto paired, pairing::names());
    if (paired.contains(*peer)) {
      const std::string label = reply_members::text(*row, "label").value_or("New contact");
      HL_TRY(contact_names::set_if_absent(*peer, label));
    }
  }
  (*row)["state"] = "accepted";
  (*row)["peer"] = *peer;
  return save(rows);
}

hl::Status reconcile(const hl::json::Value& contacts) {
  HL_TRY_ASSIGN(const Rows rows, load());
  if (!contacts.is_array() || rows.empty()) return {};
  for (const auto& row : rows) {
    if (reply_members::text(row, "state") != "pending") continue;
    const auto invitation = row.is_object() ? row.find("invitation_id") : row.end();
    if (invitation == row.end()) continue;
    for (const auto& contact : contacts) {
      const auto ids = contact.is_object() ? contact.find("invitation_ids") : contact.end();
      if (ids == contact.end() || !ids->is_array()) continue;
      if (std::find(ids->begin(), ids->end(), *invitation) == ids->end()) continue;
      const auto peer = contact.find("peer");
      const hl::json::Value accepted = {{"accepted", true},
                                        {"peer", peer != contact.end() ? *peer : hl::json::Value()}};
      HL_TRY(pending_contacts::apply(reply_members::text(row, "code").value_or(""), accepted));
      break;
    }
  }
  return {};
}

hl::Status forget_after_revoke(std::string_view code, const hl::json::Value& reply) {
  if (!is_true(reply, "inactive") || !is_boolean(reply, "accepted")) return fail(DELETION_NOT_CONFIRMED);
  if (code.empty()) return fail(NO_INVITATION_SELECTED);
  HL_TRY_ASSIGN(const auto lock, StoreLock::acquire());
  HL_TRY_ASSIGN(Rows rows, load());
  const auto before = rows.size();
  std::erase_if(rows, [&](const auto& row) { return code_is(row, code); });
  if (rows.size() == before) return {};
  return save(rows);
}

hl::Result<std::string> summary() {
  HL_TRY_ASSIGN(const Rows rows, load());
  std::string out;
  for (const auto& row : rows) {
    const auto state = reply_members::text(row, "state");
    if (state == "accepted") continue;
    if (!out.empty()) out += "\r\n";
    out += reply_members::text(row, "label").value_or("Contact");
    out += " — ";
    out += state == "expired" ? "Invitation expired" : "Invitation pending";
  }
  return out;
}

}  // namespace pending_contacts
