#include "platform/rtc/connection_state.hpp"

namespace hl::rtc {

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

PeerConnectionState ConnectionState::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ConnectionState::set(PeerConnectionState next) {
  std::lock_guard lock(mutex_);
  if (state_ == next || state_ == PeerConnectionState::Closed) return;
  if (state_ == PeerConnectionState::Failed && next != PeerConnectionState::Closed) return;
  // ICE reports progress (checks, then a nominated pair) that never takes us back.
  if (next == PeerConnectionState::Connecting && state_ != PeerConnectionState::New) return;
  state_ = next;
  if (report_) report_(next);
}

}  // namespace hl::rtc
