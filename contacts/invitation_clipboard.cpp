#include "contacts/invitation_clipboard.hpp"

namespace invitation_clipboard {

namespace {
const char* const NOT_BUILT = "The invitation clipboard is not built yet";
}

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }
hl::Status write_text(std::string_view) { return hl::Error::other(NOT_BUILT); }
hl::Result<std::string> read_text() { return hl::Error::other(NOT_BUILT); }
hl::Status paste_invitation() { return hl::Error::other(NOT_BUILT); }
hl::Status paste_invitation(const operator_introduction::Consent&) { return hl::Error::other(NOT_BUILT); }
hl::Status review_file(const std::filesystem::path&) { return hl::Error::other(NOT_BUILT); }
hl::Status review_file(const std::filesystem::path&, const operator_introduction::Consent&) {
  return hl::Error::other(NOT_BUILT);
}
int error_code(const hl::Error&) { return 32; }
void show_error(bool) {}

}  // namespace invitation_clipboard
