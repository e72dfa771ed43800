// The call thread and the call worker. start() runs the worker on a thread of its own
// with a multi-threaded runtime; the worker prepares the device identity, keeps the seat
// in touch with the server while idle, notices ringing calls and carries out the window's
// commands (calls and answers go to the call session). The window talks to it only
// through the command channel and the shared view, and joins the thread after Quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/voice_audio.hpp"
#include "calls/call_privacy.hpp"
#include "calls/live_audio.hpp"
#include "calls/voice_call.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "startup/voice_identity.hpp"

namespace voice_call {

inline constexpr std::chrono::milliseconds kIdlePollEvery{600};
inline constexpr std::chrono::milliseconds kIdlePass{40};
inline constexpr std::chrono::seconds kMicrophoneTestLength{5};
inline constexpr std::chrono::milliseconds kMicrophoneTestWait{20};
inline constexpr std::chrono::seconds kPlaybackTestLength{3};
inline constexpr std::uint8_t kPlaybackTestVolume = 50;
// A microphone peak below this is silence; exactly this counts as sound.
inline constexpr float kSilencePeak = 0.001f;

// What the microphone test measures: the engine's frame queue and error slot. `engine`
// keeps the engine running; it is released before the queue.
struct Capture {
  std::optional<live_audio::CaptureReceiver> frames;
  std::shared_ptr<voice_audio::ErrorSlot> error;
  std::shared_ptr<void> engine;
};

// What the worker reads the time, waits, asks the server, learns the callable seats and
// starts the microphone through; tests put their own in.
struct WorkerSeams {
  std::function<hl::rt::Clock::time_point()> now;
  std::function<hl::rt::Task<void>(hl::rt::Clock::duration)> sleep;
  std::function<hl::rt::Task<hl::Result<hl::json::Value>>(std::string route, hl::json::Value body)> request;
  std::function<std::vector<std::string>()> callable;
  std::function<hl::rt::Task<hl::Result<Capture>>(const voice_audio::Selection&, call_privacy::SharedControl)>
      capture;
};
// The steady clock, timer waits, the identity's signed requests, the contact stores and
// the call audio engine.
WorkerSeams worker_seams(std::shared_ptr<const voice_identity::Identity> identity);

// Starts the call thread (a failure to create it ends the program). The thread runs the
// worker to completion and then shuts its runtime down; a runtime that cannot be built
// or a worker that fails shows "Failed: {error}".
std::thread start(hl::rt::Receiver<Command> commands, ViewHandle view);

// Completes after Quit, a closed channel, or a session that reported Quit; fails when the
// device identity cannot be prepared.
hl::rt::Task<hl::Status> worker(hl::rt::Receiver<Command> commands, ViewHandle view);
// The idle loop of a ready worker for the seat `own_seat`, until Quit, a closed channel or
// a session that reported Quit. Calls and answers run the session on the same seams.
hl::rt::Task<void> idle(WorkerSeams seams, std::string own_seat, hl::rt::Receiver<Command>& commands,
                        ViewHandle view);

// What an idle poll does with the reply's first active call entry.
struct IdleVerdict {
  enum class Kind {
    None,     // no active entry
    Ring,     // rings for this seat from a callable seat: the pending incoming call
    Decline,  // rings for this seat from any other seat: declined silently
    Hangup,   // any other active entry: hung up silently
  };
  Kind kind = Kind::None;
  hl::json::Value entry;  // Ring: the whole entry
  std::string caller;     // Ring: its caller
  hl::json::Value id;     // Decline, Hangup: the entry's "id" as it is (null when absent)
};

// Looks only at the reply, this seat's identifier and, for a ringing entry of this seat
// alone, the callable seats: reading them is a walk through the contact stores.
IdleVerdict classify_poll(const hl::json::Value& reply, std::string_view own_seat,
                          const std::function<std::vector<std::string>()>& callable);

// The percent of the activity message: min(peak × 100, 100) to the nearest whole number,
// an exact half to the even neighbour.
unsigned microphone_percent(float peak);

// The microphone test's message, or its error (5 s of frames from the engine).
hl::rt::Task<hl::Result<std::string>> test_microphone(const WorkerSeams& seams, voice_audio::Selection selection);
// 3 s of the ring tone on the selection's headphones.
hl::rt::Task<hl::Status> test_playback(const WorkerSeams& seams, voice_audio::Selection selection);

}  // namespace voice_call
