// Values that depend on where the program is deployed. Each has a built-in
// default fixed at build time; an environment variable of the same name, when
// set and not empty, overrides it at run time. Thread-safe: reads only.
#pragma once

#include <cstdint>
#include <string>

namespace settings {

// Signalling server base address: https, no trailing slash (HEARTHLINE_SERVER_URL).
std::string server_url();
// Downloads base address with the release feed (HEARTHLINE_DOWNLOADS_URL).
std::string downloads_url();
// STUN host of the call configuration (HEARTHLINE_STUN_HOST); the port is fixed.
std::string stun_host();
inline constexpr std::uint16_t STUN_PORT = 19302;
// Introduction issuer's Ed25519 public key, 44 characters of standard Base64
// (HEARTHLINE_ISSUER_PUBLIC_KEY).
std::string issuer_public_key();
// Request-signing context agreed with the server, 25 ASCII bytes
// (HEARTHLINE_SIGNING_CONTEXT).
std::string signing_context();
// Extra trust anchors (PEM file) for a self-hosted server; empty for none
// (HEARTHLINE_CA_FILE).
std::string ca_file();

}  // namespace settings
