#include "platform/os/thread_wait.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace hl::os {

struct BoundedThread::State {
  std::mutex mutex;
  std::mutex handle_mutex;  // one joins or leaves the thread at a time
  std::condition_variable done_cv;
  bool done = false;
  std::vector<std::function<void()>> on_finished;
};

BoundedThread::BoundedThread(std::function<void()> fn) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, fn = std::move(fn)] {
    fn();
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      hooks.swap(state->on_finished);
    }
    state->done_cv.notify_all();
    for (auto& hook : hooks) hook();
  });
  id_ = thread_.get_id();
}

BoundedThread::~BoundedThread() { release(); }

BoundedThread& BoundedThread::operator=(BoundedThread&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void BoundedThread::release() {
  if (!state_) return;
  const bool ended = finished() && !on_thread();
  std::lock_guard lock(state_->handle_mutex);
  if (!thread_.joinable()) return;
  if (ended) thread_.join();
  else thread_.detach();
}

bool BoundedThread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool BoundedThread::on_thread() const { return state_ && id_ == std::this_thread::get_id(); }

bool BoundedThread::wait_or_leave_until(Clock::time_point deadline) {
  if (!state_) return true;
  bool ended = false;
  if (!on_thread()) {
    std::unique_lock lock(state_->mutex);
    ended = state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; });
  }
  std::lock_guard lock(state_->handle_mutex);
  if (thread_.joinable()) {
    if (ended) thread_.join();
    else thread_.detach();
  }
  return ended;
}

void BoundedThread::on_finished(std::function<void()> fn) {
  if (state_) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done) {
      state_->on_finished.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace hl::os
