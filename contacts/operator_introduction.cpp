#include "contacts/operator_introduction.hpp"

namespace operator_introduction {

namespace {
const char* const NOT_BUILT = "The introduction intake is not built yet";
}

Consent default_consent() {
  return [](const std::string&) { return 0; };
}
std::string consent_text(std::string_view, std::string_view) { return {}; }
hl::Status receive_invitation_payload(std::span<const std::uint8_t>) { return hl::Error::other(NOT_BUILT); }
hl::Status receive_invitation_payload(std::span<const std::uint8_t>, const Consent&) {
  return hl::Error::other(NOT_BUILT);
}
hl::Status display_qr_native(const std::filesystem::path&) {
  return hl::Error::other(std::string(QR_WINDOW_NOT_BUILT));
}
hl::Status scan_hearthline() { return hl::Error::other(std::string(CAMERA_SCAN_NOT_BUILT)); }

}  // namespace operator_introduction
