// A thread that its owner waits for up to a limit and then leaves running: for threads
// that may be stuck in a library call nobody can interrupt. The thread's function must
// keep alive whatever it uses, since it may outlive its owner. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace hl::os {

class BoundedThread {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedThread() = default;
  // Runs `fn` on a new thread; std::system_error when none can be made.
  explicit BoundedThread(std::function<void()> fn);
  // Joins a thread whose function has returned and leaves one that still runs.
  ~BoundedThread();
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&& other) noexcept;

  // True once the function has returned.
  bool finished() const;
  bool on_thread() const;
  // Waits until the function has returned or `deadline` passed, then joins the thread,
  // or leaves it running (detached). True when it ended. On the thread itself it only
  // leaves it, and says false.
  bool wait_or_leave_until(Clock::time_point deadline);
  bool wait_or_leave(Clock::duration limit) { return wait_or_leave_until(Clock::now() + limit); }
  // Calls `fn` on the thread once its function has returned, or at once when it has.
  void on_finished(std::function<void()> fn);

  struct State;

 private:
  void release();
  std::thread thread_;
  std::thread::id id_;
  std::shared_ptr<State> state_;
};

}  // namespace hl::os
