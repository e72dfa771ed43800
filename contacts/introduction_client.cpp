#include "contacts/introduction_client.hpp"

namespace introduction_client {

namespace {
const char* const NOT_BUILT = "The introduction client is not built yet";
}

asio::awaitable<hl::Result<PersistedIntroduction>> request_secure_introduction() {
  co_return hl::Error::other(NOT_BUILT);
}
hl::Result<PersistedIntroduction> persist_verified_introduction(std::string_view,
                                                                kyr_introduction::KyrAuthorizedIntroduction) {
  return hl::Error::other(NOT_BUILT);
}
hl::Status write_new_file(const std::filesystem::path&, std::span<const std::uint8_t>) {
  return hl::Error::other(NOT_BUILT);
}
hl::Result<hl::crypto::PublicKey> introduction_public_key() { return hl::Error::other(NOT_BUILT); }
hl::Result<std::string> qr_svg(std::string_view) { return hl::Error::other(NOT_BUILT); }

}  // namespace introduction_client
