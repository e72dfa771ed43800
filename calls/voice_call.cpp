#include "calls/voice_call.hpp"

#include "startup/call_states.hpp"

namespace voice_call {

ViewHandle make_view(std::string status) {
  auto shared = std::make_shared<SharedView>();
  shared->view.status = std::move(status);
  return shared;
}

View copy(const SharedView& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.view;
}

void show(SharedView& shared, std::string_view status, bool busy, bool incoming,
          std::string_view peer) {
  std::lock_guard lock(shared.mutex);
  View& v = shared.view;
  v.status.assign(status);
  v.busy = busy;
  v.incoming = incoming;
  if (!incoming) v.call_id.clear();
  v.peer.assign(peer);
}

bool active(const hl::json::Value& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("state");
  if (it == entry.end() || !it->is_string()) return false;
  const auto& state = it->get_ref<const std::string&>();
  return state == call_state::RINGING || state == call_state::CONNECTING ||
         state == call_state::CONNECTED;
}

hl::Error fail(std::string message) { return hl::Error::other(std::move(message)); }
hl::Error fail(std::string_view message) { return hl::Error::other(std::string(message)); }
hl::Error fail(const char* message) { return hl::Error::other(std::string(message)); }

Tasks& Tasks::operator=(Tasks&& other) noexcept {
  if (this != &other) {
    abort_all();
    handles_ = std::move(other.handles_);
  }
  return *this;
}

void Tasks::abort_all() {
  for (const auto& task : handles_) task.abort();
  handles_.clear();
}

namespace status {

namespace {
std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}
}  // namespace

std::string microphone_activity(unsigned percent) {
  return join("Microphone activity detected (peak ", std::to_string(percent),
              "%). No audio was saved or sent. Test playback next.");
}
std::string microphone_failed(std::string_view error) {
  return join(kMicrophoneFailedPrefix, error);
}
std::string playback_failed(std::string_view error) { return join(kPlaybackFailedPrefix, error); }
std::string failed(std::string_view error) { return join(kFailedPrefix, error); }
std::string signaling_unavailable(std::string_view error) {
  return join("Signaling unavailable: ", error, ".");
}
std::string contact_update_failed(std::string_view error) {
  return join(kContactUpdateFailedPrefix, error, ". Retrying automatically.");
}
std::string server_ended(std::string_view state, std::string_view reason) {
  return join(state, ": ", reason);
}

}  // namespace status
}  // namespace voice_call
