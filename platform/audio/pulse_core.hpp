// Inside the audio layer only: the threaded main loop and context of one session, and the
// bounded waits on it. Callbacks run on the loop's thread with the loop locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/audio/audio.hpp"

namespace hl::audio {

using Clock = std::chrono::steady_clock;

// Stream activity since the owner's last wait. Its own lock, so that raising it never
// waits for the loop.
struct Waker::Activity {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;

  // Notifies after unlocking, so that the woken owner does not run into the lock.
  void raise() {
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    changed.notify_one();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    bool got = changed.wait_until(lock, deadline, [&] { return pending; });
    pending = false;
    return got;
  }
};

struct Session::Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::shared_ptr<Waker::Activity> activity = std::make_shared<Waker::Activity>();

  ~Core();
  // Wakes every bounded wait; called from callbacks.
  void signal();
  // With the loop locked: waits until done() holds or the deadline passes, unlocking the
  // loop meanwhile. False on time-out.
  template <class Done>
  bool wait_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      std::unique_lock lock(wake_mutex);
      pa_threaded_mainloop_unlock(loop);
      wake.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
      lock.unlock();
      pa_threaded_mainloop_lock(loop);
    }
    return true;
  }
  // With the loop locked: waits for the operation within the round-trip limit, cancelling
  // it on time-out (no callback of it runs after that). Takes the reference.
  Status finish(pa_operation* op);
  // The context's current error as platform text.
  Error context_error() const;
  Status check_context() const;
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

Error pulse_error(int code);
WaveFormat format_of(const pa_sample_spec& spec);

}  // namespace hl::audio
