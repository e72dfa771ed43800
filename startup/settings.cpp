#include "startup/settings.hpp"

#include <cstdlib>

namespace settings {

namespace {

std::string value(const char* name, const char* built_in) {
  const char* overridden = std::getenv(name);
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return built_in;
}

}  // namespace

std::string server_url() { return value("HEARTHLINE_SERVER_URL", HEARTHLINE_DEFAULT_SERVER_URL); }
std::string downloads_url() {
  return value("HEARTHLINE_DOWNLOADS_URL", HEARTHLINE_DEFAULT_DOWNLOADS_URL);
}
std::string stun_host() { return value("HEARTHLINE_STUN_HOST", HEARTHLINE_DEFAULT_STUN_HOST); }
std::string issuer_public_key() {
  return value("HEARTHLINE_ISSUER_PUBLIC_KEY", HEARTHLINE_DEFAULT_ISSUER_PUBLIC_KEY);
}
std::string signing_context() {
  return value("HEARTHLINE_SIGNING_CONTEXT", HEARTHLINE_DEFAULT_SIGNING_CONTEXT);
}
std::string ca_file() { return value("HEARTHLINE_CA_FILE", HEARTHLINE_DEFAULT_CA_FILE); }

}  // namespace settings
