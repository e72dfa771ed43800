#include "calls/callable_seats.hpp"

#include <set>
#include <filesystem>
#include <system_error>

#include "contacts/contact_files.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/pairing.hpp"
#include "startup/voice_identity.hpp"

namespace voice_call {

namespace {

constexpr std::size_t ENTRY_LIMIT = 1000;

// The other seat of each relationship record of this seat.
void relationship_seats(const std::filesystem::path& folder, const std::string& own,
                        std::set<std::string>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::size_t examined = 0;
  for (; it != std::filesystem::directory_iterator() && examined < ENTRY_LIMIT; it.increment(ec)) {
    if (ec) break;
    ++examined;
    const auto& entry = *it;
    if (entry.path().extension() != ".json") continue;
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (size_ec || size > inbound_introduction::RECORD_SIZE_LIMIT) continue;
    // Records are regular files within their size; links are not followed.
    const auto bytes = contact_files::read(entry.path(), {.limit = inbound_introduction::RECORD_SIZE_LIMIT,
                                                          .follow_links = false,
                                                          .not_a_file = "not a record",
                                                          .too_large = "record too large"});
    if (!bytes) continue;
    const auto record = inbound_introduction::read_relationship(*bytes);
    if (!record || record->schema != inbound_introduction::RELATIONSHIP_SCHEMA) continue;
    std::string other;
    if (record->seat_a_id == own) {
      other = record->seat_b_id;
    } else if (record->seat_b_id == own) {
      other = record->seat_a_id;
    } else {
      continue;
    }
    if (!other.empty() && other != own) out.insert(std::move(other));
  }
}

}  // namespace

std::vector<std::string> contacts() {
  const auto own = voice_identity::load_installation_id();
  if (!own) return {};
  const auto folder = inbound_introduction::contacts_directory();
  if (!folder) return {};
  // A set keeps them in byte order and once each.
  std::set<std::string> seats;
  relationship_seats(*folder, *own, seats);
  if (const auto paired = pairing::names()) {
    for (const auto& [seat, name] : *paired) seats.insert(seat);
  }
  return {seats.begin(), seats.end()};
}

}  // namespace voice_call
