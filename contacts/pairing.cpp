#include "contacts/contact_files.hpp"
#include "contacts/pairing.hpp"

#include <algorithm>
#include <array>

#include "contacts/contact_names.hpp"
#include "contacts/pending_contacts.hpp"
#include "contacts/reply_members.hpp"
#include "platform/os/files.hpp"
#include "startup/local_settings.hpp"
#include "startup/product_data.hpp"
#include "startup/voice_identity.hpp"

namespace pairing {

namespace {

hl::Error fail(std::string_view text) { return hl::Error::other(std::string(text)); }

}  // namespace

bool valid_peer(std::string_view peer, std::string_view own) {
  if (peer.empty() || peer.size() > PEER_LIMIT || peer == own) return false;
  return std::all_of(peer.begin(), peer.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

hl::Result<std::filesystem::path> path() {
  HL_TRY_ASSIGN(const auto beta, product_data::authority_directory());
  return beta.parent_path() / "Voice" / "paired-contacts.json";
}

hl::Result<ContactMap> checked(const hl::json::Value& contacts, std::string_view own_seat_id) {
  if (!contacts.is_array()) return fail(INVALID_CONTACT_RESPONSE);
  if (contacts.size() > CONTACT_LIMIT) return fail(TOO_MANY_PAIRED_CONTACTS);
  ContactMap out;
  for (const auto& entry : contacts) {
    std::string peer = reply_members::text(entry, "peer").value_or("");
    std::string name = reply_members::text(entry, "name").value_or("");
    if (!valid_peer(peer, own_seat_id) || !contact_names::acceptable_name(name))
      return fail(INVALID_PAIRED_CONTACT);
    if (out.contains(peer)) return fail(DUPLICATE_PAIRED_CONTACT);
    out.emplace(std::move(peer), std::move(name));
  }
  return out;
}

hl::Status sync(std::string_view own_seat_id, const hl::json::Value& reply) {
  if (!reply.is_object()) return {};
  const auto contacts = reply.find("contacts");
  if (contacts == reply.end()) return {};
  HL_TRY(checked(*contacts, own_seat_id));
  const hl::json::Value cache = {
      {"contacts", *contacts}, {"owner", std::string(own_seat_id)}, {"schema", std::string(SCHEMA)}};
  const std::string bytes = hl::json::compact(cache);
  HL_TRY_ASSIGN(const auto file, path());
  const auto current = hl::os::read_file(file);
  if (!current || *current != bytes) HL_TRY(local_settings::write(file, bytes));
  return pending_contacts::reconcile(*contacts);
}

hl::Result<ContactMap> names() {
  HL_TRY_ASSIGN(const auto file, path());
  HL_TRY_ASSIGN(const auto bytes, contact_files::read_store(file));
  if (!bytes) return ContactMap{};
  HL_TRY_ASSIGN(const auto cache, hl::json::parse(*bytes));
  HL_TRY_ASSIGN(const std::string own, voice_identity::load_installation_id());
  const auto member = [&](const char* name) -> const hl::json::Value* {
    if (!cache.is_object()) return nullptr;
    const auto found = cache.find(name);
    return found == cache.end() ? nullptr : &*found;
  };
  const auto* schema = member("schema");
  const auto* owner = member("owner");
  if (schema == nullptr || !schema->is_string() || schema->get<std::string>() != SCHEMA || owner == nullptr || !owner->is_string() ||
      owner->get<std::string>() != own)
    return fail(CONTACT_CACHE_IDENTITY_MISMATCH);
  const auto* contacts = member("contacts");
  return checked(contacts != nullptr ? *contacts : hl::json::Value(), own);
}

std::string message(const hl::Error& error) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> SENTENCES{{
      {"pair_code_used", "Someone else already used this pairing code. Ask for a new one."},
      {"pair_code_expired", "This pairing code expired or was replaced. Ask the other person for a new one."},
      {"pair_code_invalid",
       "That pairing code was not found. Copy the code from the other person's Add a person window."},
      {"pair_self", "This is your own code. Enter the code created on the other person's computer."},
      {"pair_name", "Enter your name (1–80 characters)."},
      {"pair_not_owner", "Only the person who created this invitation can cancel it."},
      {"pair_rate_limit",
       "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."},
      {"pair_contact_limit",
       "This account has reached its 200 paired-contact limit. Contact your administrator."},
      {"call_id", "The pairing server needs the Candidate 6 update. Contact your administrator."},
      {"not_found", "The pairing server needs the Candidate 6 update. Contact your administrator."},
  }};
  if (error.kind() == hl::Error::Kind::Api) {
    for (const auto& [code, sentence] : SENTENCES)
      if (error.text() == code) return std::string(sentence);
  }
  return std::string(GENERIC_FAILURE_PREFIX) + error.display();
}

}  // namespace pairing
