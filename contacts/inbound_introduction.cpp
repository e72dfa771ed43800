#include "contacts/inbound_introduction.hpp"

namespace inbound_introduction {

namespace {
const char* const NOT_BUILT = "Presenting and accepting introductions is not built yet";
}

hl::Result<std::filesystem::path> contacts_directory() { return hl::Error::other(NOT_BUILT); }
std::string contact_id(std::string_view, std::string_view) { return {}; }
std::string write_relationship(const ContactRelationship&) { return {}; }
hl::Result<std::filesystem::path> store_relationship(const ContactRelationship&) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<ContactRelationship> read_relationship(std::string_view) { return hl::Error::other(NOT_BUILT); }
hl::Result<PresentedIntroduction> present_introduction(const std::filesystem::path&) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<AcceptedIntroduction> accept_introduction(const std::filesystem::path&) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<PresentedIntroduction> present_bytes(const std::filesystem::path&, std::span<const std::uint8_t>) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<AcceptedIntroduction> accept_bytes(const std::filesystem::path&, std::span<const std::uint8_t>) {
  return hl::Error::other(NOT_BUILT);
}

}  // namespace inbound_introduction
