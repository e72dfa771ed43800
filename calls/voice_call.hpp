// The call view shared by the window, the call thread and the ringer, the status texts
// that call code writes into it, and small helpers around it. The view is guarded by
// its own mutex; every holder keeps the lock only for a few field reads or writes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/voice_audio.hpp"
#include "calls/missed_calls.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/task.hpp"

namespace voice_call {

struct View {
  std::string status;
  std::string peer;
  std::string call_id;
  std::string detail;
  std::vector<missed_calls::Entry> missed;
  std::string missed_error;
  bool truncated = false;
  bool refreshing = false;
  bool clear_requested = false;
  bool incoming = false;
  bool busy = false;
  bool online = false;
  bool muted = false;
  bool ready = false;

  bool operator==(const View&) const = default;
};

// The one view and its mutex; shared by reference counting.
struct SharedView {
  mutable std::mutex mutex;
  View view;
};
using ViewHandle = std::shared_ptr<SharedView>;

ViewHandle make_view(std::string status);
// A deep copy taken under the lock.
View copy(const SharedView& shared);

// The window's message to the call thread, sent over one unbounded channel.
struct Command {
  struct TestMicrophone {
    voice_audio::Selection selection;
  };
  struct TestPlayback {
    voice_audio::Selection selection;
  };
  struct Call {
    std::string contact;  // seat identifier
    voice_audio::Selection selection;
  };
  struct Answer {
    voice_audio::Selection selection;
  };
  struct Decline {};
  struct Hangup {};
  struct SetMute {
    bool muted = false;
  };
  struct Quit {};
  using Variant =
      std::variant<TestMicrophone, TestPlayback, Call, Answer, Decline, Hangup, SetMute, Quit>;

  Variant value;
};

// The one writer of status changes used by call code; incoming false also clears call_id.
void show(SharedView& shared, std::string_view status, bool busy, bool incoming,
          std::string_view peer);

// True exactly when entry["state"] is the string "ringing", "connecting" or "connected".
bool active(const hl::json::Value& entry);

// An error whose displayed text is exactly the message.
hl::Error fail(std::string message);
hl::Error fail(std::string_view message);
hl::Error fail(const char* message);

// Handles of asynchronous tasks that are aborted together, in list order and without
// waiting, when the list is released.
class Tasks {
 public:
  Tasks() = default;
  Tasks(Tasks&&) noexcept = default;
  Tasks& operator=(Tasks&& other) noexcept;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { abort_all(); }

  void push(hl::rt::JoinHandle task) { handles_.push_back(std::move(task)); }
  const std::vector<hl::rt::JoinHandle>& handles() const { return handles_; }

 private:
  void abort_all();
  std::vector<hl::rt::JoinHandle> handles_;
};

// Status texts. The window recognises several of them by their beginnings, so they are
// kept character for character; {error} texts are built by the functions below.
namespace status {
inline constexpr std::string_view kCallingEnabled =
    "Calling enabled. Select your headset and test it, then call a saved contact.";
inline constexpr std::string_view kMicrophoneTest =
    "Microphone test: speak for five seconds. Nothing is recorded or sent.";
inline constexpr std::string_view kMicrophoneSilence =
    "Microphone test received silence or a very low level. Check hardware mute, speak, and test "
    "again.";
inline constexpr std::string_view kPlaybackTest =
    "Playback test: listen for the tone on your selected headset.";
inline constexpr std::string_view kPlaybackEnded =
    "Playback test ended. Confirm you heard the tone through the selected headset.";
inline constexpr std::string_view kChooseContact = "Choose a saved contact.";
inline constexpr std::string_view kIncoming = "Incoming call \u2014 Answer or Decline";
inline constexpr std::string_view kCallEndedOrUnanswered = "Call ended or unanswered";
inline constexpr std::string_view kDeclined = "Declined";
inline constexpr std::string_view kReady = "Ready";

inline constexpr std::string_view kPreparing = "Connecting \u2014 preparing secure call";
inline constexpr std::string_view kRinging = "Ringing";
inline constexpr std::string_view kConnecting = "Connecting";
inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kUnavailable = "The person you called is unavailable.";
inline constexpr std::string_view kEnded = "Ended";

// Beginnings by which the window recognises texts.
inline constexpr std::string_view kMicrophoneFailedPrefix = "Microphone test failed: ";
inline constexpr std::string_view kPlaybackFailedPrefix = "Playback test failed: ";
inline constexpr std::string_view kFailedPrefix = "Failed: ";
inline constexpr std::string_view kActivityPrefix = "Microphone activity detected";
inline constexpr std::string_view kSignalingPrefix = "Signaling unavailable";
inline constexpr std::string_view kCallingEnabledPrefix = "Calling enabled";
inline constexpr std::string_view kConnectingDashPrefix = "Connecting \u2014";
inline constexpr std::string_view kLowerFailedPrefix = "failed:";
inline constexpr std::string_view kExpiredPrefix = "expired:";
inline constexpr std::string_view kEndedPrefix = "ended:";
inline constexpr std::string_view kCancelledPrefix = "cancelled:";
inline constexpr std::string_view kContactUpdateFailedPrefix = "Contact update failed: ";

// The worker's own errors inside "Microphone test failed: {error}".
inline constexpr std::string_view kCaptureDidNotStart = "Capture did not start";
inline constexpr std::string_view kNoMicrophoneSamples =
    "No microphone samples received. Check the selected headset and Windows microphone access.";

// percent is already rounded to a whole number between 0 and 100.
std::string microphone_activity(unsigned percent);
std::string microphone_failed(std::string_view error);
std::string playback_failed(std::string_view error);
std::string failed(std::string_view error);
std::string signaling_unavailable(std::string_view error);
std::string contact_update_failed(std::string_view error);
// "{state}: {reason}" for a call the server ended with a state other than declined.
std::string server_ended(std::string_view state, std::string_view reason);
}  // namespace status

}  // namespace voice_call
