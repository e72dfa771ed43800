// The asynchronous runtime: a multi-threaded pool running C++20 coroutine tasks on Asio,
// a separate pool for blocking work, timers, time-outs, task abort, channels and one-shot
// results. Everything here is thread-safe. Channel and one-shot ends may be used from
// plain threads (try_*, *_for with a bounded wait); only the awaitable forms need a task.
// Abort is cooperative: an aborted task stops at its next wait (co_await).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "platform/result/result.hpp"

namespace hl::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Status texts of a finished task (JoinHandle::join).
inline constexpr const char* kTaskAborted = "task aborted";
inline constexpr const char* kTaskFailedPrefix = "task failed: ";  // followed by the exception text
// A blocking job that was dropped because its runtime shut down.
inline constexpr const char* kBlockingDropped = "blocking work dropped by runtime shutdown";

// True when `e` holds the exception that a cancelled (aborted) wait throws.
bool is_cancellation(std::exception_ptr e);

namespace detail {

// Move-only callable (Asio completion handlers are move-only).
template <class Sig>
class Callback;
template <class R, class... A>
class Callback<R(A...)> {
 public:
  Callback() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Callback>)
  Callback(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(A... a) { return impl_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    R call(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Tasks suspended on a shared state guarded by the owner's mutex. The owner wakes them
// after changing the state; an abort of a task removes it again.
class WaitSlot {
 public:
  using Resume = Callback<void(std::error_code)>;
  // Under the owner's lock.
  std::uint64_t add(Resume r) {
    waiters_.emplace_back(++last_, std::move(r));
    return last_;
  }
  Resume take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        Resume r = std::move(it->second);
        waiters_.erase(it);
        return r;
      }
    }
    return {};
  }
  // Under the owner's lock: takes every waiter; pass the result to wake() after unlocking.
  std::vector<Resume> take_all() {
    std::vector<Resume> out;
    out.reserve(waiters_.size());
    for (auto& [id, r] : waiters_) out.push_back(std::move(r));
    waiters_.clear();
    return out;
  }
  static void wake(std::vector<Resume> all) {
    for (auto& r : all) r(std::error_code{});
  }

 private:
  std::vector<std::pair<std::uint64_t, Resume>> waiters_;
  std::uint64_t last_ = 0;
};

// Shares the calling worker's io_context (none off the runtime's threads).
std::shared_ptr<void> hold_current_context();

// Posts a suspended task's continuation. A thread outside the runtime may wake the task
// and still be here after the task has finished and its runtime shut down: the held
// context is released last, after the executor copies, so the io_context outlives them.
template <class Executor, class Handler>
struct Resumer {
  std::shared_ptr<void> context;
  Executor ex;
  Handler h;
  void operator()(std::error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

// Suspends the calling task until `ready()` (evaluated under `mutex`) is true or the
// slot is woken; throws operation_aborted when the task is aborted. `owner` keeps
// `mutex` and `slot` alive for a cancellation that comes late.
template <class Ready>
Task<void> suspend(std::shared_ptr<void> owner, std::mutex& mutex, WaitSlot& slot, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto cancel = asio::get_associated_cancellation_slot(handler);
        Callback<void(std::error_code)> resume(
            Resumer<decltype(ex), decltype(handler)>{hold_current_context(), ex, std::move(handler)});
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          resume(std::error_code{});
          return;
        }
        const std::uint64_t id = slot.add(std::move(resume));
        lock.unlock();
        if (cancel.is_connected()) {
          cancel.assign([owner, &mutex, &slot, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            Callback<void(std::error_code)> taken;
            {
              std::lock_guard guard(mutex);
              taken = slot.take(id);
            }
            if (taken) taken(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

// suspend() with a time limit, without a helper task: true when ready, false when
// `limit` passed first. The timer wakes every waiter of the slot, so it suits slots with a
// single waiter (a channel's receiver, a one-shot's future); the others look again.
template <class Ready>
Task<bool> suspend_for(std::shared_ptr<void> owner, std::mutex& mutex, WaitSlot& slot, Ready ready,
                       Clock::duration limit) {
  auto expired = std::make_shared<bool>(false);  // under `mutex`
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([owner, &mutex, &slot, expired](std::error_code ec) {
    if (ec) return;
    std::unique_lock lock(mutex);
    *expired = true;
    auto all = slot.take_all();
    lock.unlock();
    WaitSlot::wake(std::move(all));
  });
  co_await suspend(owner, mutex, slot, [&] { return *expired || ready(); });
  timer.cancel();
  std::lock_guard lock(mutex);
  co_return ready();
}

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// A value, or the exception that replaced it.
template <class T>
struct Outcome {
  std::variant<Stored<T>, std::exception_ptr> v;
  Stored<T> unwrap() && {
    if (v.index() == 1) std::rethrow_exception(std::get<1>(v));
    return std::get<0>(std::move(v));
  }
};
template <class F>
auto run_catching(F& f) -> Outcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {Unit{}};
    } else {
      return {f()};
    }
  } catch (...) {
    return {std::current_exception()};
  }
}

class RuntimeState;
class TaskState;

}  // namespace detail

// Result of a non-waiting (or bounded-waiting) receive.
template <class T>
class TryReceive {
 public:
  enum class State { Value, Empty, Closed };
  static TryReceive empty() { return TryReceive(State::Empty); }
  static TryReceive closed() { return TryReceive(State::Closed); }
  TryReceive(T value) : state_(State::Value), value_(std::move(value)) {}

  State state() const { return state_; }
  bool has_value() const { return state_ == State::Value; }
  // Nothing waiting now (or, for the *_for forms, the time ran out).
  bool is_empty() const { return state_ == State::Empty; }
  // Nothing waiting and nothing will ever come: every sender (or the promise) is gone.
  bool is_closed() const { return state_ == State::Closed; }
  T& value() { return *value_; }
  T take() { return std::move(*value_); }

 private:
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
  void wake(std::unique_lock<std::mutex>& lock) {
    auto waiters = waiter.take_all();
    lock.unlock();
    changed.notify_all();
    WaitSlot::wake(std::move(waiters));
  }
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
  // The receiver is gone (dropped or closed): nothing sent now would be read.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->receiver_gone;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<ChannelCore<T>> core_;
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
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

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
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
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
  std::shared_ptr<detail::ChannelCore<T>> core_;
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
  void settle(std::unique_lock<std::mutex>& lock) {
    auto waiters = waiter.take_all();
    lock.unlock();
    changed.notify_all();
    WaitSlot::wake(std::move(waiters));
  }
};
}  // namespace detail

// The sending half of a one-shot result.
template <class T>
class Promise {
 public:
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Promise() { release(); }
  // False when the future is gone (the value is dropped). Only the first send counts.
  bool send(T value) {
    if (!core_) return false;
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    if (core->future_gone) return false;
    core->value.emplace(std::move(value));
    core->settle(lock);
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
  explicit Promise(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    core_->promise_gone = true;
    core_->settle(lock);
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// The receiving half of a one-shot result; the value can be taken once.
template <class T>
class Future {
 public:
  Future(Future&&) noexcept = default;
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Future() { release(); }

  // The value, or nothing when the promise was dropped without sending.
  Task<std::optional<T>> get() { return get_from(core_); }
  // Suspends until the value is there or the promise is gone, at most `limit`; takes
  // nothing. False when the time ran out.
  Task<bool> wait_ready(Clock::duration limit) { return wait_ready_on(core_, limit); }
  TryReceive<T> try_get() {
    std::lock_guard lock(core_->mutex);
    return core_->poll_locked();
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
  explicit Future(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  void release() {
    // The lock must end before the last reference can go.
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    core->future_gone = true;
    core->value.reset();
  }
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
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<Promise<T>, Future<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {Promise<T>(core), Future<T>(core)};
}

// Requests the abort of a spawned task; copyable, usable from any thread.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Returns at once; the task stops at its next wait. No effect on a finished task.
  void abort() const;

 private:
  friend class JoinHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Handle of a spawned task. Dropping it detaches the task (it keeps running).
class JoinHandle {
 public:
  JoinHandle() = default;
  void abort() const { abort_handle().abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const;
  // Completes when the task has ended: success when it ran to its end, else an error
  // kTaskAborted or kTaskFailedPrefix + exception text.
  Task<Status> join() const;
  // For plain threads: the task's end status, or nothing while it still runs after `limit`.
  std::optional<Status> wait_for(Clock::duration limit) const;

 private:
  friend class Handle;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  static Task<Status> join_state(std::shared_ptr<detail::TaskState> st);
  std::shared_ptr<detail::TaskState> state_;
};

// A cheap, copyable reference to a runtime, for spawning from anywhere. After the
// runtime shut down, spawned tasks never run (their handles report kTaskAborted) and
// blocking work is dropped.
class Handle {
 public:
  // The runtime whose thread (worker, blocking worker, or inside block_on) calls this.
  static std::optional<Handle> current();

  JoinHandle spawn(Task<void> task) const;
  // Runs f() on the blocking pool; the awaiting task is suspended, no worker blocks.
  // An abort of the awaiting task stops waiting at once; f still runs to its end and its
  // result is dropped. Exceptions thrown by f are rethrown to the awaiting task.
  template <class F>
  auto spawn_blocking(F f) const -> Task<std::invoke_result_t<F&>> {
    return run_blocking(*this, std::move(f));
  }
  // The worker pool's executor (tasks spawned on it may run on any worker thread).
  Executor executor() const;

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::RuntimeState> s) : state_(std::move(s)) {}
  void post_blocking(detail::Callback<void()> job) const;
  template <class F>
  static auto run_blocking(Handle self, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto [promise, future] = oneshot<detail::Outcome<R>>();
    self.post_blocking(detail::Callback<void()>([p = std::move(promise), f = std::move(f)]() mutable {
      p.send(detail::run_catching(f));
    }));
    auto got = co_await future.get();
    if (!got) throw std::runtime_error(kBlockingDropped);
    if constexpr (std::is_void_v<R>) {
      std::move(*got).unwrap();
    } else {
      co_return std::move(*got).unwrap();
    }
  }
  std::shared_ptr<detail::RuntimeState> state_;
};

class Runtime {
 public:
  // threads: worker threads, 0 for one per processor. The failure text is the reason
  // (callers put it behind their own words, e.g. "Failed building the Runtime").
  static Result<std::unique_ptr<Runtime>> create(unsigned threads = 0);
  ~Runtime();  // shutdown(kDefaultShutdownLimit) unless already shut down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static constexpr Clock::duration kDefaultShutdownLimit = std::chrono::seconds(5);

  // Runs `task` on the calling thread (its own timers too; tasks it spawns run on the
  // workers) and returns its value, rethrowing its exception.
  template <class T>
  T block_on(Task<T> task) {
    asio::io_context local(1);
    std::optional<detail::Stored<T>> out;
    std::exception_ptr failure;
    auto scope = enter();
    asio::co_spawn(local, capture(std::move(task), out),
                   [&failure](std::exception_ptr e) { failure = e; });
    local.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  JoinHandle spawn(Task<void> task) const { return handle().spawn(std::move(task)); }
  template <class F>
  auto spawn_blocking(F f) const {
    return handle().spawn_blocking(std::move(f));
  }
  Handle handle() const { return Handle(state_); }
  Executor executor() const { return handle().executor(); }
  unsigned threads() const;

  // Aborts every task, lets them unwind, stops the workers and the blocking pool and joins
  // their threads, all within `limit`; threads still busy after it are left to end alone.
  void shutdown(Clock::duration limit = kDefaultShutdownLimit);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeState> s) : state_(std::move(s)) {}
  template <class T>
  static Task<void> capture(Task<T> task, std::optional<detail::Stored<T>>& out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  }
  // Makes this runtime current on the calling thread until the guard is dropped.
  std::shared_ptr<void> enter() const;
  std::shared_ptr<detail::RuntimeState> state_;
};

// ---- helpers for use inside tasks ----

// The executor the calling task runs on.
inline Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }
Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Spawns on the current runtime (Handle::current()); calling these outside a runtime is a
// broken invariant.
[[noreturn]] void detail_no_runtime(const char* what);
JoinHandle spawn(Task<void> task);
template <class F>
auto spawn_blocking(F f) {
  auto h = Handle::current();
  if (!h) detail_no_runtime("spawn_blocking");
  return h->spawn_blocking(std::move(f));
}

// Runs `task` for at most `limit`: its value, or nothing when the time ran out (the task
// is then abandoned at its current wait). A value that arrives together with the time-out
// is kept. Exceptions of the task, and an abort of the caller, propagate.
template <class T>
Task<std::optional<T>> timeout(Clock::duration limit, Task<T> task) {
  static_assert(!std::is_void_v<T>, "use timeout_void for Task<void>");
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto [order, failure, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrapped(std::move(task)), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!failure) co_return std::move(value);
  if (timer_ec == asio::error::operation_aborted || !is_cancellation(failure))
    std::rethrow_exception(failure);
  co_return std::nullopt;
}
// Task<void> form: true when the task ended within `limit`.
Task<bool> timeout_void(Clock::duration limit, Task<void> task);

}  // namespace hl::rt
