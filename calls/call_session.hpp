// One call, outgoing or answered, from the worker's hand-over until everything of the
// call is torn down: the peer connection, the exchange of complete descriptions through
// the signalling server, the call's polls, the audio engine and media tasks, the status
// texts in the view and the diagnostics records. Runs inside the worker's task; the
// window's hang-up, quit and mute reach it through the call supervisor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/voice_audio.hpp"
#include "calls/voice_call.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "startup/voice_identity.hpp"

namespace voice_call {

// The session's own error texts.
inline constexpr std::string_view kMissingOffer = "Missing offer";
inline constexpr std::string_view kGatheringTimedOut = "Network candidate gathering timed out";
inline constexpr std::string_view kGatheringStopped = "Candidate gathering stopped";
inline constexpr std::string_view kLocalDescriptionMissing = "Local description missing";
inline constexpr std::string_view kCallIdMissing = "Call identifier missing";
inline constexpr std::string_view kCallNoLongerAvailable = "Call no longer available";
inline constexpr std::string_view kAnswerMissing = "Answer missing";
inline constexpr std::string_view kPeerDisconnected = "Peer disconnected";
inline constexpr std::string_view kSignalingDisconnectedPrefix = "Signaling disconnected: ";
inline constexpr std::string_view kConnectionTimedOut = "Call connection timed out";
inline constexpr std::string_view kIncomingWithoutId = "Incoming call identifier missing";

inline constexpr std::chrono::seconds kGatheringLimit{15};
inline constexpr std::chrono::milliseconds kSessionPass{10};
inline constexpr std::chrono::milliseconds kSessionPollEvery{600};
inline constexpr std::chrono::seconds kSignalingLossLimit{12};
inline constexpr std::chrono::seconds kConnectLimit{65};
inline constexpr std::chrono::seconds kCloseLimit{2};

// What a session reads the time and asks the server through; tests put their own in.
struct SessionSeams {
  std::function<hl::rt::Clock::time_point()> now;
  std::function<hl::rt::Task<hl::Result<hl::json::Value>>(std::string route, hl::json::Value body)> request;
};
// The steady clock and the identity's signed requests.
SessionSeams session_seams(std::shared_ptr<const voice_identity::Identity> identity);

// Completes with the call's error, or with true when the call ended on Quit or a closed
// command channel. `incoming` is the answered poll entry; none for an outgoing call.
hl::rt::Task<hl::Result<bool>> session(std::shared_ptr<const voice_identity::Identity> identity,
                                       hl::rt::Receiver<Command>& commands, ViewHandle view,
                                       std::string peer, voice_audio::Selection selection,
                                       std::optional<hl::json::Value> incoming);
hl::rt::Task<hl::Result<bool>> session(SessionSeams seams, hl::rt::Receiver<Command>& commands,
                                       ViewHandle view, std::string peer, voice_audio::Selection selection,
                                       std::optional<hl::json::Value> incoming);

}  // namespace voice_call
