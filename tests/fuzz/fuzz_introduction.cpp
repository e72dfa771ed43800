// Introduction records as they arrive in files, invitations and server replies,
// their verification against an issuer key, and the contact relationship records.
#include <cstdint>

#include "contacts/inbound_introduction.hpp"
#include "contacts/kyr_introduction.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hl::crypto::PublicKey issuer = [] {
    hl::crypto::Seed seed{};
    seed.fill(9);  // the corpus's issuer
    return hl::crypto::SigningKey::from_seed(seed).public_key();
  }();
  const std::string_view text = fuzz::text(data, size);
  auto from_bytes = kyr_introduction::from_bytes(std::span(data, size));
  auto from_text = kyr_introduction::from_text(text);
  for (auto* read : {&from_bytes, &from_text}) {
    if (!*read) continue;
    (void)kyr_introduction::canonical_payload(**read);
    for (std::uint64_t now : {static_cast<std::uint64_t>(fuzz::NOW), std::uint64_t{0}, UINT64_MAX})
      (void)kyr_introduction::verify_kyr_authorized_introduction(**read, "install-fuzz", now, issuer);
  }
  if (auto record = inbound_introduction::read_relationship(text)) {
    auto again = inbound_introduction::read_relationship(inbound_introduction::write_relationship(*record));
    if (!again || again->contact_id != record->contact_id || again->accepted_at_unix != record->accepted_at_unix)
      fuzz::broken("relationship round trip");
  }
  return 0;
}
