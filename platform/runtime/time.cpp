#include "platform/runtime/time.hpp"

namespace hl::rt {

Task<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> timeout_void(Clock::duration limit, Task<void> task) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  auto r = co_await timeout(limit, wrapped(std::move(task)));
  co_return r.has_value();
}

}  // namespace hl::rt
