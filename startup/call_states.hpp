// The states of a call entry as the signalling server lists them, shared by the program
// and the server stand-in. Header only.
#pragma once

#include <string_view>

namespace call_state {

// Active: the call still rings, is being connected or is connected.
inline constexpr std::string_view RINGING = "ringing";
inline constexpr std::string_view CONNECTING = "connecting";
inline constexpr std::string_view CONNECTED = "connected";
// Ended by the server.
inline constexpr std::string_view DECLINED = "declined";
inline constexpr std::string_view EXPIRED = "expired";      // rang unanswered
inline constexpr std::string_view CANCELLED = "cancelled";  // caller hung up while ringing
inline constexpr std::string_view ENDED = "ended";
// How the program reads an entry without a text state.
inline constexpr std::string_view FAILED = "failed";

}  // namespace call_state
