// The paired-contacts cache (Voice/paired-contacts.json), kept from the
// "contacts" of the server's replies, and the sentences of failed pairing
// requests. No lock: the cache is always replaced whole. Blocking file access.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace pairing {

inline constexpr std::string_view SCHEMA = "hearthline-paired-contacts-v1";
inline constexpr std::size_t CONTACT_LIMIT = 200;
inline constexpr std::size_t PEER_LIMIT = 160;

inline constexpr std::string_view INVALID_CONTACT_RESPONSE = "Invalid contact response";
inline constexpr std::string_view TOO_MANY_PAIRED_CONTACTS = "Too many paired contacts";
inline constexpr std::string_view INVALID_PAIRED_CONTACT = "Invalid paired contact";
inline constexpr std::string_view DUPLICATE_PAIRED_CONTACT = "Duplicate paired contact";
inline constexpr std::string_view CONTACT_CACHE_IDENTITY_MISMATCH = "Contact cache identity mismatch";
inline constexpr std::string_view GENERIC_FAILURE_PREFIX =
    "Could not complete pairing. Check your connection and retry. Details: ";

// Seat identifier -> name, in byte order of the identifiers.
using ContactMap = std::map<std::string, std::string>;

hl::Result<std::filesystem::path> path();
// 1 to 160 ASCII letters, digits, "_" or "-", and not the own seat identifier.
bool valid_peer(std::string_view peer, std::string_view own_seat_id);
// Validates a server's contact list.
hl::Result<ContactMap> checked(const hl::json::Value& contacts, std::string_view own_seat_id);
// Takes the "contacts" of a server reply into the cache (written only when its
// bytes change) and reconciles the pending invitations with it.
hl::Status sync(std::string_view own_seat_id, const hl::json::Value& reply);
// The cached contacts; a missing cache is none.
hl::Result<ContactMap> names();
// The sentence shown for a failed pairing request.
std::string message(const hl::Error& error);

}  // namespace pairing
