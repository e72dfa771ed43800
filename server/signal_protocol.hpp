// What the signalling server stand-in answers with: the program's routes,
// envelope version and key header (startup/signal_routes.hpp), the server's
// limits, call states and the error codes of {"error": code}. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "startup/signal_routes.hpp"

namespace signal_protocol {

// The routes, the envelope version and the key header are the program's own.
using signal_routes::ANSWER;
using signal_routes::CALL;
using signal_routes::CONNECTED;
using signal_routes::DECLINE;
using signal_routes::HANGUP;
using signal_routes::MISSED;
using signal_routes::MISSED_CLEAR;
using signal_routes::PAIR_PREFIX;
using signal_routes::POLL;
// Signed as well here: an unsigned request would name no seat.
using signal_routes::INTRODUCTION_CREATE;

// Downloads: the feed lives at DOWNLOADS_PATH + FEED_NAME.
inline constexpr std::string_view DOWNLOADS_PATH = "/downloads";
inline constexpr std::string_view FEED_NAME = "/hearthline-releases-v1.json";

using signal_routes::ENVELOPE_VERSION;
using signal_routes::PUBLIC_KEY_HEADER;
inline constexpr std::size_t SIGNING_CONTEXT_LENGTH = 25;
inline constexpr std::int64_t REQUEST_WINDOW_SECONDS = 300;
inline constexpr std::size_t MAX_REQUEST_BYTES = 256 * 1024;

// Calls.
inline constexpr std::string_view RINGING = "ringing";
inline constexpr std::string_view CONNECTING = "connecting";
inline constexpr std::string_view CONNECTED_STATE = "connected";
inline constexpr std::string_view DECLINED = "declined";
inline constexpr std::string_view EXPIRED = "expired";      // rang unanswered
inline constexpr std::string_view CANCELLED = "cancelled";  // caller hung up while ringing
inline constexpr std::string_view ENDED = "ended";
inline constexpr std::int64_t RING_SECONDS = 60;
// Ended calls stay in poll replies this long so that both sides see the end.
inline constexpr std::int64_t ENDED_CALL_LISTED_SECONDS = 120;
inline constexpr std::size_t CALLS_LISTED = 20;
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 64 * 1024;

// Missed calls.
inline constexpr std::int64_t MISSED_RETENTION_SECONDS = 86400;
inline constexpr std::size_t MISSED_LISTED = 100;

// Pairing.
inline constexpr std::int64_t CODE_VALID_SECONDS = 86400;
inline constexpr std::int64_t CODES_PER_HOUR = 10;
inline constexpr std::int64_t FAILED_LOOKUPS_PER_MINUTE = 10;
inline constexpr std::int64_t CONTACT_LIMIT = 200;
inline constexpr std::size_t NAME_MAX_CHARS = 80;
inline constexpr std::size_t SEAT_ID_MAX_BYTES = 160;

// Introductions.
inline constexpr std::string_view INTRODUCTION_SCHEMA = "hearthline-introduction-v1";
inline constexpr std::string_view INTRODUCTION_PURPOSE = "establish-contact";
inline constexpr std::int64_t INTRODUCTION_VALID_SECONDS = 86400;

namespace error {
// Given meaning by the program.
inline constexpr std::string_view REQUEST_TIME = signal_routes::ERROR_REQUEST_TIME;
inline constexpr std::string_view KEY_ALREADY_BOUND = signal_routes::ERROR_KEY_ALREADY_BOUND;
inline constexpr std::string_view PAIR_CODE_USED = "pair_code_used";
inline constexpr std::string_view PAIR_CODE_EXPIRED = "pair_code_expired";
inline constexpr std::string_view PAIR_CODE_INVALID = "pair_code_invalid";
inline constexpr std::string_view PAIR_SELF = "pair_self";
inline constexpr std::string_view PAIR_NAME = "pair_name";
inline constexpr std::string_view PAIR_NOT_OWNER = "pair_not_owner";
inline constexpr std::string_view PAIR_RATE_LIMIT = "pair_rate_limit";
inline constexpr std::string_view PAIR_CONTACT_LIMIT = "pair_contact_limit";
// Shown unchanged.
inline constexpr std::string_view NOT_FOUND = "not_found";
inline constexpr std::string_view METHOD_NOT_ALLOWED = "method_not_allowed";
inline constexpr std::string_view BODY_TOO_LARGE = "body_too_large";
inline constexpr std::string_view BAD_REQUEST = "bad_request";
inline constexpr std::string_view INVALID_JSON = "invalid_json";
inline constexpr std::string_view INVALID_REQUEST = "invalid_request";
inline constexpr std::string_view INVALID_PAYLOAD = "invalid_payload";
inline constexpr std::string_view UNSUPPORTED_VERSION = "unsupported_version";
inline constexpr std::string_view ROUTE_MISMATCH = "route_mismatch";
inline constexpr std::string_view INVALID_INSTALLATION_ID = "invalid_installation_id";
inline constexpr std::string_view INVALID_NONCE = "invalid_nonce";
inline constexpr std::string_view INVALID_TIMESTAMP = "invalid_timestamp";
inline constexpr std::string_view INVALID_BODY = "invalid_body";
inline constexpr std::string_view PUBLIC_KEY_MISSING = "public_key_missing";
inline constexpr std::string_view PUBLIC_KEY_INVALID = "public_key_invalid";
inline constexpr std::string_view SIGNATURE_ENCODING = "signature_encoding";
inline constexpr std::string_view INVALID_SIGNATURE = "invalid_signature";
inline constexpr std::string_view NONCE_REPLAYED = "nonce_replayed";
inline constexpr std::string_view RECIPIENT = "recipient";
inline constexpr std::string_view OFFER = "offer";
inline constexpr std::string_view ANSWER = "answer";
inline constexpr std::string_view CALL_ID = "call_id";
inline constexpr std::string_view CALL_NOT_FOUND = "call_not_found";
inline constexpr std::string_view CALL_STATE = "call_state";
inline constexpr std::string_view NOT_RECIPIENT = "not_recipient";
inline constexpr std::string_view NO_RELEASE = "no_release";
inline constexpr std::string_view BUSY = "busy";
inline constexpr std::string_view INTERNAL = "internal";
}  // namespace error

}  // namespace signal_protocol
