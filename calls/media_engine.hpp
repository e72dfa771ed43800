// What a call configures in its peer connection: the one-codec media engine, the STUN
// configuration, the local track with its fixed identifiers and SSRC, and the event
// handler that turns the connection's events into signals for the call session.
// Everything is built afresh for each call. The handler never waits or fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/result/result.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/runtime/channel.hpp"

namespace voice_call {

inline constexpr std::string_view kStreamId = "hearthline-q4m-stream";
inline constexpr std::string_view kTrackId = "hearthline-q4m-track";
inline constexpr std::string_view kTrackLabel = "hearthline-q4m-audio";
// The one local UDP address a call binds: every IPv4 interface, any port.
inline constexpr std::string_view kUdpAddress = "0.0.0.0:0";

// Opus at 48000 Hz, 2 channels, payload type 111, no fmtp line, no RTCP feedback.
hl::rtc::Codec opus_codec();
hl::Result<hl::rtc::MediaEngine> build_media_engine();
// One STUN server "stun:{stun host}:19302" with empty user name and credential; no TURN.
hl::rtc::Configuration call_configuration();
std::shared_ptr<hl::rtc::LocalTrack> make_track();

// The peer-connection state as the handler last stored it.
struct SharedState {
  mutable std::mutex mutex;
  hl::rtc::PeerConnectionState state = hl::rtc::PeerConnectionState::New;
};
hl::rtc::PeerConnectionState read_state(const SharedState& shared);

struct Gathered {};
using RemoteTrackPtr = std::shared_ptr<hl::rtc::RemoteTrack>;

class CallHandler : public hl::rtc::EventHandler {
 public:
  CallHandler(hl::rt::Sender<Gathered> gathered, hl::rt::Sender<RemoteTrackPtr> tracks,
              std::shared_ptr<SharedState> state);

  void on_ice_gathering_state_change(hl::rtc::IceGatheringState state) override;
  void on_connection_state_change(hl::rtc::PeerConnectionState state) override;
  void on_track(RemoteTrackPtr track) override;

  const std::shared_ptr<SharedState>& state() const { return state_; }

 private:
  hl::rt::Sender<Gathered> gathered_;
  hl::rt::Sender<RemoteTrackPtr> tracks_;
  std::shared_ptr<SharedState> state_;
};

// A handler with its two channels of capacity 1 and a fresh state (New); the session
// keeps the receiving ends.
struct CallSignals {
  std::shared_ptr<CallHandler> handler;
  hl::rt::Receiver<Gathered> gathered;
  hl::rt::Receiver<RemoteTrackPtr> tracks;
  std::shared_ptr<SharedState> state;
};
CallSignals make_call_signals();

}  // namespace voice_call
