#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace rt = hl::rt;

TEST(RuntimeSmoke, BlockOnReturnsValue) {
  auto runtime = rt::Runtime::create(2);
  ASSERT_TRUE(runtime.ok());
  int v = (*runtime)->block_on([]() -> rt::Task<int> {
    co_await rt::sleep(std::chrono::milliseconds(1));
    auto [tx, rx] = rt::channel<int>(8);
    EXPECT_EQ(tx.try_send(5), rt::TrySend::Sent);
    auto got = co_await rx.receive();
    auto t = co_await rt::timeout(std::chrono::milliseconds(50), rx.receive());
    EXPECT_FALSE(t.has_value());
    auto doubled = co_await rt::spawn_blocking([] { return 2; });
    co_return got.value_or(0) * doubled;
  }());
  EXPECT_EQ(v, 10);
}
