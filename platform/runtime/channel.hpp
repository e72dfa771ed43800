// Channels between tasks and threads: bounded and unbounded queues with a single receiver,
// and one-shot results. Every end is thread-safe and may be used from plain threads
// (try_*, get_for with a bounded wait); only the awaitable forms need a task. Sends never wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail.hpp"

namespace hl::rt {

// Result of a non-waiting (or bounded-waiting) receive.
template <class T>
class TryReceive {
 public:
  static TryReceive empty() { return TryReceive(State::Empty); }
  static TryReceive closed() { return TryReceive(State::Closed); }
  TryReceive(T value) : state_(State::Value), value_(std::move(value)) {}

  bool has_value() const { return state_ == State::Value; }
  // Nothing waiting now (or, for the *_for forms, the time ran out).
  bool is_empty() const { return state_ == State::Empty; }
  // Nothing waiting and nothing will ever come: every sender (or the promise) is gone.
  bool is_closed() const { return state_ == State::Closed; }
  T& value() { return *value_; }
  T take() { return std::move(*value_); }

 private:
  enum class State { Value, Empty, Closed };
  explicit TryReceive(State s) : state_(s) {}
  State state_;
  std::optional<T> value_;
};

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
class Promise;
template <class T>
class Future;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();
template <class T>
std::pair<Promise<T>, Future<T>> oneshot();

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool woken = false;  // a wake-up without an item, consumed by the next wait
  WaitSlot waiter;

  // Under the lock.
  bool finished() const { return senders == 0 || receiver_gone; }
  void wake(std::unique_lock<std::mutex>& lock) { waiter.wake_all(lock, &changed); }
  TrySend offer(T value) {
    std::unique_lock lock(mutex);
    if (receiver_gone) return TrySend::Closed;
    if (capacity != 0 && items.size() >= capacity) return TrySend::Full;
    items.push_back(std::move(value));
    wake(lock);
    return TrySend::Sent;
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::unique_lock lock(mutex);
    if (--senders == 0) wake(lock);
  }
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex);
    receiver_gone = true;
    dropped.swap(items);
  }
  TryReceive<T> poll_locked() {
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      return TryReceive<T>(std::move(value));
    }
    return finished() ? TryReceive<T>::closed() : TryReceive<T>::empty();
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : core_(std::move(o.core_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->drop_sender();
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<ChannelCore<T>> core_;
};

// The one end of its kind of a shared core (a receiver, a promise, a future): move-only,
// and the core hears of it (`Drop`) when it goes.
template <class Core, void (Core::*Drop)()>
class SoleEnd {
 public:
  SoleEnd(SoleEnd&&) noexcept = default;
  SoleEnd& operator=(SoleEnd&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~SoleEnd() { release(); }

 protected:
  explicit SoleEnd(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void release() {
    // The drop's lock ends before the last reference can go.
    if (auto core = std::move(core_)) ((*core).*Drop)();
  }
  std::shared_ptr<Core> core_;
};

}  // namespace detail

// Wakes a receiver's wait_ready() without sending an item; copyable, usable from any
// thread, harmless once the channel is gone.
class ReceiverWaker {
 public:
  ReceiverWaker() = default;
  void wake() const {
    if (wake_) wake_();
  }

 private:
  template <class T>
  friend class Receiver;
  explicit ReceiverWaker(std::function<void()> wake) : wake_(std::move(wake)) {}
  std::function<void()> wake_;
};

// Receiving end of a channel (single consumer). Dropping it closes the channel for the
// senders and discards what was not read.
template <class T>
class Receiver
    : public detail::SoleEnd<detail::ChannelCore<T>, &detail::ChannelCore<T>::drop_receiver> {
  using Base = detail::SoleEnd<detail::ChannelCore<T>, &detail::ChannelCore<T>::drop_receiver>;
  using Base::core_;

 public:
  // The next item, or nothing once every sender is gone and the queue is drained.
  Task<std::optional<T>> receive() { return receive_from(core_); }
  // Never waits.
  TryReceive<T> try_receive() {
    std::lock_guard lock(core_->mutex);
    return core_->poll_locked();
  }
  // For plain threads: waits at most `limit` for an item.
  TryReceive<T> receive_for(Clock::duration limit) {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_for(lock, limit,
                            [&] { return !core_->items.empty() || core_->finished(); });
    return core_->poll_locked();
  }
  // The next item, Closed once every sender is gone and the queue is drained, or Empty
  // when nothing came within `limit`.
  Task<TryReceive<T>> receive_within(Clock::duration limit) { return receive_within_on(core_, limit); }
  // Suspends until an item waits, the channel is finished, or a waker was used since the
  // last wait; takes nothing. False when `limit` passed first.
  Task<bool> wait_ready(Clock::duration limit) { return wait_ready_on(core_, limit); }
  ReceiverWaker waker() const {
    return ReceiverWaker([weak = std::weak_ptr<detail::ChannelCore<T>>(core_)] {
      if (auto core = weak.lock()) {
        std::unique_lock lock(core->mutex);
        core->woken = true;
        core->wake(lock);
      }
    });
  }
  // Refuses further items; those already queued can still be read, then receives end.
  void close() {
    std::unique_lock lock(core_->mutex);
    core_->receiver_gone = true;
    core_->wake(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : Base(std::move(core)) {}
  // A static coroutine, so that the frame owns the state rather than pointing at *this.
  static Task<std::optional<T>> receive_from(std::shared_ptr<detail::ChannelCore<T>> core) {
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        auto got = core->poll_locked();
        if (got.has_value()) co_return got.take();
        if (got.is_closed()) co_return std::nullopt;
      }
      co_await detail::suspend(core, core->mutex, core->waiter,
                               [&] { return !core->items.empty() || core->finished(); });
    }
  }
  static Task<bool> wait_ready_on(std::shared_ptr<detail::ChannelCore<T>> core, Clock::duration limit) {
    const bool ready = co_await detail::suspend_for(
        core, core->mutex, core->waiter,
        [&] { return !core->items.empty() || core->finished() || core->woken; }, limit);
    std::lock_guard lock(core->mutex);
    core->woken = false;
    co_return ready;
  }
  static Task<TryReceive<T>> receive_within_on(std::shared_ptr<detail::ChannelCore<T>> core,
                                               Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        auto got = core->poll_locked();
        if (!got.is_empty()) co_return got;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return TryReceive<T>::empty();
      co_await detail::suspend_for(core, core->mutex, core->waiter,
                                   [&] { return !core->items.empty() || core->finished(); }, left);
    }
  }
};

// Sending end of a bounded channel; copies are further producers. Never waits.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Full: the item is dropped. Closed: the receiver is gone.
  TrySend try_send(T value) const { return this->core_->offer(std::move(value)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}
};

// Sending end of an unbounded channel; copies are further producers. Never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // False when the receiver is gone (the item is dropped).
  bool send(T value) const { return this->core_->offer(std::move(value)) == TrySend::Sent; }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}
};

