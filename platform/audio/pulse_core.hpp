// Inside the audio layer only: the threaded main loop and context of one session, and the
// bounded waits on it. Callbacks run on the loop's thread with the loop locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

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
  // Reaches a Batch::wait through the loop; written to without any lock.
  int event_fd = -1;

  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  bool take() {
    std::lock_guard lock(mutex);
    return std::exchange(pending, false);
  }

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
  // A Batch::wait in progress and how it ended; loop locked.
  bool batch_waiting = false;
  bool batch_woken = false;
  bool batch_timed_out = false;
  // The loop's thread is parked in a callback until the woken batch's pass is done.
  bool accept_due = false;
  pa_time_event* batch_bound = nullptr;
  pa_io_event* wake_event = nullptr;

  ~Core();
  // Loop locked: a stream or the context has something for the owner. Ends a Batch::wait
  // with the loop's thread parked until the woken pass is done, so that the pass never
  // waits for it; otherwise marks the activity for the next wait.
  void stir();
  // Loop locked: lets a parked loop thread go on.
  void accept() {
    if (std::exchange(accept_due, false)) pa_threaded_mainloop_accept(loop);
  }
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
