// What the runtime's headers share: the task, executor and clock types, and how a task
// suspends on a state guarded by its owner's mutex. Include task.hpp, channel.hpp or
// time.hpp rather than this file; the names in `detail` are theirs alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace hl::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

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
  // Takes every waiter under the owner's `lock`, unlocks it, and wakes them (and the
  // threads waiting on `changed`, when given).
  void wake_all(std::unique_lock<std::mutex>& lock, std::condition_variable* changed = nullptr) {
    std::vector<Resume> all;
    all.reserve(waiters_.size());
    for (auto& [id, r] : waiters_) all.push_back(std::move(r));
    waiters_.clear();
    lock.unlock();
    if (changed) changed->notify_all();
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
    slot.wake_all(lock);
  });
  co_await suspend(owner, mutex, slot, [&] { return *expired || ready(); });
  timer.cancel();
  std::lock_guard lock(mutex);
  co_return ready();
}

}  // namespace detail

}  // namespace hl::rt