// A bounded channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

namespace detail {
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool promise_gone = false;
  bool future_gone = false;
  WaitSlot waiter;
  bool settled() const { return value.has_value() || promise_gone; }
  TryReceive<T> poll_locked() {
    if (value) {
      T v = std::move(*value);
      value.reset();
      promise_gone = true;  // read once
      return TryReceive<T>(std::move(v));
    }
    return promise_gone ? TryReceive<T>::closed() : TryReceive<T>::empty();
  }
  void drop_promise() {
    std::unique_lock lock(mutex);
    promise_gone = true;
    waiter.wake_all(lock, &changed);
  }
  void drop_future() {
    std::lock_guard lock(mutex);
    future_gone = true;
    value.reset();
  }
};
}  // namespace detail

// The sending half of a one-shot result.
template <class T>
class Promise
    : public detail::SoleEnd<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_promise> {
  using Base = detail::SoleEnd<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_promise>;
  using Base::core_;

 public:
  // False when the future is gone (the value is dropped). Only the first send counts.
  bool send(T value) {
    if (!core_) return false;
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    if (core->future_gone) return false;
    core->value.emplace(std::move(value));
    core->waiter.wake_all(lock, &core->changed);
    return true;
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->future_gone;
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> oneshot();
  explicit Promise(std::shared_ptr<detail::OneshotCore<T>> core) : Base(std::move(core)) {}
};

// The receiving half of a one-shot result; the value can be taken once.
template <class T>
class Future
    : public detail::SoleEnd<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_future> {
  using Base = detail::SoleEnd<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_future>;
  using Base::core_;

 public:
  // The value, or nothing when the promise was dropped without sending.
  Task<std::optional<T>> get() { return get_from(core_); }
  // Suspends until the value is there or the promise is gone, at most `limit`; takes
  // nothing. False when the time ran out.
  Task<bool> wait_ready(Clock::duration limit) { return wait_ready_on(core_, limit); }
  TryReceive<T> try_get() {
    std::lock_guard lock(core_->mutex);
    return core_->poll_locked();
  }
  // True once the value was sent (taken or not) or the promise is gone.
  bool settled() const {
    std::lock_guard lock(core_->mutex);
    return core_->settled();
  }
  // For plain threads: waits at most `limit`; Empty when the time ran out.
  TryReceive<T> get_for(Clock::duration limit) {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_for(lock, limit, [&] { return core_->settled(); });
    return core_->poll_locked();
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> oneshot();
  explicit Future(std::shared_ptr<detail::OneshotCore<T>> core) : Base(std::move(core)) {}
  static Task<bool> wait_ready_on(std::shared_ptr<detail::OneshotCore<T>> core, Clock::duration limit) {
    co_return co_await detail::suspend_for(core, core->mutex, core->waiter,
                                           [&] { return core->settled(); }, limit);
  }
  static Task<std::optional<T>> get_from(std::shared_ptr<detail::OneshotCore<T>> core) {
    co_await detail::suspend(core, core->mutex, core->waiter, [&] { return core->settled(); });
    std::lock_guard lock(core->mutex);
    auto got = core->poll_locked();
    if (got.has_value()) co_return got.take();
    co_return std::nullopt;
  }
};

template <class T>
std::pair<Promise<T>, Future<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {Promise<T>(core), Future<T>(core)};
}

}  // namespace hl::rt
