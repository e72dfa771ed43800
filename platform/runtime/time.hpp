// Waiting in tasks: sleeps and time limits on the task's own executor.
#pragma once

#include <optional>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>

#include "platform/runtime/detail.hpp"

namespace hl::rt {

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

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
