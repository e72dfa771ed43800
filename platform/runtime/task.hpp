// Tasks and the runtime that runs them: a multi-threaded pool running C++20 coroutine tasks
// on Asio, a separate pool for blocking work, and handles to join or abort a spawned task.
// Everything here is thread-safe. Abort is cooperative: an aborted task stops at its next
// wait (co_await).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/detail.hpp"

namespace hl::rt {

// Status texts of a finished task (JoinHandle::join).
inline constexpr const char* kTaskAborted = "task aborted";
inline constexpr const char* kTaskFailedPrefix = "task failed: ";  // followed by the exception text
// A blocking job that was dropped because its runtime shut down.
inline constexpr const char* kBlockingDropped = "blocking work dropped by runtime shutdown";

namespace detail {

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

// Handle of a spawned task. Dropping it detaches the task (it keeps running).
class JoinHandle {
 public:
  JoinHandle() = default;
  // Returns at once; the task stops at its next wait. No effect on a finished task.
  void abort() const;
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
  // The io_context the workers run, for a layer that drives its own I/O on the runtime's
  // threads. The pointer keeps it alive; after shutdown it is stopped and runs nothing.
  std::shared_ptr<asio::io_context> io_context() const;
  // Runs f() on the blocking pool; the awaiting task is suspended, no worker blocks.
  // An abort of the awaiting task stops waiting at once; f still runs to its end and its
  // result is dropped. Exceptions thrown by f are rethrown to the awaiting task.
  template <class F>
  auto spawn_blocking(F f) const -> Task<std::invoke_result_t<F&>> {
    return run_blocking(*this, std::move(f));
  }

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
  unsigned threads() const;

  // Aborts every task, lets them unwind, stops the workers and the blocking pool and joins
  // their threads, all within `limit`; threads still busy after it are left to end alone.
  void shutdown(Clock::duration limit = kDefaultShutdownLimit);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeState> s) : state_(std::move(s)) {}
  Handle handle() const { return Handle(state_); }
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

}  // namespace hl::rt
