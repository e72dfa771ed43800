// The signalling server's routes and the protocol constants that the program
// and the server stand-in must agree on. Header only.
#pragma once

#include <string>
#include <string_view>

namespace signal_routes {

// Signed requests (voice_identity::Identity::request).
inline constexpr std::string_view POLL = "/v2/poll";
inline constexpr std::string_view CALL = "/v2/call";
inline constexpr std::string_view ANSWER = "/v2/answer";
inline constexpr std::string_view CONNECTED = "/v2/connected";
inline constexpr std::string_view DECLINE = "/v2/decline";
inline constexpr std::string_view HANGUP = "/v2/hangup";
inline constexpr std::string_view MISSED = "/v2/missed";
inline constexpr std::string_view MISSED_CLEAR = "/v2/missed/clear";
inline constexpr std::string_view PAIR_PREFIX = "/v2/pair/";
// "/v2/pair/{action}".
inline std::string pair(std::string_view action) {
  return std::string(PAIR_PREFIX) + std::string(action);
}

// The one unsigned request: a plain POST whose reply is a signed introduction.
inline constexpr std::string_view INTRODUCTION_CREATE = "/v1/introduction/create";

// Envelope version of signed requests.
inline constexpr int ENVELOPE_VERSION = 2;
// Request header carrying the seat's public key (standard Base64 of 32 bytes),
// which the server verifies the signature with and binds to the seat.
inline constexpr std::string_view PUBLIC_KEY_HEADER = "Hearthline-Public-Key";

// Error codes of the reply {"error": code} that the program gives meaning to.
inline constexpr std::string_view ERROR_REQUEST_TIME = "request_time";
inline constexpr std::string_view ERROR_KEY_ALREADY_BOUND = "key_already_bound";
// Used when a failed reply carries no usable code.
inline constexpr std::string_view ERROR_REQUEST_FAILED = "request_failed";

}  // namespace signal_routes
