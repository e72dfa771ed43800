// Inside the audio layer only: the main loop and context of one session, run by the
// session's owner thread whenever it calls in, and the bounded waits on it. There is no
// loop thread: what the server sends waits in the connection until the owner next calls
// in, so that a server message never wakes a thread by itself. Callbacks run inside the
// owner's calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <pulse/pulseaudio.h>

#include "platform/audio/audio.hpp"

namespace hl::audio {

using Clock = std::chrono::steady_clock;

// A waker's mark: an event descriptor that any thread may write to; only the owner reads it.
struct Waker::Activity {
  int event_fd = -1;

  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void raise() const;
  // True when a waker was used since the last take.
  bool take() const;
};

struct Session::Core {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::shared_ptr<Waker::Activity> activity = std::make_shared<Waker::Activity>();
  pa_io_event* wake_event = nullptr;
  // A stream or the context had something for the owner since its last wait_activity.
  bool stirred = false;
  // A waker was used and its mark already read by the loop.
  bool woken = false;

  ~Core();
  void stir() { stirred = true; }
  // Takes in what the server sent and sends what was queued for it, without waiting.
  void pump();
  // Runs the loop, waiting at most `most` for the server or a waker. False when the loop
  // failed.
  bool iterate(Clock::duration most);
  // Runs the loop until done() holds or the deadline passes. False on time-out.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) {
    for (;;) {
      if (done()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (!iterate(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50))))
        return done();
    }
  }
  // Waits for the operation within the round-trip limit, cancelling it on time-out (no
  // callback of it runs after that). Takes the reference.
  Status finish(pa_operation* op);
  // The context's current error as platform text.
  Error context_error() const;
  Status check_context() const;
};

Error pulse_error(int code);
WaveFormat format_of(const pa_sample_spec& spec);

}  // namespace hl::audio
