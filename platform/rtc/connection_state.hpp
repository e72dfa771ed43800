// The peer connection's state, the rules by which it changes, and the order in which its
// changes are reported. Thread-safe; set() never waits beyond its own lock.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace hl::rtc {

// Values as the call session and the diagnostics number and name them. Connecting
// from the first ICE check, Connected once DTLS is done and SRTP keyed, Failed when
// ICE fails (also on lost consent) or DTLS fails (a certificate that does not match
// the fingerprint), Closed after close(). The peer's close_notify changes nothing: a
// hang-up is the signalling server's news, and a peer that is really gone loses ICE
// consent. Disconnected is never reported: an ICE failure here is final.
enum class PeerConnectionState : int {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
// "Unspecified", "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view state_name(PeerConnectionState state);

class ConnectionState {
 public:
  // Queues the report of one change for the handler; must not wait.
  using Report = std::function<void(PeerConnectionState)>;
  explicit ConnectionState(Report report) : report_(std::move(report)) {}

  PeerConnectionState get() const;
  // Closed is final, Failed gives way only to Closed, and Connecting follows only New.
  // A change is reported while the lock is held, so that reports leave in the order of
  // the changes and the last one reported is always the state stored.
  void set(PeerConnectionState next);

 private:
  mutable std::mutex mutex_;
  PeerConnectionState state_ = PeerConnectionState::New;
  Report report_;
};

}  // namespace hl::rtc
