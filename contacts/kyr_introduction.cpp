#include "contacts/kyr_introduction.hpp"

namespace kyr_introduction {

namespace {
const char* const NOT_BUILT = "Introduction verification is not built yet";
}

std::string text(const KyrIntroductionError&) { return "Serialization"; }
hl::Result<KyrAuthorizedIntroduction> from_text(std::string_view) { return hl::Error::other(NOT_BUILT); }
hl::Result<KyrAuthorizedIntroduction> from_bytes(std::span<const std::uint8_t>) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<std::string> canonical_payload(const KyrAuthorizedIntroduction&) {
  return hl::Error::other(NOT_BUILT);
}
Verification verify_kyr_introduction(const KyrAuthorizedIntroduction&, std::uint64_t,
                                     const hl::crypto::PublicKey&) {
  return KyrIntroductionError::Kind::Serialization;
}
Verification verify_kyr_authorized_introduction(const KyrAuthorizedIntroduction&, std::string_view,
                                                std::uint64_t, const hl::crypto::PublicKey&) {
  return KyrIntroductionError::Kind::Serialization;
}

}  // namespace kyr_introduction
