#include "contacts/invitation_text.hpp"

namespace invitation_text {

namespace {
const char* const NOT_BUILT = "Invitation text is not built yet";
}

hl::Result<std::string> encode(std::span<const std::uint8_t>) { return hl::Error::other(NOT_BUILT); }
hl::Result<Bytes> decode(std::string_view) { return hl::Error::other(NOT_BUILT); }
hl::Result<std::string> read_file(const std::filesystem::path&) { return hl::Error::other(NOT_BUILT); }

}  // namespace invitation_text
