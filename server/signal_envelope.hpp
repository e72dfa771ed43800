// Checks a signed request as the program builds it: the posted
// {"payload_b64", "signature_b64"}, the seat key from the public-key header,
// the signature over (signing context, zero byte, payload) and the payload's
// members. Needs no state: key binding and nonce replay are the service's.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace signal_envelope {

struct Refusal {
  int status = 400;
  std::string code;
};

struct Request {
  std::string installation_id;
  std::string nonce;
  std::int64_t timestamp = 0;
  hl::json::Value body;
  hl::crypto::PublicKey key{};
  std::string key_b64;
};

// route: the route the request was posted to; now: Unix seconds.
std::variant<Request, Refusal> check(std::string_view http_body, std::string_view key_header,
                                     std::string_view route, std::string_view signing_context,
                                     std::int64_t now);

// A seat identifier: 1 to 160 bytes of ASCII letters, digits, '_' and '-'.
bool valid_seat_id(std::string_view id);

}  // namespace signal_envelope
