#include "contacts/inbound_introduction.hpp"

#include <algorithm>
#include <array>

#include "contacts/contact_files.hpp"
#include "contacts/introduction_client.hpp"
#include "platform/crypto/crypto.hpp"
#include "startup/voice_identity.hpp"

namespace inbound_introduction {

namespace {

constexpr std::string_view CONTACT_DOMAIN = "hearthline-contact-v2";
constexpr std::string_view INTRODUCTION_NOT_A_FILE = "INTRODUCTION_NOT_A_FILE";
constexpr std::string_view INTRODUCTION_TOO_LARGE = "INTRODUCTION_TOO_LARGE";

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

bool filename_safe(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void append_length(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

}  // namespace

hl::Result<std::filesystem::path> contacts_directory() {
  auto folder = contact_files::product_data_folder();
  if (!folder) return fail(LOCALAPPDATA_NOT_AVAILABLE);
  return *folder / "Contacts";
}

std::string contact_id(std::string_view local_seat_id, std::string_view other_seat_id) {
  // std::string_view compares bytes as unsigned chars.
  const auto [a, b] = std::minmax(local_seat_id, other_seat_id);
  std::string input(CONTACT_DOMAIN);
  input += '\0';
  append_length(input, a.size());
  input += a;
  append_length(input, b.size());
  input += b;
  const auto digest = hl::crypto::sha256(hl::crypto::as_bytes(input));
  return "contact-" + hl::crypto::hex_lower(std::span(digest).first(16));
}

std::string write_relationship(const ContactRelationship& r) {
  const std::array<std::pair<const char*, hl::json::Value>, 10> members{{
      {"schema", r.schema},
      {"contact_id", r.contact_id},
      {"seat_a_id", r.seat_a_id},
      {"seat_b_id", r.seat_b_id},
      {"introducing_seat_id", r.introducing_seat_id},
      {"accepted_by_seat_id", r.accepted_by_seat_id},
      {"introducing_seat_entitlement_id", r.introducing_seat_entitlement_id},
      {"source_introduction_id", r.source_introduction_id},
      {"source_introduction_sha256", r.source_introduction_sha256},
      {"accepted_at_unix", r.accepted_at_unix},
  }};
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    out += hl::json::compact(hl::json::Value(members[i].first));
    out += ": ";
    out += hl::json::compact(members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

hl::Result<std::filesystem::path> store_relationship(const ContactRelationship& record) {
  if (!filename_safe(record.contact_id)) return fail(CONTACT_ID_NOT_FILENAME_SAFE);
  HL_TRY_ASSIGN(auto folder, contacts_directory());
  HL_TRY(contact_files::create_folders(folder));
  const std::string bytes = write_relationship(record);
  auto path = folder / (record.contact_id + ".json");
  HL_TRY(contact_files::create_new(path, bytes));
  return path;
}

hl::Result<ContactRelationship> read_relationship(std::string_view bytes) {
  HL_TRY_ASSIGN(auto tree, hl::json::parse_tree(bytes));
  HL_TRY_ASSIGN(auto record,
                hl::json::Record::open(
                    tree, RELATIONSHIP_STRUCT_NAME,
                    {"schema", "contact_id", "seat_a_id", "seat_b_id", "introducing_seat_id",
                     "accepted_by_seat_id", "introducing_seat_entitlement_id",
                     "source_introduction_id", "source_introduction_sha256", "accepted_at_unix"}));
  ContactRelationship out;
  HL_TRY_ASSIGN(out.schema, record.text("schema"));
  HL_TRY_ASSIGN(out.contact_id, record.text("contact_id"));
  HL_TRY_ASSIGN(out.seat_a_id, record.text("seat_a_id"));
  HL_TRY_ASSIGN(out.seat_b_id, record.text("seat_b_id"));
  HL_TRY_ASSIGN(out.introducing_seat_id, record.text("introducing_seat_id"));
  HL_TRY_ASSIGN(out.accepted_by_seat_id, record.text("accepted_by_seat_id"));
  HL_TRY_ASSIGN(out.introducing_seat_entitlement_id, record.text("introducing_seat_entitlement_id"));
  HL_TRY_ASSIGN(out.source_introduction_id, record.text("source_introduction_id"));
  HL_TRY_ASSIGN(out.source_introduction_sha256, record.text("source_introduction_sha256"));
  HL_TRY_ASSIGN(out.accepted_at_unix, record.u64("accepted_at_unix"));
  return out;
}

hl::Result<PresentedIntroduction> present_bytes(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  HL_TRY_ASSIGN(auto introduction, kyr_introduction::from_bytes(bytes));
  HL_TRY_ASSIGN(const std::uint64_t now, contact_files::unix_now());
  HL_TRY_ASSIGN(const auto key, introduction_client::introduction_public_key());
  if (auto failed = kyr_introduction::verify_kyr_introduction(introduction, now, key))
    return fail(std::string(REMOTE_VERIFY_FAILED) + ":" + kyr_introduction::text(*failed));
  const auto digest = hl::crypto::sha256(bytes);
  return PresentedIntroduction{std::move(introduction), path, hl::crypto::hex_lower(digest)};
}

hl::Result<AcceptedIntroduction> accept_bytes(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
  HL_TRY_ASSIGN(auto presented, present_bytes(path, bytes));
  HL_TRY_ASSIGN(const std::string local, voice_identity::load_installation_id());
  const auto& statement = presented.introduction.introduction;
  if (local == statement.from_seat_id) return fail(SELF_CONTACT_NOT_PERMITTED);
  const std::string_view local_view = local, other_view = statement.from_seat_id;
  const auto [a, b] = std::minmax(local_view, other_view);
  HL_TRY_ASSIGN(const std::uint64_t now, contact_files::unix_now());
  ContactRelationship record{
      .schema = std::string(RELATIONSHIP_SCHEMA),
      .contact_id = contact_id(local, statement.from_seat_id),
      .seat_a_id = std::string(a),
      .seat_b_id = std::string(b),
      .introducing_seat_id = statement.from_seat_id,
      .accepted_by_seat_id = local,
      .introducing_seat_entitlement_id = presented.introduction.seat_entitlement_id,
      .source_introduction_id = statement.introduction_id,
      .source_introduction_sha256 = presented.sha256,
      .accepted_at_unix = now,
  };
  HL_TRY_ASSIGN(auto stored, store_relationship(record));
  return AcceptedIntroduction{std::move(record), std::move(stored)};
}

hl::Status prepare_seat() {
  HL_TRY(voice_identity::Identity::prepare());
  return {};
}

hl::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path) {
  // A path the user names may be a link; it must still end at a regular file.
  HL_TRY_ASSIGN(auto bytes, contact_files::read(path, {.limit = RECORD_SIZE_LIMIT,
                                                       .follow_links = true,
                                                       .not_a_file = INTRODUCTION_NOT_A_FILE,
                                                       .too_large = INTRODUCTION_TOO_LARGE}));
  return present_bytes(path, hl::crypto::as_bytes(bytes));
}

hl::Result<AcceptedIntroduction> accept_introduction(const std::filesystem::path& path) {
  HL_TRY_ASSIGN(auto bytes, contact_files::read(path, {.limit = RECORD_SIZE_LIMIT,
                                                       .follow_links = true,
                                                       .not_a_file = INTRODUCTION_NOT_A_FILE,
                                                       .too_large = INTRODUCTION_TOO_LARGE}));
  return accept_bytes(path, hl::crypto::as_bytes(bytes));
}

}  // namespace inbound_introduction
