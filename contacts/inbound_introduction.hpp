// Received introductions: presenting (read, verify, digest) and accepting them
// into a contact relationship record, one create-once file per contact in the
// Contacts folder. Synchronous, blocking file access; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "contacts/kyr_introduction.hpp"
#include "platform/result/result.hpp"

namespace inbound_introduction {

inline constexpr std::string_view RELATIONSHIP_SCHEMA = "hearthline-contact-relationship-v2";
inline constexpr std::string_view RELATIONSHIP_STRUCT_NAME = "ContactRelationship";
inline constexpr std::string_view REMOTE_VERIFY_FAILED = "REMOTE_INTRODUCTION_VERIFY_FAILED";
inline constexpr std::string_view SELF_CONTACT_NOT_PERMITTED = "SELF_CONTACT_NOT_PERMITTED";
inline constexpr std::string_view CONTACT_ID_NOT_FILENAME_SAFE = "CONTACT_ID_NOT_FILENAME_SAFE";
inline constexpr std::string_view LOCALAPPDATA_NOT_AVAILABLE = "LOCALAPPDATA_NOT_AVAILABLE";
// Introduction files and relationship records are read only up to this size.
inline constexpr std::size_t RECORD_SIZE_LIMIT = 65536;

struct PresentedIntroduction {
  kyr_introduction::KyrAuthorizedIntroduction introduction;
  std::filesystem::path path;  // as the caller gave it
  std::string sha256;          // of the file's bytes as read, lower-case hex
};

struct ContactRelationship {
  std::string schema;
  std::string contact_id;
  std::string seat_a_id;
  std::string seat_b_id;
  std::string introducing_seat_id;
  std::string accepted_by_seat_id;
  std::string introducing_seat_entitlement_id;
  std::string source_introduction_id;
  std::string source_introduction_sha256;
  std::uint64_t accepted_at_unix = 0;
};

struct AcceptedIntroduction {
  ContactRelationship relationship;
  std::filesystem::path path;  // of the created record file
};

// {product data folder}/Contacts; "LOCALAPPDATA_NOT_AVAILABLE" when unset. Touches no file.
hl::Result<std::filesystem::path> contacts_directory();

// "contact-" and 32 hex digits, the same whichever of the two seats computes it.
std::string contact_id(std::string_view local_seat_id, std::string_view other_seat_id);

// The record file's bytes: pretty JSON in declared member order and one line feed.
std::string write_relationship(const ContactRelationship& record);
// Creates {contact_id}.json once (an existing file is the system's "exists" error).
hl::Result<std::filesystem::path> store_relationship(const ContactRelationship& record);
// Reads a record file's bytes with the record rules; checks neither schema nor seats.
hl::Result<ContactRelationship> read_relationship(std::string_view bytes);

// Reads the file at path (a regular file, not through a link, at most
// RECORD_SIZE_LIMIT bytes), verifies it and digests the bytes read.
hl::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path);
// Presents the file and stores the relationship from exactly the bytes verified.
hl::Result<AcceptedIntroduction> accept_introduction(const std::filesystem::path& path);

// The same two steps on bytes already read from `path` (the intake keeps the
// bytes it showed to the user, so what is accepted is what was shown).
hl::Result<PresentedIntroduction> present_bytes(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);
hl::Result<AcceptedIntroduction> accept_bytes(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);

// Creates what a fresh seat lacks of its installation identity (identifier,
// device key, binding) and verifies what exists, as the roles that ask the
// server do. Every path that accepts calls it first: accepting reads the
// identifier, which nothing else on those paths creates.
hl::Status prepare_seat();

}  // namespace inbound_introduction
